// The simulator's busy and failing marketplace over real HTTP on 127.0.0.1:
// 429, 500 and 503 answers with their Retry-After, the first tries of each
// URL failing, the same faults for the same seed, the per-host throttle, the
// reply and host counts, the forward proxy, and the program's new options.

#include <curl/curl.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "common/gbk_text.h"
#include "tools/marketsim/marketsim.h"

namespace collector {
namespace {

using marketsim::FailKind;
using marketsim::Faults;
using marketsim::ForwardProxy;
using marketsim::Options;
using marketsim::Reply;
using marketsim::Route;
using marketsim::Simulator;

// The callback value every card URL in these tests carries, the same in each request.
const std::string kCallback = "jQuery16405435396444518119_1324703458289";

// One GET as the collector makes it (HTTP/1.0), optionally through a proxy;
// the answer's headers kept with their names in lower case.
struct Answer {
    // Anything but CURLE_OK means no HTTP answer was read; kindOf reports that as "dropped".
    CURLcode code = CURLE_OK;
    // Read from libcurl after the transfer whatever its result, so it can stay 0 when nothing came
    // back.
    long status = 0;
    // Keyed by lower-case name; a header sent twice keeps only its last value, since the map entry
    // is assigned over.
    std::map<std::string, std::string> headers;
    std::string body;

    bool failed() const { return code != CURLE_OK; }
    // Gives "" for a missing header, which cannot be told from an empty one; tests that need
    // absence use headers.count instead.
    std::string header(const std::string& name) const {
        const auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
};

// Blocks until the answer is read or the 60 s cap passes. With no proxy given, CURLOPT_PROXY is
// left unset, so libcurl may still take one from http_proxy, which the proxy test relies on.
Answer get(const std::string& url, const std::string& proxy = "") {
    Answer a;
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for its timeouts.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // A hung server fails the request after 60 s instead of hanging the test.
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
    // HTTP/1.0, as the collector speaks it.
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
    if (!proxy.empty()) curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
    // The unary plus turns the captureless lambda into a plain function pointer, which the
    // variadic curl_easy_setopt needs; returning s * n tells libcurl every byte was taken.
    curl_easy_setopt(
        c, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
            static_cast<std::string*>(u)->append(d, s * n);
            return s * n;
        });
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
    curl_easy_setopt(
        c, CURLOPT_HEADERFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
            // Each call brings one header line; the status line and the closing blank line have no
            // colon and are skipped.
            std::string line(d, s * n);
            const auto colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                // Lower case, so lookups such as "retry-after" work whatever case the server
                // writes.
                std::transform(name.begin(), name.end(), name.begin(), ::tolower);
                std::string value = line.substr(colon + 1);
                // Leading blanks go, then the trailing CR LF: "Retry-After: 7\r\n" becomes "7". A
                // value of only CR LF ends up empty, because npos + 1 wraps to 0.
                value.erase(0, value.find_first_not_of(' '));
                value.erase(value.find_last_not_of("\r\n") + 1);
                (*static_cast<std::map<std::string, std::string>*>(u))[name] = value;
            }
            return s * n;
        });
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &a.headers);
    // The result is kept; the status is still read below even when the transfer failed.
    a.code = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
    // The handle is freed before returning; the Answer holds only its own strings and map.
    curl_easy_cleanup(c);
    return a;
}

// How an answer looks to a client: "ok", "429", "500", "503" or "dropped".
std::string kindOf(const Answer& a) {
    if (a.failed()) return "dropped";
    return a.status == 200 ? "ok" : std::to_string(a.status);
}

