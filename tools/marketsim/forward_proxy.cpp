// The forward proxy: requests in absolute form carried to origins on this
// machine, their answers returned as they came.

#include <httplib.h>
#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "connection_control.h"
#include "loopback_listener.h"
#include "marketsim.h"

namespace collector::marketsim {
namespace {

// Each request holds one worker while forward waits on its origin, so this bounds how many
// requests are carried at once.
constexpr std::size_t kWorkerThreads = 32;
// Passed to serveOnLoopback as the listen queue of the proxy's socket.
constexpr int kListenBacklog = 128;

// ASCII-only lowering; other bytes pass through unchanged, which is enough for header names and
// host names.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Headers that belong to one connection, not to the request or answer
// carried, and the server library's own entries about the connection.
bool hopByHop(const std::string& name) {
    // content-length is dropped both ways because the answer's length is set again from the body
    // given to set_content.
    static const std::set<std::string> names = {"connection",
                                                "proxy-connection",
                                                "keep-alive",
                                                "proxy-authorization",
                                                "proxy-authenticate",
                                                "te",
                                                "trailer",
                                                "transfer-encoding",
                                                "upgrade",
                                                "content-length",
                                                "local_addr",
                                                "local_port",
                                                "remote_addr",
                                                "remote_port"};
    // The lookup is on the lowered name, so "Keep-Alive" and "KEEP-ALIVE" both match.
    return names.count(lower(name)) > 0;
}

// An absolute-form target taken apart: "http://host[:port]/path?query".
struct Origin {
    std::string authority;  // as written: "abc.localhost:8081"
    std::string host;       // lower case, no port
    int port = 80;
    std::string target;  // "/path?query"
};

bool parseAbsolute(const std::string& url, Origin& o) {
    // The scheme is compared without regard to case; a URL shorter than seven characters yields a
    // shorter substring and fails.
    if (lower(url.substr(0, 7)) != "http://") return false;
    const std::string rest = url.substr(7);
    // The authority ends at the first '/', '?' or '#'; with none of them, all the rest is
    // authority and the target is "/".
    const auto end = rest.find_first_of("/?#");
    o.authority = rest.substr(0, end);
    o.target = end == std::string::npos ? "/" : rest.substr(end);
    // A target that starts with '?' gets its slash; "#frag" alone is emptied by the erase below
    // and becomes "/".
    if (o.target[0] == '?') o.target.insert(0, "/");
    if (const auto hash = o.target.find('#'); hash != std::string::npos) o.target.erase(hash);
    if (o.target.empty()) o.target = "/";
    // User info ('@') and an empty authority are refused.
    if (o.authority.empty() || o.authority.find('@') != std::string::npos) return false;
    // The last colon splits off the port; with no colon, substr(0, npos) keeps the whole authority
    // as the host.
    const auto colon = o.authority.rfind(':');
    o.host = lower(o.authority.substr(0, colon));
    if (colon != std::string::npos) {
        const std::string digits = o.authority.substr(colon + 1);
        // At most five digits keeps stoi in range, and the check below refuses 0 and values such
        // as 70000.
        if (digits.empty() || digits.size() > 5 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        o.port = std::stoi(digits);
        if (o.port < 1 || o.port > 65535) return false;
    }
    return !o.host.empty();
}

// Origins this proxy serves: the loopback address and the localhost names,
// which resolve to it by definition.
bool isLocal(const std::string& host) {
    // Exact names or a subdomain of localhost: "a.localhost" passes, while "localhost.example" and
    // "xlocalhost" do not.
    return host == "127.0.0.1" || host == "localhost" || endsWith(host, ".localhost");
}

void plainAnswer(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content("<html><body>" + std::to_string(status) + " " + text + "</body></html>\n",
                    "text/html");
}

}  // namespace

// The state of one proxy: its server and listener thread, the counters, and the origin clients
// still waiting on an answer.
struct ForwardProxy::Impl {
    int wantedPort = 0;
    int port = 0;
    std::unique_ptr<httplib::Server> server;
    std::thread listener;

    // carried counts requests sent on to an origin, a 502 included, because the attempt was made.
    // refused counts the 400, 403 and 405 answers. A 503 while stopping counts in neither.
    std::atomic<std::size_t> carried{0};
    std::atomic<std::size_t> refused{0};
    mutable std::mutex mu;  // guards perOrigin and active
    // Keyed by the lowered authority, so the port is part of the key.
    std::map<std::string, std::size_t> perOrigin;
    // Pointers to clients that live on forward's stack; each is erased under mu before forward
    // returns, so stop() never reaches a client that is gone.
    std::set<httplib::Client*> active;  // stopped when the proxy stops
    bool stopping = false;

    void refuse(httplib::Response& res, int status, const std::string& text) {
        refused.fetch_add(1);
        plainAnswer(res, status, text);
    }

