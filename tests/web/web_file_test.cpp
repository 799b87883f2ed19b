// collector-web on a database file, as a child process: its users, its
// refusals at start, HTTPS, and the page in a real browser (sign-in, the
// rate limit, 名单 over 10,000 companies with downloads, 进度 following a
// collector-cli that collects from the simulator).

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <thread>

#include "marketsim/marketsim.h"
#include "store/postgres/pg_location.h"
#include "web_program_fixture.h"

namespace collector::testing {
namespace {

const std::string kPassword = "Pass-word-1";

class WebFileTest : public ::testing::Test {
protected:
    // Each test gets its own path inside a fresh temporary directory, but the file is not created
    // here. Tests that need data call fill first, and RefusesAMissingFile relies on the file being
    // absent.
    void SetUp() override { db_ = (dir_ / "team.mdb").string(); }
    void fill(int companies, int keywords) {
        const ChildResult r = runChild(WEB_FILL_PATH, {db_, std::to_string(companies), std::to_string(keywords)});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    // The password goes to the child on standard input, not on its command line. Success needs
    // exit code 0 and the confirmation naming the user on standard output.
    void addUser(const std::string& name, const std::string& password = kPassword) {
        const ChildResult r = webWithInput({"--db", db_, "--add-user", name}, password);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find(name + " may sign in now"), std::string::npos) << r.out;
    }
    // A browser scenario passes only when the check script exits 0, and both its outputs are shown
    // on failure.
    static void expectBrowser(const ChildResult& r) {
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    }