// Holds one simulator at a time. Every URL helper reads sim_->port(), so start must come first; a
// second start destroys the first simulator and its counts.
class FaultsTest : public ::testing::Test {
protected:
    // The seed fixes the fault draws. EXPECT rather than ASSERT, so a failed start is reported and
    // the simulator is still returned.
    Simulator& start(Faults f, std::uint32_t seed = 1) {
        Options o;
        o.seed = seed;
        o.members = 10;
        o.faults = f;
        // Replacing sim_ gives a fresh server with fresh tries and counts, which
        // SameSeedSameFaults uses for each run.
        sim_ = std::make_unique<Simulator>(std::move(o));
        EXPECT_TRUE(sim_->start());
        return *sim_;
    }
    // The host of the search and card routes; the contact route uses a per-member host instead.
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(sim_->port()); }
    std::string searchUrl(const std::string& keyword) const {
        return "http://" + hostPort() + "/company/company_search.htm?keywords=" + keyword + "&n=y";
    }
    std::string cardUrl(const std::string& id) const {
        return "http://" + hostPort() + "/member/ajax/memberCardJson.htm?callback=" + kCallback +
               "&loginId=" + id + "&checkLogin=y";
    }
    // A subdomain of localhost per member on the same port, e.g. "m3.localhost:PORT", so hosts are
    // counted apart while every request still reaches 127.0.0.1.
    std::string contactHost(const std::string& id) const {
        return id + ".localhost:" + std::to_string(sim_->port());
    }
    std::string contactUrl(const std::string& id) const {
        return "http://" + contactHost(id) + "/athena/contact/" + id + ".html";
    }
    // One of each marketplace route, with the body a good answer has.
    struct Page {
        std::string url;
        std::string body;
    };
    // Always in the order search, card, contact; RouteStatusesAnswerEveryRequestOfTheirRoute
    // indexes its expected statuses by that order. The search uses the id as its keyword.
    std::vector<Page> pages(const std::string& id) const {
        return {{searchUrl(id), sim_->searchPage(id)},
                {cardUrl(id), sim_->cardText(id)},
                {contactUrl(id), sim_->contactPage(id)}};
    }

    std::unique_ptr<Simulator> sim_;
};

// A default Faults with one setter applied, so case tables can name each fault set with a lambda.
Faults only(void (*set)(Faults&)) {
    Faults f;
    set(f);
    return f;
}

// curl_getdate gives -1 for text it cannot read as a date.
std::time_t parseHttpDate(const std::string& text) { return curl_getdate(text.c_str(), nullptr); }

// Each status fault answers with its status, its Retry-After as configured
// and a body that is not the page; the counts name it.
TEST_F(FaultsTest, StatusFaultsAnswerAsConfigured) {
    struct Case {
        const char* name;
        Faults faults;
        long status;
        Reply reply;
        // seconds is the delay the header must express, whether as a number or as a date.
        const char* retryAfter;  // nullptr = no header; "date" = an HTTP date
        int seconds;
    } cases[] = {
        {"429", only([](Faults& f) { f.status429 = 1; }), 429, Reply::Status429, "1", 1},
        {"429, 7 s", only([](Faults& f) {
             f.status429 = 1;
             f.retryAfterSeconds = 7;
         }),
         429, Reply::Status429, "7", 7},
        {"429, a date", only([](Faults& f) {
             f.status429 = 1;
             f.retryAfterSeconds = 5;
             f.retryAfterDate = true;
         }),
         429, Reply::Status429, "date", 5},
        {"500", only([](Faults& f) { f.status500 = 1; }), 500, Reply::Status500, nullptr, 0},
        {"503", only([](Faults& f) {
             f.status503 = 1;
             f.retryAfterSeconds = 2;
         }),
         503, Reply::Status503, "2", 2},
        {"503, no Retry-After", only([](Faults& f) {
             f.status503 = 1;
             f.retryAfterOn503 = false;
         }),
         503, Reply::Status503, nullptr, 0},
        {"503, a date", only([](Faults& f) {
             f.status503 = 1;
             f.retryAfterSeconds = 30;
             f.retryAfterDate = true;
         }),
         503, Reply::Status503, "date", 30},
    };
    // One server for every case; each case sets its faults and resets the counts, so the counts
    // below are that case's alone.
    Simulator& sim = start({});
    // The fixed-length HTTP date form: three-letter day, two-digit day of month, three-letter
    // month, four-digit year, time, GMT.
    const std::regex imfFixdate(
        R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT)");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim.setFaults(c.faults);
        sim.resetCounts();
        for (const Page& p : pages("abc")) {
            // before and after bracket the request, so a date Retry-After must fall in [before +
            // seconds, after + seconds + 1]; e.g. seconds 5 and a request at t = 100 allow 105 or
            // 106.
            const std::time_t before = std::time(nullptr);
            const Answer a = get(p.url);
            const std::time_t after = std::time(nullptr);
            ASSERT_FALSE(a.failed()) << curl_easy_strerror(a.code);
            EXPECT_EQ(a.status, c.status);
            EXPECT_NE(a.body, p.body);
            // The error body names its own status code, which is how it differs from the page.
            EXPECT_NE(a.body.find(std::to_string(c.status)), std::string::npos) << a.body;
            if (c.status == 503) {
                // The 503 body is GBK text; converted to UTF-8 it must hold the busy wording.
                EXPECT_NE(gbk::toUtf8(a.body).find("繁忙"), std::string::npos) << "a busy page";
            }
            if (!c.retryAfter) {
                EXPECT_EQ(a.headers.count("retry-after"), 0u);
            } else if (std::string(c.retryAfter) == "date") {
                const std::string value = a.header("retry-after");
                EXPECT_TRUE(std::regex_match(value, imfFixdate)) << value;
                const std::time_t at = parseHttpDate(value);
                EXPECT_GE(at, before + c.seconds) << value;
                EXPECT_LE(at, after + c.seconds + 1) << value;
            } else {
                EXPECT_EQ(a.header("retry-after"), c.retryAfter);
            }
        }
        // All three routes got the fault and none the page.
        EXPECT_EQ(sim.replyCount(c.reply), 3u);
        EXPECT_EQ(sim.replyCount(Reply::Ok), 0u);
    }
}