    void forward(const httplib::Request& req, httplib::Response& res) {
        Origin o;
        if (!parseAbsolute(req.target, o))
            return refuse(res, 400, "Bad Request: absolute http:// URL expected");
        if (!isLocal(o.host)) return refuse(res, 403, "Forbidden: origins on this machine only");

        httplib::Headers headers;
        // The client's Host header is kept as sent; Host is taken from the URL only when the
        // request has none.
        for (const auto& [name, value] : req.headers)
            if (!hopByHop(name)) headers.emplace(name, value);
        if (!req.has_header("Host")) headers.emplace("Host", o.authority);

        httplib::Client client("127.0.0.1", o.port);
        client.set_connection_timeout(10, 0);
        client.set_read_timeout(120, 0);
        // Without decompression, compressed bodies go back as they came, with their
        // Content-Encoding; without keep-alive, each carried request has a connection of its own.
        client.set_decompress(false);
        client.set_keep_alive(false);
        {
            // Checking stopping and registering the client under the same lock as stop() means
            // each client is either stopped by stop() or never sends its request.
            std::lock_guard lock(mu);
            if (stopping) return plainAnswer(res, 503, "Service Unavailable: stopping");
            ++perOrigin[lower(o.authority)];
            active.insert(&client);
        }
        carried.fetch_add(1);
        // HEAD is carried as HEAD; every other request that reaches here is sent as GET.
        httplib::Result r = req.method == "HEAD" ? client.Head(o.target.c_str(), headers)
                                                 : client.Get(o.target.c_str(), headers);
        {
            std::lock_guard lock(mu);
            active.erase(&client);
        }
        // A transport failure (connection refused, timeout or a stop) becomes 502, with the
        // library's name for the error.
        if (!r) return plainAnswer(res, 502, "Bad Gateway: " + httplib::to_string(r.error()));
        res.status = r->status;
        std::string contentType;
        for (const auto& [name, value] : r->headers) {
            if (hopByHop(name)) continue;
            // Content-Type is held back and passed to set_content, which sets that header itself.
            if (lower(name) == "content-type")
                contentType = value;
            else
                res.headers.emplace(name, value);
        }
        res.set_content(r->body, contentType);
        // set_content adds a Content-Type even when it is empty; erasing it leaves an origin
        // answer that had none just as it came.
        if (contentType.empty()) res.headers.erase("Content-Type");
    }

    bool start() {
        // Calling start again while the server is running does nothing.
        if (server && server->is_running()) return true;
        ignoreBrokenPipes();
        {
            std::lock_guard lock(mu);
            // Cleared so that a proxy stopped earlier can carry requests again.
            stopping = false;
        }
        server = std::make_unique<httplib::Server>();
        // A fixed pool of kWorkerThreads replaces the library's default task queue.
        server->new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
        server->set_tcp_nodelay(true);
        server->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            forward(req, res);
        });
        // Methods the library does not know (CONNECT) arrive here as 400.
        server->set_error_handler([this](const httplib::Request& req, httplib::Response& res) {
            // Every other malformed request keeps the library's own 400 answer and is not counted.
            if (req.method == "CONNECT") refuse(res, 405, "Method Not Allowed: no CONNECT");
        });
        // On failure serveOnLoopback resets server, so a later stop() returns at once.
        return serveOnLoopback(server, wantedPort, kListenBacklog, listener, port);
    }

    void stop() {
        if (!server) return;
        {
            // Requests waiting on an origin end now, not at their timeout.
            std::lock_guard lock(mu);
            // Clients are stopped first so that workers waiting on an origin return.
            // server->stop() then ends the listener thread, which is joined before the server it
            // uses is destroyed.
            stopping = true;
            for (httplib::Client* c : active) c->stop();
        }
        server->stop();
        if (listener.joinable()) listener.join();
        server.reset();
    }
};

// Port 0 asks for any free port; port() gives the one bound once start() has succeeded.
ForwardProxy::ForwardProxy(int port) : impl_(std::make_unique<Impl>()) { impl_->wantedPort = port; }

// Stopping here joins the listener thread before the Impl and its server are destroyed.
ForwardProxy::~ForwardProxy() { stop(); }

bool ForwardProxy::start() { return impl_->start(); }

void ForwardProxy::stop() { impl_->stop(); }

int ForwardProxy::port() const { return impl_->port; }

// Before a successful start the port is 0, so the URL names port 0.
std::string ForwardProxy::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::size_t ForwardProxy::carriedCount() const { return impl_->carried.load(); }

std::size_t ForwardProxy::carriedCount(const std::string& origin) const {
    std::lock_guard lock(impl_->mu);
    // The origin is lowered like the stored key: "ABC.localhost:8081" finds "abc.localhost:8081",
    // but the port must be written as it was in the request.
    const auto it = impl_->perOrigin.find(lower(origin));
    return it == impl_->perOrigin.end() ? 0 : it->second;
}

std::size_t ForwardProxy::refusedCount() const { return impl_->refused.load(); }

// The three counters are cleared one after another, not together; a request in flight may still be
// counted after the reset.
void ForwardProxy::resetCounts() {
    impl_->carried.store(0);
    impl_->refused.store(0);
    std::lock_guard lock(impl_->mu);
    impl_->perOrigin.clear();
}

}  // namespace collector::marketsim
