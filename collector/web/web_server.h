#pragma once
// The team's page over HTTP(S): sign-in and sessions, the page's files, the
// JSON the page's script shows (进度, 新增, 跟进, 名单), live 进度 and 跟进 as server-sent
// events and downloads of the list as shown. Only reads: nothing a request
// asks changes the store.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace collector {
class Store;
class WebUserStore;
}

namespace httplib {
class Server;
}

namespace collector::web {

class TeamFeed;
class Sessions;
class SignInLimiter;

struct WebOptions {
    std::string host = "127.0.0.1";
    int port = 8088;               // 0: any free port
    std::string certificateFile;   // both given: HTTPS
    std::string keyFile;
    std::chrono::seconds idle{30 * 60};
    // Behind a reverse proxy on this machine: the client's address is the
    // proxy's X-Real-IP header (only from a loopback peer).
    bool behindProxy = false;
    int threads = 128;             // connections served at once (each live page holds one)
};

class WebServer {
public:
    // The stores and `users` must outlive the server; `listStore` is a
    // second connection to `store` for reading the whole list (see TeamFeed).
    WebServer(Store& store, Store& listStore, WebUserStore& users, WebOptions options);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Binds the address and serves on a thread of its own; false with `why`.
    bool start(std::string& why);
    int port() const { return port_; }
    bool https() const;
    // The address people open, e.g. http://127.0.0.1:8088/.
    std::string address() const;
    void stop();
    // Returns when the server stopped (stop(), or a signal that stops it).
    void wait();

private:
    void routes();

    Store& store_;
    Store& listStore_;
    WebUserStore& users_;
    WebOptions options_;
    std::unique_ptr<TeamFeed> feed_;
    std::unique_ptr<Sessions> sessions_;
    std::unique_ptr<SignInLimiter> limiter_;
    std::unique_ptr<httplib::Server> server_;
    int port_ = 0;
    std::atomic<int> liveStreams_{0};
    std::thread thread_;
};

}  // namespace collector::web
