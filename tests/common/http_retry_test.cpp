// Retries against a real HTTP server on 127.0.0.1: which failures are tried
// again, how long a retry waits, and the per-host pause that a throttling
// answer asks for.

#include "common/http_retry.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "common/host_pacer.h"
#include "common/settings.h"
#include "tools/marketsim/fault_answers.h"

namespace collector {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An HTTP date `seconds` from now, as servers send it.
std::string httpDate(int seconds) {
    return marketsim::httpDate(std::chrono::system_clock::now() + std::chrono::seconds(seconds));
}

std::string percentEncoded(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c)) {
            out += static_cast<char>(c);
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

class RetryTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = settings();
        Settings s = saved_;
        s.connectTimeoutMs = 2000;
        s.totalTimeoutMs = 400;
        s.retries = 3;
        s.retryBaseMs = 20;
        s.retryMaxMs = 5000;
        setSettings(s);
        HostPacer::shared().reset();

        // /fail/<status>/<k>/<name>: the first k requests of <name> answer
        // with <status> ("slow" = no answer within the timeout), then 200.
        server_.Get(R"(/fail/(\w+)/(\d+)/(\w+))", [this](const httplib::Request& req,
                                                         httplib::Response& res) {
            const std::string kind = req.matches[1];
            const int k = std::stoi(req.matches[2]);
            const int n = hit(req.matches[3]);
            if (n <= k) {
                if (kind == "slow") {
                    std::this_thread::sleep_for(800ms);
                    res.set_content("late", "text/plain");
                    return;
                }
                res.status = std::stoi(kind);
                if (req.has_param("after")) res.set_header("Retry-After", req.get_param_value("after"));
                res.set_content("<html>busy</html>", "text/html");
                return;
            }
            res.set_content("good", "text/plain");
        });
        server_.Get("/errorpage", [this](const httplib::Request&, httplib::Response& res) {
            hit("errorpage");
            res.set_content("<html>no such member</html>", "text/html");
        });
        server_.Get("/missing", [this](const httplib::Request&, httplib::Response& res) {
            hit("missing");
            res.status = 404;
            res.set_content("not here", "text/plain");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }
    void TearDown() override {
        server_.stop();
        thread_.join();
        setSettings(saved_);
        HostPacer::shared().reset();
    }

    int hit(const std::string& name) {
        std::lock_guard lock(mutex_);
        times_[name].push_back(Clock::now());
        return static_cast<int>(times_[name].size());
    }
    std::vector<Clock::time_point> times(const std::string& name) {
        std::lock_guard lock(mutex_);
        return times_[name];
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    Settings saved_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::map<std::string, std::vector<Clock::time_point>> times_;
};

TEST_F(RetryTest, TransientFailuresAreRetriedUntilTheyPass) {
    struct Case {
        std::string kind;
        int failures;
    };
    const std::vector<Case> cases = {{"408", 1}, {"429", 2}, {"500", 3}, {"502", 1},
                                     {"503", 2}, {"504", 1}, {"slow", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const std::string name = "t" + c.kind;
        int tries = 0;
        int heard = 0;
        const HttpResponse r = fetchWithRetry(
            url("/fail/" + c.kind + "/" + std::to_string(c.failures) + "/" + name), {},
            [&](const HttpResponse&) { ++heard; }, &tries);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "good");
        EXPECT_EQ(tries, c.failures + 1);
        EXPECT_EQ(heard, c.failures);
        EXPECT_FALSE(fetchFailed(r));
    }
}

TEST_F(RetryTest, AFailureThatOutlastsTheRetriesIsReportedAsFailed) {
    int tries = 0;
    const HttpResponse r = fetchWithRetry(url("/fail/503/9/always"), {}, {}, &tries);
    EXPECT_EQ(tries, 4);  // the first try and three retries
    EXPECT_EQ(times("always").size(), 4u);
    EXPECT_TRUE(fetchFailed(r));
    EXPECT_EQ(failureText(r), "HTTP 503");

    // Nothing listens on a port just freed: no connection, every try fails.
    httplib::Server closed;
    const int port = closed.bind_to_any_port("127.0.0.1");
    closed.stop();
    tries = 0;
    const HttpResponse refused =
        fetchWithRetry("http://127.0.0.1:" + std::to_string(port) + "/x", {}, {}, &tries);
    EXPECT_EQ(tries, 4);
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(fetchFailed(refused));
}

TEST_F(RetryTest, OtherAnswersAreKeptWithoutARetry) {
    // A 200 is the page whatever it holds; a 404 is no page, but trying it
    // again cannot mend it.
    struct Case {
        std::string path;
        bool failed;
    };
    for (const Case& c : std::vector<Case>{{"/errorpage", false}, {"/missing", true}}) {
        SCOPED_TRACE(c.path);
        int tries = 0;
        const HttpResponse r = fetchWithRetry(url(c.path), {}, {}, &tries);
        EXPECT_EQ(tries, 1);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(fetchFailed(r), c.failed);
        EXPECT_EQ(isErrorStatus(r), c.failed);
        EXPECT_FALSE(r.body.empty());
    }
    EXPECT_EQ(times("errorpage").size(), 1u);
    EXPECT_EQ(times("missing").size(), 1u);
}

TEST_F(RetryTest, RetryAfterInSecondsAndAsADateIsHonoured) {
    for (const std::string name : {"secs", "date"}) {
        SCOPED_TRACE(name);
        // A date has whole seconds: two seconds ahead is at least one.
        const std::string after = name == "secs" ? "1" : httpDate(2);
        const HttpResponse r = fetchWithRetry(
            url("/fail/429/1/" + name + "?after=" + percentEncoded(after)));
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.status, 200);
        const auto t = times(name);
        ASSERT_EQ(t.size(), 2u);
        EXPECT_GE(t[1] - t[0], 950ms);
    }
}

TEST_F(RetryTest, AStopEndsABackoffAtOnce) {
    std::stop_source stop;
    std::thread stopper([&] {
        while (times("stopped").empty()) std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(50ms);
        stop.request_stop();
    });
    // The server asks for a wait of an hour (capped at the 5 s of the settings).
    const HttpResponse r = fetchWithRetry(url("/fail/503/1/stopped?after=3600"), stop.get_token());
    stopper.join();
    EXPECT_TRUE(r.stopped);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(times("stopped").size(), 1u);  // never tried again
}

TEST_F(RetryTest, AThrottlingAnswerPausesEveryRequestToItsHost) {
    // One request is told to come back in a second; a request of another
    // task to the same host, made during that second, waits for its end.
    const HttpResponse first = politeFetch(url("/fail/429/1/pause?after=1"));
    EXPECT_EQ(first.status, 429);
    const auto toldAt = Clock::now();
    const HttpResponse other = politeFetch(url("/errorpage"));
    EXPECT_EQ(other.status, 200);
    const auto t = times("errorpage");
    ASSERT_EQ(t.size(), 1u);
    EXPECT_GE(t[0] - toldAt, 900ms);

    // Another host (the same server under another name) is not paused.
    const std::string elsewhere = "http://localhost:" + std::to_string(port_) + "/missing";
    const auto before = Clock::now();
    politeFetch(url("/fail/429/1/again?after=1"));
    politeFetch(elsewhere);
    ASSERT_EQ(times("missing").size(), 1u);
    EXPECT_LT(times("missing")[0] - before, 900ms);
}

TEST(RetryRules, RetryAfterValues) {
    const auto now = std::chrono::system_clock::now();
    EXPECT_EQ(parseRetryAfter("120", now), std::chrono::milliseconds(120'000));
    EXPECT_EQ(parseRetryAfter("0", now), std::chrono::milliseconds(0));
    EXPECT_EQ(parseRetryAfter("Sun, 06 Nov 1994 08:49:37 GMT", now), std::chrono::milliseconds(0));
    const auto inTen = parseRetryAfter(httpDate(10), now);
    ASSERT_TRUE(inTen);
    EXPECT_GE(*inTen, 8s);
    EXPECT_LE(*inTen, 11s);
    for (const char* bad : {"", "soon", "-5", "1.5", "12 s"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parseRetryAfter(bad, now));
    }
}

TEST(RetryRules, BackoffDoublesWithJitterAndIsCapped) {
    HttpResponse plain;
    plain.ok = true;
    plain.status = 503;
    struct Case {
        int retry;
        double random;
        long expected;
    };
    // base 500 ms, cap 3000 ms: the jitter's share of the full delay.
    for (const Case& c : std::vector<Case>{{1, 0.0, 0}, {1, 0.999, 499}, {2, 0.5, 500},
                                           {3, 0.5, 1000}, {4, 0.25, 750}, {9, 0.999, 2997}}) {
        SCOPED_TRACE(c.retry);
        EXPECT_EQ(retryDelay(c.retry, plain, 500, 3000, c.random).count(), c.expected);
    }
    // A dropped connection is tried again at once the first time, then
    // backs off as any other failure.
    HttpResponse dropped;
    dropped.curlCode = 52;  // CURLE_GOT_NOTHING
    dropped.error = "Empty reply from server";
    ASSERT_TRUE(isDroppedConnection(dropped));
    EXPECT_EQ(retryDelay(1, dropped, 500, 3000, 0.5).count(), 0);
    EXPECT_EQ(retryDelay(2, dropped, 500, 3000, 0.5).count(), 500);
    EXPECT_FALSE(isDroppedConnection(plain));

    HttpResponse told = plain;
    told.retryAfter = "2";
    EXPECT_EQ(retryDelay(1, told, 500, 3000, 0.3).count(), 2000);
    told.retryAfter = "3600";
    EXPECT_EQ(retryDelay(1, told, 500, 3000, 0.3).count(), 3000);  // capped
}

TEST(RetryRules, HostOfAUrl) {
    EXPECT_EQ(HostPacer::hostOf("http://Member.Example.com:8080/a?b"), "member.example.com:8080");
    EXPECT_EQ(HostPacer::hostOf("http://abc.localhost:81"), "abc.localhost:81");
    EXPECT_EQ(HostPacer::hostOf("https://user@host/x"), "host");
}

}  // namespace
}  // namespace collector