    TempDir dir_;
    std::string db_;
};

TEST_F(WebFileTest, UsersAreMadeAndRemovedFromScriptsAndBadInputIsRefused) {
    fill(3, 1);
    addUser("li.wei");
    // Hashed with argon2id in the file's MSys table; the password is nowhere.
    ChildResult r = runChild("/usr/bin/sqlite3", {db_, "SELECT name, hash FROM MSysWebUsers"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("li.wei|$argon2id$"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(kPassword), std::string::npos);
    // Exit code 2 means the input was refused, 1 means no such user, and 0 means success. says is
    // searched for in standard error, where an empty string always matches.
    const struct {
        std::vector<std::string> args;
        std::string input;
        int exitCode;
        std::string says;
    } cases[] = {
        {{"--add-user", "Li"}, kPassword, 2, "a user name is"},
        {{"--add-user", "li'; DROP TABLE x"}, kPassword, 2, "a user name is"},
        {{"--add-user", "zhang"}, "short", 2, "shorter than 8"},
        {{"--add-user", "zhang"}, "", 2, "no password"},
        {{"--remove-user", "nobody"}, "", 1, "there is no user nobody"},
        {{"--remove-user", "li.wei"}, "", 0, ""},
        {{"--remove-user", "li.wei"}, "", 1, "there is no user li.wei"},
    };
    // The cases run in order on one shared file. The second removal of li.wei fails because the
    // case before it already removed that user.
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--db", db_};
        args.insert(args.end(), c.args.begin(), c.args.end());
        r = webWithInput(args, c.input);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args.back() << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

TEST_F(WebFileTest, RefusesAMissingFileAndPlainHttpToOtherMachines) {
    ChildResult r = runChild(COLLECTOR_WEB_PATH, {"--db", (dir_ / "none.mdb").string()});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("there is no database file"), std::string::npos) << r.err;
    // A missing file is refused and must not be created as a side effect.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "none.mdb"));
    fill(3, 1);
    // Three refusals in turn: all interfaces without a certificate, a listen address with no port,
    // and a certificate given without its key. Each exits 2.
    r = runChild(COLLECTOR_WEB_PATH, {"--db", db_, "--listen", "0.0.0.0:0"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("would send passwords in clear"), std::string::npos) << r.err;
    r = runChild(COLLECTOR_WEB_PATH, {"--db", db_, "--listen", "127.0.0.1"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("--listen takes HOST:PORT"), std::string::npos) << r.err;
    r = runChild(COLLECTOR_WEB_PATH, {"--db", db_, "--cert", "x.pem"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("needs both a certificate"), std::string::npos) << r.err;
}

TEST_F(WebFileTest, HttpsWithTheCertificateOfItsSettingsAndSecureCookies) {
    fill(3, 1);
    addUser("li");
    std::string error;
    ASSERT_TRUE(PgTestCluster::makeCa(dir_.str(), "ca", error)) << error;
    ASSERT_TRUE(PgTestCluster::makeCertificate(dir_.str(), "web", "ca", "DNS:localhost,IP:127.0.0.1", error)) << error;
    // The certificate and key are given only through the environment, with no --cert flag.
    WebProcess web({"--db", db_}, {{"COLLECTOR_WEB_CERT", (dir_ / "web.crt").string()},
                                   {"COLLECTOR_WEB_KEY", (dir_ / "web.key").string()}},
                   true);
    ASSERT_TRUE(web.ready());
    httplib::SSLClient c("127.0.0.1", web.port());
    c.set_ca_cert_path((dir_ / "ca.crt").string().c_str());
    // The client trusts only the test CA, so the request below succeeds only if the server serves
    // the certificate named in its environment.
    c.enable_server_certificate_verification(true);
    auto res = c.Post("/login", "name=li&password=" + kPassword, "application/x-www-form-urlencoded");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 303);
    const std::string cookie = res->get_header_value("Set-Cookie");
    EXPECT_NE(cookie.find("HttpOnly; SameSite=Strict; Secure"), std::string::npos) << cookie;
    // The response must carry a non-empty Strict-Transport-Security header.
    EXPECT_NE(res->get_header_value("Strict-Transport-Security"), "");
    // Plain HTTP to the same port is not served.
    httplib::Client plain("127.0.0.1", web.port());
    auto p = plain.Get("/login");
    // A plain request to the TLS port passes either if it gets no response at all or if it gets
    // any status other than 200.
    EXPECT_TRUE(!p || p->status != 200);
}

TEST_F(WebFileTest, BehindAProxyTheClientsAddressIsLimitedTheCookieIsSecureAndOtherSitesFormsRefused) {
    fill(3, 1);
    addUser("li");
    WebProcess web({"--db", db_, "--behind-proxy"});
    ASSERT_TRUE(web.ready());
    httplib::Client c("127.0.0.1", web.port());
    // Every sign-in carries the proxy's headers: the client's address in X-Real-IP and https in
    // X-Forwarded-Proto.
    const auto signIn = [&](const std::string& address, const std::string& name, const std::string& password) {
        return c.Post("/login", {{"X-Real-IP", address}, {"X-Forwarded-Proto", "https"}},
                      "name=" + name + "&password=" + password, "application/x-www-form-urlencoded");
    };
    // Twenty names tried from one address: that address is refused, even li's right password.
    for (int i = 0; i < 20; ++i) {
        auto r = signIn("203.0.113.7", "guess" + std::to_string(i), "nope-nope");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 401);
    }
    // Each of the twenty failed tries used a different name, so the limit here is keyed by
    // address. After them, even li's correct password from that address gets 429.
    auto r = signIn("203.0.113.7", "li", kPassword);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 429);
    EXPECT_NE(r->body.find("尝试次数过多，请稍后再试"), std::string::npos);
    // A form sent from another site's page is refused, right password or not.
    auto cross = c.Post("/login", {{"X-Real-IP", "198.51.100.2"}, {"Origin", "https://evil.example"}},
                        "name=li&password=" + kPassword, "application/x-www-form-urlencoded");
    // The cross-site form comes from a fresh address, so the rate limit is not what refuses it. It
    // gets 403 and sets no cookie.
    ASSERT_TRUE(cross);
    EXPECT_EQ(cross->status, 403);
    EXPECT_EQ(cross->get_header_value("Set-Cookie"), "");
    // Another address signs in, with a cookie for HTTPS (the proxy's).
    r = signIn("198.51.100.2", "li", kPassword);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 303);
    // The test connection is plain HTTP, yet the cookie is marked Secure because of
    // X-Forwarded-Proto.
    EXPECT_NE(r->get_header_value("Set-Cookie").find("; Secure"), std::string::npos) << r->get_header_value("Set-Cookie");
}

TEST_F(WebFileTest, LivePagesLeaveThreadsForEverythingElse) {
    fill(3, 1);
    addUser("li");
    // 18 threads: two live pages, sixteen kept for the rest.
    WebProcess web({"--db", db_}, {{"COLLECTOR_WEB_THREADS", "18"}});
    ASSERT_TRUE(web.ready());
    httplib::Client c("127.0.0.1", web.port());
    auto r = c.Post("/login", "name=li&password=" + kPassword, "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    const std::string cookie = r->get_header_value("Set-Cookie");
    // Keeps only the name=value part of Set-Cookie, the text before the first ';', to send back as
    // the Cookie header.
    const httplib::Headers session = {{"Cookie", cookie.substr(0, cookie.find(';'))}};
    // Two pages follow 进度 (each got its first event)...
    std::atomic<int> following{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> pages;
    for (int i = 0; i < 2; ++i)
        pages.emplace_back([&] {
            httplib::Client live("127.0.0.1", web.port());
            bool counted = false;
            live.Get("/api/events", session, [&](const char*, std::size_t) {
                if (!counted) ++following, counted = true;
                // Returning false makes the client abort the download, so after stop is set each
                // thread ends at its next chunk.
                return !stop;
            });
        });
    while (following < 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // ...a third is told to come back later, and the rest is answered at once.
    auto third = c.Get("/api/events", session);
    ASSERT_TRUE(third);
    // The third stream gets 503 while an ordinary request on the same session still gets 200.
    EXPECT_EQ(third->status, 503);
    auto list = c.Get("/api/list", session);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->status, 200);
    stop = true;
    for (auto& p : pages) p.join();  // each ends at its next event or keep-alive
    // Pages that went away free their streams (noticed at the server's next
    // keep-alive, within 5 s).
    bool answered = false;
    // Tries up to 100 times, 200 ms apart (about 20 s in all), for a freed stream slot. The
    // receiver returns false after its first chunk, so each successful probe closes at once.
    for (int i = 0; i < 100 && !answered; ++i) {
        httplib::Client again("127.0.0.1", web.port());
        again.Get("/api/events", session, [&](const char*, std::size_t) {
            answered = true;
            return false;
        });
        // Sleeps only when no chunk arrived, meaning the slots were still taken.
        if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(answered);
}

TEST_F(WebFileTest, SignInSessionsAndTheRateLimitInABrowser) {
    fill(30, 1);
    addUser("li");
    addUser("wang");
    WebProcess web({"--db", db_});
    ASSERT_TRUE(web.ready());
    expectBrowser(browserCheck("signin", web, "li", kPassword));
    // The rate-limit scenario uses a second user, and the script is passed --tries 5.
    expectBrowser(browserCheck("ratelimit", web, "wang", kPassword, {"--tries", "5"}));
}

TEST_F(WebFileTest, TheListOf10000CompaniesSearchedPagedAndDownloadedInABrowser) {
    // Two keywords naming the same 10,000 members: each company once.
    fill(10000, 2);
    addUser("li");
    WebProcess web({"--db", db_});
    ASSERT_TRUE(web.ready());
    // --total tells the script how many companies to expect. With two keywords over the same
    // members, the merged list holds 10,000, not 20,000.
    std::vector<std::string> extra = {"--total", "10000"};
    for (const auto& s : screenshotTo("web-list-10000.png")) extra.push_back(s);
    expectBrowser(browserCheck("list", web, "li", kPassword, extra));
}

TEST_F(WebFileTest, LeadsFollowedAndFilteredInABrowser) {
    fill(60, 2);
    addUser("li");
    // day(n) is the local calendar date n days from now as YYYY-MM-DD. For example, day(-1) is
    // yesterday, which makes m9 overdue.
    const auto day = [](int fromToday) {
        const std::time_t t = std::time(nullptr) + fromToday * 86400;
        std::tm tm{};
        localtime_r(&t, &tm);
        char buf[16];
        std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
        return std::string(buf);
    };
    // The leads browser_check.py's scenario "leads" expects, made as people
    // make them: collector-cli --lead under each one's name.
    const struct {
        const char* owner;
        std::vector<std::string> args;
    } leads[] = {
        {"ann", {"m1", "--take", "--status", "跟进中", "--next", day(0), "--note",
                 "<script>alert(3)</script><i>斜体</i>\n第二行"}},
        {"ann", {"m3", "--take", "--status", "有意向", "--next", day(1), "--note", "约了周五"}},
        {"bob", {"m5", "--take", "--status", "勿扰"}},
        {"bob", {"m7", "--take", "--status", "已是客户"}},
        {"bob", {"m9", "--take", "--status", "跟进中", "--next", day(-1)}},
        {"cat", {"m11", "--take", "--status", "跟进中"}},
    };
    for (const auto& l : leads) {
        std::vector<std::string> args = {"--db", db_, "--lead"};
        args.insert(args.end(), l.args.begin(), l.args.end());
        // Each lead is made by collector-cli under its owner's name, passed through
        // COLLECTOR_LEAD_OWNER.
        const ChildResult r = runChild(COLLECTOR_CLI_PATH, args, {{"COLLECTOR_LEAD_OWNER", l.owner}});
        ASSERT_EQ(r.exitCode, 0) << l.args[0] << r.err;
    }
    // cat has not touched m11 for ten days: past the team's rule (7), it goes
    // back to the pool at the page's first read.
    const ChildResult old = runChild("/usr/bin/sqlite3", {db_, "UPDATE MSysLeads SET touched_at = touched_at - 864000000, "
                                                               "changed_at = changed_at - 864000000 WHERE owner = 'cat'"});
    // The UPDATE moves cat's times back by 864000000 ms, which is 864000000 / 86400000 = 10 days,
    // beyond the 7-day rule.
    ASSERT_EQ(old.exitCode, 0) << old.err;
    WebProcess web({"--db", db_});
    ASSERT_TRUE(web.ready());
    std::vector<std::string> extra = {"--cli", COLLECTOR_CLI_PATH, "--db", db_, "--tomorrow", day(1)};
    for (const auto& s : screenshotTo("web-leads.png")) extra.push_back(s);
    if (!screenshotTo("x").empty()) {
        extra.push_back("--screenshot-list");
        // Element 1 of screenshotTo's result is used as the path for the list screenshot.
        extra.push_back(screenshotTo("web-list.png")[1]);
    }
    const ChildResult r = browserCheck("leads", web, "li", kPassword, extra);
    expectBrowser(r);
    std::cout << r.out;
    // The page only read: m11's history holds the rule's giving back, and no
    // change of the page's user.
    const ChildResult history = runChild("/usr/bin/sqlite3", {db_, "SELECT who, action FROM MSysLeadHistory "
                                                                   "WHERE CAST(login_id AS TEXT) = 'm11' ORDER BY id"});
    // Expected history: cat's take, then cat's update, then a lapse with an empty who. There is no
    // row for li, so the page wrote nothing under its user.
    EXPECT_EQ(history.out, "cat|take\ncat|update\n|lapse\n");
}

TEST_F(WebFileTest, ProgressFollowsAWorkerLiveInABrowser) {
    marketsim::Options o;
    o.members = 100;
    o.latencyMs = 40;
    // The simulator's 100 members match the --total 100 given to the browser script below.
    marketsim::Simulator sim(o);
    ASSERT_TRUE(sim.start());
    fill(3, 1);
    addUser("li");
    WebProcess web({"--db", db_});
    ASSERT_TRUE(web.ready());
    const Settings s = sim.settings();
    // The worker collects the keyword from the simulator's hosts, passed through the environment,
    // while the browser check follows progress on the page.
    BackgroundChild worker(COLLECTOR_CLI_PATH, {"--db", db_, "茶叶"},
                           {{"COLLECTOR_SEARCH_HOST", s.searchHost},
                            {"COLLECTOR_CARD_HOST", s.cardHost},
                            {"COLLECTOR_MEMBER_DOMAIN", s.memberDomain}});
    // The script also gets the same database file as --truth-db, alongside the keyword and
    // expected total.
    std::vector<std::string> extra = {"--keyword", "茶叶", "--total", "100", "--truth-db", db_};
    for (const auto& x : screenshotTo("web-progress.png")) extra.push_back(x);
    expectBrowser(browserCheck("progress", web, "li", kPassword, extra));
}

}  // namespace
}  // namespace collector::testing