// The faults mixed at their rates: each kind near its rate, the counts
// exactly what the client saw, and every good answer the page itself.
TEST_F(FaultsTest, MixedFaultsAtTheirRatesAndCounted) {
    // Four faults at 0.15 each, 0.6 together, so about 40% of requests should be served.
    Faults f;
    f.status429 = 0.15;
    f.status500 = 0.15;
    f.status503 = 0.15;
    f.drop = 0.15;
    Simulator& sim = start(f);
    std::map<std::string, int> seen;
    // 40 members, 3 rounds, 3 routes: 360 requests.
    const int members = 40, rounds = 3;
    for (int round = 0; round < rounds; ++round) {
        for (int m = 0; m < members; ++m) {
            const std::string id = "m" + std::to_string(m);
            for (const Page& p : pages(id)) {
                const Answer a = get(p.url);
                const std::string kind = kindOf(a);
                ++seen[kind];
                if (kind == "ok") {
                    EXPECT_TRUE(a.body == p.body) << p.url;
                }
            }
        }
    }
    // n = 360, sd = sqrt(360 · 0.15 · 0.85) ≈ 6.8, so each kind must land within about 27 of the
    // expected 54.
    const int n = members * rounds * 3;
    const double sd = std::sqrt(n * 0.15 * 0.85);
    for (const char* kind : {"429", "500", "503", "dropped"})
        EXPECT_NEAR(seen[kind], n * 0.15, 4 * sd) << kind;
    EXPECT_EQ(seen["ok"] + seen["429"] + seen["500"] + seen["503"] + seen["dropped"], n)
        << "nothing else";

    EXPECT_EQ(sim.replyCount(Reply::Ok), std::size_t(seen["ok"]));
    EXPECT_EQ(sim.replyCount(Reply::Status429), std::size_t(seen["429"]));
    EXPECT_EQ(sim.replyCount(Reply::Status500), std::size_t(seen["500"]));
    EXPECT_EQ(sim.replyCount(Reply::Status503), std::size_t(seen["503"]));
    EXPECT_EQ(sim.replyCount(Reply::Dropped), std::size_t(seen["dropped"]));
    EXPECT_EQ(sim.replyCount(Reply::Throttled) + sim.replyCount(Reply::Other), 0u);
    EXPECT_EQ(sim.totalRequestCount(), std::size_t(n));
    EXPECT_EQ(sim.hostRequestCount(hostPort()), std::size_t(2 * members * rounds))
        << "search and card";
    // Host counts ignore case: "M7.LOCALHOST" matches m7's contact host, one request per round.
    EXPECT_EQ(sim.hostRequestCount("M7.LOCALHOST:" + std::to_string(sim.port())),
              std::size_t(rounds))
        << "any case";
    EXPECT_EQ(sim.hostRequestCount("nobody.localhost"), 0u);
    EXPECT_EQ(sim.urlRequestCount(cardUrl("m3")), std::size_t(rounds));
    EXPECT_EQ(sim.urlRequestCount(contactUrl("m3")), std::size_t(rounds));
    // URL counts are exact: an extra parameter makes another URL.
    EXPECT_EQ(sim.urlRequestCount(cardUrl("m3") + "&more=1"), 0u);

    // The update server's files are never hit.
    Faults all;
    // Even with every request set to fail, the update server's two files answer 200.
    all.status503 = 1;
    sim.setFaults(all);
    EXPECT_EQ(get("http://" + hostPort() + "/123.txt").status, 200);
    EXPECT_EQ(get("http://" + hostPort() + "/up.txt").status, 200);
    // resetCounts clears every counter checked here, including the reply, host and URL counts.
    sim.resetCounts();
    EXPECT_EQ(sim.totalRequestCount() + sim.replyCount(Reply::Ok) +
                  sim.hostRequestCount(hostPort()) + sim.urlRequestCount(cardUrl("m3")),
              0u);
}

