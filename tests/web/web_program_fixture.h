#pragma once
// What the tests of the collector-web program share: a free port, the
// program started in the background and waited for, users made the way a
// script makes them (the password on standard input), HTTP(S) requests of
// its own, and the browser checks (browser_check.py) run as a child.

#include <gtest/gtest.h>

#include <httplib.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "pg_test_cluster.h"
#include "temp_dir.h"

namespace collector::testing {

inline int freePort() { return PgTestCluster::unusedTcpPort(); }

// collector-web --add-user NAME (or other arguments) with `password` on its
// standard input, as a script runs it.
inline ChildResult webWithInput(const std::vector<std::string>& args, const std::string& input,
                                const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> shellArgs = {"-c", "printf '%s\\n' \"$WEB_INPUT\" | \"$0\" \"$@\"", COLLECTOR_WEB_PATH};
    shellArgs.insert(shellArgs.end(), args.begin(), args.end());
    std::map<std::string, std::string> e = env;
    e["WEB_INPUT"] = input;
    return runChild("/bin/sh", shellArgs, e);
}

// A collector-web running in the background on 127.0.0.1:port.
class WebProcess {
public:
    WebProcess(std::vector<std::string> args, const std::map<std::string, std::string>& env = {},
               bool https = false)
        : port_(freePort()), https_(https) {
        args.push_back("--listen");
        args.push_back("127.0.0.1:" + std::to_string(port_));
        child_ = std::make_unique<BackgroundChild>(COLLECTOR_WEB_PATH, args, env);
        // Listening once it answers; the first list read may take a moment.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            httplib::Client c("127.0.0.1", port_);
            if (!https_ && c.Get("/login")) {
                ready_ = true;
                break;
            }
            if (https_) {
                httplib::SSLClient s("127.0.0.1", port_);
                s.enable_server_certificate_verification(false);
                if (s.Get("/login")) {
                    ready_ = true;
                    break;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    bool ready() const { return ready_; }
    int port() const { return port_; }
    std::string url() const { return (https_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + "/"; }

private:
    int port_;
    bool https_;
    bool ready_ = false;
    std::unique_ptr<BackgroundChild> child_;
};

// browser_check.py SCENARIO --url URL --user USER --password PW EXTRA...
inline ChildResult browserCheck(const std::string& scenario, const WebProcess& web, const std::string& user,
                                const std::string& password, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {BROWSER_CHECK_SCRIPT, scenario, "--url", web.url(), "--user", user,
                                     "--password", password};
    args.insert(args.end(), extra.begin(), extra.end());
    return runChild(kPythonReader, args);
}

// Where the checks may leave their screenshots (COLLECTOR_WEB_SCREENSHOTS,
// a folder), else nothing.
inline std::vector<std::string> screenshotTo(const std::string& name) {
    const char* dir = std::getenv("COLLECTOR_WEB_SCREENSHOTS");
    if (!dir || !*dir) return {};
    return {"--screenshot", std::string(dir) + "/" + name};
}

}  // namespace collector::testing
