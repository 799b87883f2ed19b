// httpGet against a real HTTP server on 127.0.0.1: the request it sends, the
// body it returns, and every way a request fails.

#include "common/http_get.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "common/settings.h"

namespace collector {
namespace {

using namespace std::chrono_literals;

// Each test runs against its own server on a free loopback port, with settings saved in SetUp and
// put back in TearDown so the limits set here do not leak into other tests.
class HttpGetTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = settings();
        Settings s = saved_;
        s.connectTimeoutMs = 2000;
        // Shorter than the up to 5 s (100 × 50 ms) the /slow handler holds its answer, so /slow
        // fails by the total timeout.
        s.totalTimeoutMs = 1500;
        // The cap the body cases test on both sides: /exact sends exactly 1024 bytes and passes,
        // /big sends 4096 and fails.
        s.maxBodyBytes = 1024;
        setSettings(s);

        server_.Get("/echo", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            lastRequest_ = req;
            res.set_content("hello", "text/plain");
        });
        server_.Get("/status404", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("not here", "text/plain");
        });
        server_.Get("/binary", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string("ab\0cd", 5), "application/octet-stream");
        });
        server_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(4096, 'x'), "text/plain");
        });
        server_.Get("/exact", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(1024, 'y'), "text/plain");
        });
        server_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
            // Checking release_ lets TearDown end this wait early instead of stopping the server
            // behind a handler still sleeping for up to 5 s.
            for (int i = 0; i < 100 && !release_; ++i) std::this_thread::sleep_for(50ms);
            slowAnswered_ = true;
            res.set_content("late", "text/plain");
        });
        // Binding first gives the port before listening; listen_after_bind then blocks on its own
        // thread, and SetUp waits for is_running so no request goes out before the server accepts.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }
    void TearDown() override {
        // Set before stop so a /slow handler still in its loop returns within 50 ms and join does
        // not wait for it.
        release_ = true;
        server_.stop();
        thread_.join();
        setSettings(saved_);
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    Settings saved_;
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    httplib::Request lastRequest_;
    std::atomic<bool> release_{false};
    std::atomic<bool> slowAnswered_{false};
};

TEST_F(HttpGetTest, SendsTheExpectedRequest) {
    EXPECT_EQ(httpGet(url("/echo")), "hello");
    std::lock_guard lock(mutex_);
    EXPECT_EQ(lastRequest_.version, "HTTP/1.0");
    EXPECT_EQ(lastRequest_.get_header_value("Accept"), "*/*");
    EXPECT_EQ(lastRequest_.get_header_value("User-Agent"),
              "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)");
    EXPECT_EQ(lastRequest_.get_header_value("Pragma"), "no-cache");
    EXPECT_EQ(lastRequest_.get_header_value("Cache-Control"), "no-cache");
}

TEST_F(HttpGetTest, BodiesAndFailures) {
    struct Case {
        const char* path;
        bool ok;
        std::string body;
    } cases[] = {
        {"/status404", true, "not here"},  // no status check
        {"/binary", true, std::string("ab\0cd", 5)},
        {"/exact", true, std::string(1024, 'y')},  // at the cap
        {"/big", false, ""},                      // over the cap
        {"/slow", false, ""},                     // past the total timeout
    };
    for (const auto& c : cases) {
        // Each case is checked both through httpFetch, which keeps ok and error, and through
        // httpGet, which gives just the body and, on any failure, an empty string.
        const HttpResponse r = httpFetch(url(c.path));
        EXPECT_EQ(r.ok, c.ok) << c.path << ": " << r.error;
        EXPECT_EQ(r.body, c.body) << c.path;
        EXPECT_EQ(httpGet(url(c.path)), c.body) << c.path;
    }
    // The zero byte of the binary body ends the text, so "ab\0cd" comes back as "ab".
    EXPECT_EQ(httpGetText(url("/binary")), "ab");
}

TEST_F(HttpGetTest, RefusedConnectionAndBadUrlsGiveEmptyText) {
    // A port nobody listens on: bind one, then close it.
    int closedPort = 0;
    {
        // The server's socket closes when tmp leaves this block, so nothing answers on the port it
        // bound.
        httplib::Server tmp;
        closedPort = tmp.bind_to_any_port("127.0.0.1");
    }
    EXPECT_EQ(httpGet("http://127.0.0.1:" + std::to_string(closedPort) + "/"), "");
    EXPECT_EQ(httpGet("not a url"), "");
    EXPECT_EQ(httpGet("file:///etc/passwd"), "");  // only http and https
    EXPECT_EQ(httpGet(""), "");
}

TEST_F(HttpGetTest, StopAbortsARequestInFlight) {
    Settings s = settings();
    // Raised far past the slow handler's 5 s, so only the stop can end this request early.
    s.totalTimeoutMs = 20'000;
    setSettings(s);
    std::stop_source stop;
    HttpResponse result;
    std::thread t([&] { result = httpFetch(url("/slow"), stop.get_token()); });
    // Gives the request time to reach the server and sit in the slow handler before the stop.
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
    t.join();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "stopped");
    // The request ended because of the stop, while the server still held its
    // answer.
    EXPECT_FALSE(slowAnswered_);
    // A stopped token fails at once, without a request.
    EXPECT_EQ(httpFetch(url("/echo"), stop.get_token()).error, "stopped");
}

}  // namespace
}  // namespace collector
