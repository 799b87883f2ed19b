// collector-web on a team's server (a throwaway PostgreSQL of the test's
// own, with the team's roles and logins): only the viewer's login serves
// unless asked, the page's users live in the team's schema and only the
// admin adds them, and the viewer's page follows a worker live in a browser.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <filesystem>
#include <iostream>

#include "marketsim/marketsim.h"
#include "web_program_fixture.h"

namespace collector::testing {
namespace {

const char* const kAdminPassword = "Adm1n-pass";
const std::string kPassword = "Pass-word-1";

PgTestCluster& cluster() {
    static PgTestCluster server(PgTestCluster::Options{.tcp = true});
    static const bool made = [] {
        std::string out;
        if (server.ok()) server.psql("ALTER ROLE postgres PASSWORD 'Adm1n-pass'", out);
        return true;
    }();
    (void)made;
    return server;
}

class WebTeamTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cluster().ok()) << cluster().error();
        static int n = 0;
        schema_ = "web_team_" + std::to_string(++n);
        env_ = {{"COLLECTOR_STORE_SCHEMA", schema_}};
        ChildResult r = runChild(COLLECTOR_CLI_PATH, {"--store", admin(), "--team-setup"}, env_);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        worker_ = addLogin("worker" + std::to_string(n), "worker");
        viewer_ = addLogin("viewer" + std::to_string(n), "viewer");
    }
    std::string admin() const { return cluster().tcpLocation("postgres", kAdminPassword); }
    std::string addLogin(const std::string& name, const std::string& role) {
        const ChildResult r = runChild(COLLECTOR_CLI_PATH,
                                       {"--store", admin(), "--team-add", name, "--role", role, "--team-dir", dir_.str()},
                                       env_);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return (dir_ / (name + ".collector-team")).string();
    }

    TempDir dir_;
    std::string schema_;
    std::map<std::string, std::string> env_;
    std::string worker_, viewer_;
};

TEST_F(WebTeamTest, OnlyTheViewersLoginServesUnlessAskedAndOnlyTheAdminAddsUsers) {
    // A worker's login is refused at start, saying what to do; no password shown.
    ChildResult r = runChild(COLLECTOR_WEB_PATH, {"--store", worker_, "--listen", "127.0.0.1:0"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("is a worker of the team"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--allow-writer-login"), std::string::npos) << r.err;
    r = runChild(COLLECTOR_WEB_PATH, {"--store", admin(), "--listen", "127.0.0.1:0"}, env_);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("is an admin of the team"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(kAdminPassword), std::string::npos) << r.err;
    // Asked for, it serves.
    {
        WebProcess web({"--store", worker_, "--allow-writer-login"});
        EXPECT_TRUE(web.ready());
    }
    // The page's users: the viewer may not add one, the admin may.
    r = webWithInput({"--store", viewer_, "--add-user", "li"}, kPassword);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("this login may not"), std::string::npos) << r.err;
    r = webWithInput({"--store", admin(), "--add-user", "li"}, kPassword, env_);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::string out;
    ASSERT_TRUE(cluster().psql("SELECT name, left(password_hash, 10) FROM " + schema_ + ".web_user", out));
    EXPECT_NE(out.find("li|$argon2id"), std::string::npos) << out;
    // Keywords waiting in the team's queue, named on 进度 below.
    r = runChild(COLLECTOR_CLI_PATH, {"--store", worker_, "--enqueue", "钢材", "灯具"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The viewer's page signs li in.
    WebProcess web({"--store", viewer_});
    ASSERT_TRUE(web.ready());
    httplib::Client c("127.0.0.1", web.port());
    auto res = c.Post("/login", "name=li&password=" + kPassword, "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 303);
    const std::string cookie = res->get_header_value("Set-Cookie");
    const std::string session = cookie.substr(0, cookie.find(';'));
    auto me = c.Get("/api/me", {{"Cookie", session}});
    ASSERT_TRUE(me);
    EXPECT_EQ(me->status, 200);
    // 进度 names the waiting keywords, oldest first (the figures are read
    // on the page's own thread: asked again until they come).
    const std::string waiting = "\"waiting\":[\"钢材\",\"灯具\"]";
    std::string progress;
    for (int i = 0; i < 100 && progress.find(waiting) == std::string::npos; ++i) {
        if (i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto p = c.Get("/api/progress", {{"Cookie", session}});
        ASSERT_TRUE(p);
        progress = p->body;
    }
    EXPECT_NE(progress.find(waiting), std::string::npos) << progress;
    // No page says where the server is or its password.
    for (const char* path : {"/", "/api/progress", "/api/list", "/api/new", "/login"}) {
        auto p = c.Get(path, {{"Cookie", session}});
        ASSERT_TRUE(p) << path;
        EXPECT_EQ(p->body.find(std::to_string(cluster().tcpPort())), std::string::npos) << path;
        EXPECT_EQ(p->body.find(kAdminPassword), std::string::npos) << path;
        EXPECT_EQ(p->body.find("127.0.0.1"), std::string::npos) << path;
    }
}

TEST_F(WebTeamTest, TheViewersPageFollowsAWorkerLiveInABrowser) {
    ChildResult r = webWithInput({"--store", admin(), "--add-user", "li"}, kPassword, env_);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    marketsim::Options o;
    o.members = 100;
    o.latencyMs = 40;
    marketsim::Simulator sim(o);
    ASSERT_TRUE(sim.start());
    WebProcess web({"--store", viewer_});
    ASSERT_TRUE(web.ready());
    const Settings s = sim.settings();
    BackgroundChild worker(COLLECTOR_CLI_PATH, {"--store", worker_, "茶叶"},
                           {{"COLLECTOR_SEARCH_HOST", s.searchHost},
                            {"COLLECTOR_CARD_HOST", s.cardHost},
                            {"COLLECTOR_MEMBER_DOMAIN", s.memberDomain}});
    r = browserCheck("progress", web, "li", kPassword,
                     {"--keyword", "茶叶", "--total", "100", "--truth-pg", admin(), "--truth-sql",
                      "SELECT count(*) FROM " + schema_ + ".contact_row"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    std::cout << r.out;
}

TEST_F(WebTeamTest, TheViewersPageShowsAWorkersLeadChangesLiveInABrowser) {
    ChildResult r = runChild(WEB_FILL_PATH, {admin(), "20"}, env_);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = webWithInput({"--store", admin(), "--add-user", "li"}, kPassword, env_);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    WebProcess web({"--store", viewer_});
    ASSERT_TRUE(web.ready());
    // The worker's login is the lead's owner; the page hears of it through
    // the server's notifications to the viewer's session.
    const std::string worker = std::filesystem::path(worker_).stem().string();
    r = browserCheck("leadlive", web, "li", kPassword,
                     {"--cli", COLLECTOR_CLI_PATH, "--store-arg=--store", "--store-arg=" + worker_, "--owner", worker,
                      "--login", "m3"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    std::cout << r.out;
}

}  // namespace
}  // namespace collector::testing