// The first K tries of each URL fail as asked, then the page comes, every
// URL counted on its own.
TEST_F(FaultsTest, FailFirstFailsExactlyKTriesOfEachUrl) {
    struct Case {
        FailKind kind;
        const char* seen;
        Reply reply;
    } kinds[] = {
        {FailKind::Drop, "dropped", Reply::Dropped},
        {FailKind::Status429, "429", Reply::Status429},
        {FailKind::Status500, "500", Reply::Status500},
        {FailKind::Status503, "503", Reply::Status503},
    };
    Simulator& sim = start({});
    for (const auto& c : kinds) {
        // k = 0 checks that no try fails; each k uses new ids, so earlier requests cannot count.
        for (int k : {0, 1, 3}) {
            SCOPED_TRACE(std::string(c.seen) + " x" + std::to_string(k));
            Faults f;
            f.failFirst = k;
            f.failKind = c.kind;
            sim.setFaults(f);
            sim.resetCounts();
            const auto ps = pages("fail" + std::to_string(k));
            // Round-robin over the URLs: each keeps its own count of tries.
            for (int attempt = 0; attempt <= k + 1; ++attempt) {
                for (const Page& p : ps) {
                    const Answer a = get(p.url);
                    if (attempt < k) {
                        EXPECT_EQ(kindOf(a), c.seen) << p.url << " try " << attempt;
                    } else {
                        EXPECT_EQ(kindOf(a), "ok") << p.url << " try " << attempt;
                        EXPECT_TRUE(a.body == p.body);
                    }
                }
            }
            // Three URLs fail k times each; each then gets the page twice, 3 · 2 = 6.
            EXPECT_EQ(sim.replyCount(c.reply), std::size_t(3 * k));
            EXPECT_EQ(sim.replyCount(Reply::Ok), 6u);
            for (const Page& p : ps) EXPECT_EQ(sim.urlRequestCount(p.url), std::size_t(k + 2));
        }
    }

    // Resetting the counts leaves the tries; setting the faults again
    // starts every URL's tries over.
    Faults f;
    f.failFirst = 1;
    sim.setFaults(f);
    // With no failFirst kind set, the failing try here answers 503.
    EXPECT_EQ(get(cardUrl("again")).status, 503);
    EXPECT_EQ(get(cardUrl("again")).status, 200);
    // Counts go, the URL's tries remain: the next request is past its one failure.
    sim.resetCounts();
    EXPECT_EQ(sim.urlRequestCount(cardUrl("again")), 0u);
    EXPECT_EQ(get(cardUrl("again")).status, 200);
    EXPECT_EQ(sim.urlRequestCount(cardUrl("again")), 1u);
    // Setting the faults again restarts every URL's tries, so the first one fails once more.
    sim.setFaults(f);
    EXPECT_EQ(get(cardUrl("again")).status, 503);
}

// Mixed fail-first: every URL's first try fails, about one in ten as a 429
// with Retry-After, the others as drops, 500s and 503s; the second try is
// the page.
TEST_F(FaultsTest, MixedFailFirstFailsEveryFirstTryInSeveralWays) {
    Faults f;
    f.failFirst = 1;
    f.failKind = FailKind::Mixed;
    // 503s carry no Retry-After here, while the 429s carry "1".
    f.retryAfterOn503 = false;
    Simulator& sim = start(f);
    std::map<std::string, int> first;
    const int members = 100;
    for (int m = 0; m < members; ++m) {
        const std::string id = "mix" + std::to_string(m);
        for (const Page& p : pages(id)) {
            const Answer a = get(p.url);
            ++first[kindOf(a)];
            if (a.status == 429) {
                EXPECT_EQ(a.header("retry-after"), "1");
            }
            if (a.status == 503) {
                EXPECT_EQ(a.headers.count("retry-after"), 0u);
            }
            // Whatever the first try was, the second is the page.
            const Answer again = get(p.url);
            EXPECT_EQ(again.status, 200) << p.url;
            EXPECT_TRUE(again.body == p.body);
        }
    }
    const int n = members * 3;
    EXPECT_EQ(first["ok"], 0);
    EXPECT_EQ(first["429"] + first["500"] + first["503"] + first["dropped"], n);
    // n = 300: 429 expected 30 with sd ≈ 5.2 (±21), each of the other three 90 with sd ≈ 7.9
    // (±32).
    EXPECT_NEAR(first["429"], n * 0.1, 4 * std::sqrt(n * 0.1 * 0.9));
    for (const char* kind : {"500", "503", "dropped"})
        EXPECT_NEAR(first[kind], n * 0.3, 4 * std::sqrt(n * 0.3 * 0.7)) << kind;
    EXPECT_EQ(sim.replyCount(Reply::Ok), std::size_t(n));
    // Served replies counted per host: search and card share one host, 2 · 100 = 200.
    EXPECT_EQ(sim.hostReplyCount(hostPort(), Reply::Ok), std::size_t(2 * members))
        << "search and card, counted by host";
    // The upper-case host matches the contact host of "mix7", served once.
    EXPECT_EQ(sim.hostReplyCount(contactHost("MIX7"), Reply::Ok), 1u);
}

// A busy host answers 503 with Retry-After to every try for its first
// seconds (counted from setFaults), then the page.
TEST_F(FaultsTest, BusyHostAnswers503WithRetryAfterForItsFirstSeconds) {
    Simulator& sim = start({});
    Faults f;
    f.busySeconds = 1;
    f.retryAfterSeconds = 2;
    f.retryAfterOn503 = false;  // a busy host sends it anyway
    sim.setFaults(f);
    // Taken after setFaults, so it lags the busy clock's start; every 503 must still come within 1
    // s of it.
    const auto since = std::chrono::steady_clock::now();
    int busy = 0;
    Answer a;
    for (;;) {
        const auto before = std::chrono::steady_clock::now();
        a = get(cardUrl("busy"));
        if (a.status != 503) break;
        ++busy;
        EXPECT_EQ(a.header("retry-after"), "2");
        EXPECT_LT(before - since, std::chrono::seconds(1)) << "503 only in the busy second";
        // The pause keeps the busy second to about ten requests.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The first non-503 answer comes only after the busy second.
    EXPECT_GE(std::chrono::steady_clock::now() - since, std::chrono::seconds(1));
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(a.body == sim.cardText("busy"));
    EXPECT_GE(busy, 1);
    // Every 503 counted was one of the busy answers seen here.
    EXPECT_EQ(sim.replyCount(Reply::Status503), std::size_t(busy));
}

// A route set to an error status answers every request with it and a page
// that is not the route's page; the other routes are served.
TEST_F(FaultsTest, RouteStatusesAnswerEveryRequestOfTheirRoute) {
    Simulator& sim = start({});
    struct Case {
        const char* name;
        Faults faults;
        long search, card, contact;
    } cases[] = {
        {"cards 403", only([](Faults& f) { f.cardStatus = 403; }), 200, 403, 200},
        {"search 403", only([](Faults& f) { f.searchStatus = 403; }), 403, 200, 200},
        {"contact 404", only([](Faults& f) { f.contactStatus = 404; }), 200, 200, 404},
        {"contact 410, card 500", only([](Faults& f) {
             f.contactStatus = 410;
             f.cardStatus = 500;
             f.failFirst = 3;  // the routes' statuses come before it; the search gets it
         }),
         503, 500, 410},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim.setFaults(c.faults);
        sim.resetCounts();
        const auto ps = pages("refused");
        // Aligned by index with pages(): search, card, contact.
        const long expected[] = {c.search, c.card, c.contact};
        std::size_t refused = 0, ok = 0;
        // Two rounds show a route status holds for every request; with failFirst = 3 the search
        // answers 503 in both, never reaching its page.
        for (int round = 0; round < 2; ++round) {
            for (std::size_t k = 0; k < ps.size(); ++k) {
                const Answer a = get(ps[k].url);
                ASSERT_FALSE(a.failed());
                EXPECT_EQ(a.status, expected[k]) << ps[k].url;
                if (expected[k] == 200) {
                    ++ok;
                    EXPECT_TRUE(a.body == ps[k].body);
                } else if (expected[k] != 503) {
                    ++refused;
                    EXPECT_NE(a.body.find(std::to_string(expected[k])), std::string::npos);
                    EXPECT_EQ(a.headers.count("retry-after"), 0u);
                }
            }
        }
        EXPECT_EQ(sim.replyCount(Reply::Refused), refused);
        EXPECT_EQ(sim.replyCount(Reply::Ok), ok);
    }
}

// The same seed gives the same faults to the same requests, whatever order
// they come in and whichever port the server has; another seed others.
TEST_F(FaultsTest, SameSeedSameFaults) {
    Faults f;
    f.status429 = 0.2;
    f.status500 = 0.2;
    f.status503 = 0.2;
    f.drop = 0.1;
    f.failFirst = 1;
    f.failKind = FailKind::Status500;
    // 12 URLs, even indices contact pages and odd ones cards, 5 tries each.
    const int urls = 12, tries = 5;
    // Per URL index, the kinds its tries saw.
    auto run = [&](std::uint32_t seed, bool urlByUrl) {
        // A new simulator per run, so every URL's tries start over.
        start(f, seed);
        std::vector<std::string> list;
        for (int i = 0; i < urls; ++i)
            list.push_back(i % 2 ? cardUrl("s" + std::to_string(i))
                                 : contactUrl("s" + std::to_string(i)));
        std::vector<std::vector<std::string>> kinds(urls);
        // One URL at a time, or one try at a time across all URLs in reverse; equal results mean a
        // draw depends on seed, URL and try number, not on arrival order.
        if (urlByUrl) {
            for (int i = 0; i < urls; ++i)
                for (int t = 0; t < tries; ++t) kinds[i].push_back(kindOf(get(list[i])));
        } else {
            for (int t = 0; t < tries; ++t)
                for (int i = urls - 1; i >= 0; --i) kinds[i].push_back(kindOf(get(list[i])));
        }
        // The simulator is destroyed before the next run starts another.
        sim_.reset();
        return kinds;
    };
    const auto first = run(7, true);
    EXPECT_EQ(run(7, false), first);
    EXPECT_NE(run(8, true), first);
    std::map<std::string, int> spread;
    for (const auto& k : first) {
        // failFirst = 1 with the 500 kind fixes every URL's first try.
        EXPECT_EQ(k[0], "500") << "failfirst comes first";
        for (std::size_t t = 1; t < k.size(); ++t) ++spread[k[t]];
    }
    // The later, randomly drawn tries must show at least three different kinds.
    EXPECT_GE(spread.size(), 3u) << "the draws differ between tries";
}

// Beyond R requests per second a host gets 429 with "Retry-After: 1";
// another host is not held up; after 1/R s the host is served again.
TEST_F(FaultsTest, ThrottleLimitsEachHost) {
    const double rate = 2;
    Faults f;
    // At most 2 requests per second per host, starting from a full bucket.
    f.throttle = rate;
    Simulator& sim = start(f);
    const std::string a = contactUrl("hosta"), b = contactUrl("hostb");
    const std::string body = sim_->contactPage("hosta");

    int ok = 0, throttled = 0;
    const auto t0 = std::chrono::steady_clock::now();
    Answer last;
    // Stops at the first 429, at most 200 requests.
    for (int i = 0; i < 200 && throttled == 0; ++i) {
        last = get(a);
        ASSERT_FALSE(last.failed());
        if (last.status == 200) {
            ++ok;
            EXPECT_TRUE(last.body == body);
        } else {
            ++throttled;
        }
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_EQ(throttled, 1) << "a 429 came";
    EXPECT_EQ(last.status, 429);
    EXPECT_EQ(last.header("retry-after"), "1");
    EXPECT_GE(ok, 2) << "a full bucket to start with";
    // The bucket's 2 plus its refill over the loop: after 0.1 s at most 2.2, so 2 pages.
    EXPECT_LE(ok, rate + rate * elapsed + 1e-9) << "no more than the bucket and its refill";
    EXPECT_EQ(sim.replyCount(Reply::Throttled), 1u);
    // A throttle 429 counts as Throttled, not as the configured 429 fault.
    EXPECT_EQ(sim.replyCount(Reply::Status429), 0u);

    EXPECT_EQ(get(b).status, 200) << "a bucket per host";
    // 1 / rate = 0.5 s refills one token.
    std::this_thread::sleep_for(std::chrono::duration<double>(1.0 / rate));
    EXPECT_EQ(get(a).status, 200) << "refilled";
    // The throttled request is counted for its URL too: ok + 1 + 1.
    EXPECT_EQ(sim.urlRequestCount(a), std::size_t(ok + throttled + 1));

    // A throttled request is no try: fail-first still fails the first K
    // requests that get past the throttle.
    f.throttle = 1;
    f.failFirst = 2;
    f.failKind = FailKind::Status503;
    sim.setFaults(f);
    std::vector<std::string> tries;
    int held = 0;
    for (int i = 0; i < 400 && tries.size() < 3; ++i) {
        const Answer r = get(a);
        if (r.status == 429) {
            ++held;
            // At a rate of 1, a second's sleep refills a token before the next try.
            std::this_thread::sleep_for(std::chrono::seconds(1));
        } else {
            tries.push_back(kindOf(r));
        }
    }
    // Throttled answers do not use up the two failing tries.
    EXPECT_EQ(tries, (std::vector<std::string>{"503", "503", "ok"}));
    EXPECT_GE(held, 1);
    // One throttled reply from the first part plus each one here.
    EXPECT_EQ(sim.replyCount(Reply::Throttled), std::size_t(1 + held));
}

// The forward proxy carries requests in absolute form to local origins and
// their answers back, keeps the Host header and refuses anything else.
TEST_F(FaultsTest, ProxyCarriesLocalRequestsAndRefusesOthers) {
    Simulator& sim = start({});
    ForwardProxy proxy;
    ASSERT_TRUE(proxy.start());
    const std::string via = proxy.url();

    for (const Page& p : pages("viaproxy")) {
        const Answer a = get(p.url, via);
        ASSERT_FALSE(a.failed()) << curl_easy_strerror(a.code);
        EXPECT_EQ(a.status, 200);
        EXPECT_TRUE(a.body == p.body) << p.url << " reaches its own host";
    }
    // Two requests went to the search/card host and one to the member's subdomain.
    EXPECT_EQ(proxy.carriedCount(), 3u);
    EXPECT_EQ(proxy.carriedCount(hostPort()), 2u);
    EXPECT_EQ(proxy.carriedCount(contactHost("viaproxy")), 1u);
    // The simulator saw the member's subdomain, so the proxy passed the Host header on.
    EXPECT_EQ(sim.hostRequestCount(contactHost("viaproxy")), 1u) << "Host header kept";
    EXPECT_EQ(sim.totalRequestCount(), 3u);

    // libcurl's standard proxy variable leads there too.
#ifdef _WIN32
    _putenv_s("http_proxy", via.c_str());
    // No proxy argument: libcurl takes it from http_proxy.
    const Answer env = get(cardUrl("env"));
    // An empty value removes the variable on Windows.
    _putenv_s("http_proxy", "");
#else
    setenv("http_proxy", via.c_str(), 1);
    const Answer env = get(cardUrl("env"));
    unsetenv("http_proxy");
#endif
    EXPECT_EQ(env.status, 200);
    // The request through the environment variable was carried too.
    EXPECT_EQ(proxy.carriedCount(), 4u);

    // Faults and their headers pass through; no answer from the origin is 502.
    struct Case {
        const char* name;
        Faults faults;
        long status;
        const char* retryAfter;
    } passed[] = {
        {"503", only([](Faults& f) {
             f.status503 = 1;
             f.retryAfterSeconds = 4;
         }),
         503, "4"},
        {"429", only([](Faults& f) { f.status429 = 1; }), 429, "1"},
        {"drop", only([](Faults& f) { f.drop = 1; }), 502, nullptr},
    };
    for (const auto& c : passed) {
        SCOPED_TRACE(c.name);
        sim.setFaults(c.faults);
        const Answer a = get(cardUrl("x"), via);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.header("retry-after"), c.retryAfter ? c.retryAfter : "");
    }
    // Faults off again before the refused requests.
    sim.setFaults({});

    // Both sets of counts are cleared, so the checks below see only the refused requests.
    proxy.resetCounts();
    sim.resetCounts();
    struct Refused {
        const char* url;
        long status;
    } refused[] = {
        {"http://example.com/", 403},
        {"http://10.1.2.3:8080/x", 403},
        {"http://localhost.example.com/", 403},
        {"http://evil.com/?host=a.localhost", 403},
    };
    // Only local origins are carried; each of these gets 403.
    for (const auto& r : refused) {
        SCOPED_TRACE(r.url);
        EXPECT_EQ(get(r.url, via).status, r.status);
    }
    // A plain origin-form request to the proxy itself is no proxy request and gets 400.
    EXPECT_EQ(get(via + "/company/company_search.htm").status, 400)
        << "origin form: not a proxy request";
    // The four refused URLs plus the origin-form request.
    EXPECT_EQ(proxy.refusedCount(), std::size(refused) + 1);
    EXPECT_EQ(proxy.carriedCount(), 0u);
    EXPECT_EQ(sim.totalRequestCount(), 0u);

    // No tunnels.
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, cardUrl("tunnel").c_str());
    curl_easy_setopt(c, CURLOPT_PROXY, via.c_str());
    // Makes libcurl ask the proxy for a CONNECT tunnel, which it must refuse.
    curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(
        c, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    EXPECT_NE(curl_easy_perform(c), CURLE_OK);
    long connectStatus = 0;
    // The status of the proxy's answer to CONNECT, here 405.
    curl_easy_getinfo(c, CURLINFO_HTTP_CONNECTCODE, &connectStatus);
    curl_easy_cleanup(c);
    EXPECT_EQ(connectStatus, 405);
    // The refused CONNECT reached the simulator not at all.
    EXPECT_EQ(sim.totalRequestCount(), 0u);
}

// The program with the new options: fail-first and the proxy, and the
// options it refuses.
#ifndef _WIN32  // reads the program's port through a pipe and ends it with SIGTERM
TEST(MarketsimProgramFaults, FailFirstThroughItsProxy) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout goes into the pipe; its copy of the read end is closed.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // Port 0 for both servers; a throttle of 1000 per second keeps three requests clear of it,
    // leaving only the fail-first faults.
    std::vector<std::string> args = {MARKETSIM_PROGRAM,
                                     "--port",
                                     "0",
                                     "--proxy-port",
                                     "0",
                                     "--throttle",
                                     "1000",
                                     "--faults",
                                     "failfirst=2,failfirst-kind=429,retry-after=9"};
    std::vector<char*> argv;
    // posix_spawn takes char*; the strings in args outlive the call, and the list ends in nullptr.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, MARKETSIM_PROGRAM, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end is closed, so read sees end of file if the child exits early.
    close(out[1]);

    std::string printed;
    char buf[512];
    // Reads until seven lines have come, or end of file or an error.
    while (std::count(printed.begin(), printed.end(), '\n') < 7) {
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        printed.append(buf, static_cast<std::size_t>(n));
    }
    std::smatch m;
    // The server's listening line must be the first line.
    const bool listening = std::regex_search(
        printed, m, std::regex("^marketsim listening on 127\\.0\\.0\\.1:(\\d+)\n"));
    const std::string port = listening ? m[1].str() : "";
    const bool proxying =
        std::regex_search(printed, m,
                          std::regex("\nmarketsim proxy listening on "
                                     "127\\.0\\.0\\.1:(\\d+)\nexport COLLECTOR_PROXY=(\\S+)\n"));
    // m[1] is the proxy's port, m[2] the URL it prints for COLLECTOR_PROXY, which must match that
    // port.
    const std::string proxy = proxying ? m[2].str() : "";
    EXPECT_TRUE(listening && proxying) << printed;
    if (listening && proxying) {
        EXPECT_EQ(proxy, "http://127.0.0.1:" + m[1].str());
        const std::string url = "http://abc.localhost:" + port + "/athena/contact/abc.html";
        std::vector<std::string> seen;
        // failfirst=2 of kind 429 with retry-after=9: two 429s carrying "9", then the page.
        for (int i = 0; i < 3; ++i) {
            const Answer a = get(url, proxy);
            seen.push_back(kindOf(a) +
                           (a.headers.count("retry-after") ? "/" + a.header("retry-after") : ""));
        }
        EXPECT_EQ(seen, (std::vector<std::string>{"429/9", "429/9", "ok"}));
    }
    // Ended with SIGTERM; it must still exit normally with status 0.
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(out[0]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

TEST(MarketsimProgramFaults, RefusesBadFaultOptions) {
    // Each must fail with status 2, usage text on stderr and nothing on stdout: rates above 1 or
    // summing to 1.1, negative counts, an unknown kind, a card status of 200, status 600,
    // non-numeric or non-boolean values, a throttle of 0 or not a number, and a port past 65535.
    const std::vector<std::vector<std::string>> bad = {
        {"--faults", "status429=1.5"},
        {"--faults", "status500=0.5,status503=0.4,drop=0.2"},
        {"--faults", "failfirst=-1"},
        {"--faults", "failfirst-kind=404"},
        {"--faults", "busy=-1"},
        {"--faults", "card-status=200"},
        {"--faults", "contact-status=600"},
        {"--faults", "retry-after=soon"},
        {"--faults", "retry-after-date=yes"},
        {"--throttle", "0"},
        {"--throttle", "fast"},
        {"--proxy-port", "65536"},
    };
    for (const auto& args : bad) {
        const auto r = testing::runChild(MARKETSIM_PROGRAM, args);
        EXPECT_EQ(r.exitCode, 2) << args[0] << " " << args[1];
        EXPECT_NE(r.err.find("usage: marketsim"), std::string::npos) << args[1];
        EXPECT_TRUE(r.out.empty());
    }
}

}  // namespace
}  // namespace collector
