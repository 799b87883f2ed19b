/*
 * Runs an HTTP server on loopback that imitates the marketplace's search, member card and contact
 * pages, plus an update feed and a file download, with faults that can be injected. Simulator
 * forwards to Impl, which keeps the options, the fault settings and the current update under mu,
 * and the request and reply counts in atomics and under countMu. Each marketplace request goes
 * through marketplace(): throttle, latency, a forced route status, then either a fault chosen from
 * the seed, URL and try number, or the page itself. setFaults restarts the tries and the throttle,
 * and stop wakes every waiting handler before the server shuts down.
 */
#include "marketsim.h"

#include <httplib.h>
#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>

#include "common/gbk_text.h"
#include "connection_control.h"
#include "fault_answers.h"
#include "file_download.h"
#include "loopback_listener.h"
#include "market_pages.h"
#include "page_text.h"

namespace collector::marketsim {
namespace {

using Clock = std::chrono::steady_clock;

// Enough workers that slow answers (latency, delays, silent connections,
// throttled downloads) never hold up the others.
constexpr std::size_t kWorkerThreads = 64;
constexpr int kListenBacklog = 256;

// What one try of a marketplace URL gets instead of its page; None means the page itself.
enum class Fault { None, Drop, Delay, Garbage, Oversize, Silent, Status429, Status500, Status503 };

// Mixed only reaches the fallback here, because failFirstFault draws Mixed before it ever calls
// this.
Fault faultOf(FailKind k) {
    switch (k) {
        case FailKind::Drop: return Fault::Drop;
        case FailKind::Status429: return Fault::Status429;
        case FailKind::Status500: return Fault::Status500;
        case FailKind::Status503: return Fault::Status503;
        case FailKind::Mixed: break;  // drawn per try
    }
    return Fault::Drop;
}

// ASCII only, so GBK bytes from 0x80 up stay as they are.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A host without its port: the fault draws must not change with the port a
// run happens to get.
std::string withoutPort(const std::string& host) {
    const auto colon = host.rfind(':');
    return colon == std::string::npos || host.find(']', colon) != std::string::npos ? host : host.substr(0, colon);
}

// "http://HOST/path?query" as the key the requests are counted under:
// the host in lower case and the request target.
std::string urlKey(const std::string& url) {
    std::string rest = url;
    // The scheme is removed whatever its case. A URL without one is read as host plus target.
    if (lower(rest.substr(0, 7)) == "http://") rest.erase(0, 7);
    const auto slash = rest.find_first_of("/?");
    const std::string host = rest.substr(0, slash);
    std::string target = slash == std::string::npos ? "/" : rest.substr(slash);
    if (target[0] == '?') target.insert(0, "/");
    return lower(host) + target;
}

// A filler block for oversized bodies, streamed again and again.
const std::string& fillerBlock() {
    static const std::string block = [] {
        std::string line = "<p>" + gbk::fromUtf8("阿里巴巴公司黄页，更多相关公司请见下一页。") + "</p>\n";
        std::string b;
        while (b.size() < (64u << 10)) b += line;
        return b;
    }();
    return block;
}

}  // namespace

struct Simulator::Impl {
    Options options;  // port, members, latency, seed; faults and update live below
    // Read on each search, so setGeneration changes the members found by later requests.
    std::atomic<int> generation{0};

    mutable std::mutex mu;  // guards faults, update and rng
    Faults faults;
    std::shared_ptr<const UpdateOptions> update;
    std::mt19937_64 rng;

    // Indexed by the numeric value of Route, and of Reply for replies, without locking. These are
    // counts across all hosts.
    std::array<std::atomic<std::size_t>, 8> counts{};
    std::array<std::atomic<std::size_t>, 8> replies{};
    Clock::time_point faultsSince = Clock::now();  // guarded by mu

    // Per URL (lower-case Host + target): its requests, and its tries since
    // the faults were last set.
    struct UrlCount {
        std::size_t requests = 0;
        std::size_t tries = 0;
    };
    mutable std::mutex countMu;  // guards urls and hosts
    std::unordered_map<std::string, UrlCount> urls;
    std::unordered_map<std::string, std::size_t> hosts;
    // Per lower-case Host (port included): the replies of each kind. It is guarded by countMu too.
    std::unordered_map<std::string, std::array<std::size_t, 8>> hostReplies;
    HostThrottle throttle;

    std::unique_ptr<httplib::Server> server;
    std::thread listener;
    int port = 0;
    std::atomic<bool> stopping{false};
    std::mutex waitMu;
    std::condition_variable waitCv;

    // Members are built in declaration order, so options has already been moved in when faults and
    // update read from it.
    explicit Impl(Options o)
        : options(std::move(o)),
          faults(options.faults),
          update(std::make_shared<const UpdateOptions>(std::move(options.update))),
          rng(options.seed) {
        // After the move, the shared pointer is the only place the update lives. setUpdate
        // replaces only that pointer.
        options.update = {};
        generation = options.generation;
    }

    std::shared_ptr<const UpdateOptions> currentUpdate() const {
        std::lock_guard lock(mu);
        // Handlers keep this snapshot for the whole answer, even when setUpdate swaps in another
        // one meanwhile.
        return update;
    }

    Faults currentFaults(Clock::time_point* since = nullptr) const {
        std::lock_guard lock(mu);
        if (since) *since = faultsSince;
        return faults;
    }

    double uniform() {
        std::lock_guard lock(mu);
        // The top 53 bits times 2^-53 give an even value in [0, 1). The largest draw gives 1 -
        // 2^-53, never 1.
        return static_cast<double>(rng() >> 11) * 0x1.0p-53;
    }
    static double uniform(pages::Rng& r) { return static_cast<double>(r.next() >> 11) * 0x1.0p-53; }

    void count(Route r) { counts[static_cast<std::size_t>(r)].fetch_add(1, std::memory_order_relaxed); }
    void count(Reply r) { replies[static_cast<std::size_t>(r)].fetch_add(1, std::memory_order_relaxed); }
    // Adds to the global count of the reply kind and to its per-host count.
    void count(const std::string& host, Reply r) {
        count(r);
        std::lock_guard lock(countMu);
        ++hostReplies[host][static_cast<std::size_t>(r)];
    }

    // Counts a request of a marketplace URL; gives its try number (from 0)
    // when it is a try, i.e. got past the throttle.
    std::size_t noteRequest(const std::string& host, const std::string& key, bool isTry) {
        std::lock_guard lock(countMu);
        // The host and the URL are counted even when the throttle turns the request away. Only
        // admitted requests move the try number on.
        ++hosts[host];
        UrlCount& u = urls[key];
        ++u.requests;
        // Post-increment: a URL's first try gets 0 and its second gets 1, so failFirst = 2 covers
        // tries 0 and 1.
        return isTry ? u.tries++ : 0;
    }

    void restartTries() {
        std::lock_guard lock(countMu);
        // Request counts stay as they are; only the try numbers start again from 0.
        for (auto& [key, u] : urls) u.tries = 0;
    }

    // The generator of one try of one URL: the same for the same seed, URL
    // and try number, whatever else happens at the same time.
    pages::Rng tryRng(const std::string& hostNoPort, const std::string& target, std::size_t tryIndex) const {
        // The Host is taken without its port, so the same seed gives the same faults whatever port
        // a run is given.
        return pages::Rng(pages::hashOf("fault", hostNoPort + target + "#" + std::to_string(tryIndex), options.seed));
    }

    // Sleeps until `t`, or less when the server stops (then false).
    bool waitUntil(Clock::time_point t) {
        std::unique_lock lock(waitMu);
        // The predicate is checked under waitMu, and wait_until returns it. A stop gives true,
        // which becomes false here; reaching t without a stop gives true.
        return !waitCv.wait_until(lock, t, [this] { return stopping.load(); });
    }
    // Zero or negative ms does not sleep; it only reports whether the server is still running.
    bool waitFor(int ms) { return ms <= 0 ? !stopping.load() : waitUntil(Clock::now() + std::chrono::milliseconds(ms)); }

    static Fault drawFault(const Faults& f, double u) {
        double edge = f.drop;
        if (u < edge) return Fault::Drop;
        // Each probability widens a cumulative edge, checked in this order. With drop 0.1 and
        // delay 0.2, u = 0.05 gives Drop, 0.25 gives Delay and 0.5 gives None. Once the sum
        // reaches 1, later kinds can no longer be drawn.
        if (u < (edge += f.delay)) return Fault::Delay;
        if (u < (edge += f.garbage)) return Fault::Garbage;
        if (u < (edge += f.oversize)) return Fault::Oversize;
        if (u < (edge += f.silent)) return Fault::Silent;
        if (u < (edge += f.status429)) return Fault::Status429;
        if (u < (edge += f.status500)) return Fault::Status500;
        if (u < (edge += f.status503)) return Fault::Status503;
        return Fault::None;
    }

    // A failed try of FailFirst: its kind, or one drawn for Mixed.
    static Fault failFirstFault(FailKind k, double u) {
        if (k != FailKind::Mixed) return faultOf(k);
        // Mixed splits into bands: 10% 429, then 30% each of Drop, 500 and 503.
        if (u < 0.1) return Fault::Status429;
        if (u < 0.4) return Fault::Drop;
        if (u < 0.7) return Fault::Status500;
        return Fault::Status503;
    }

    static int routeStatus(Route route, const Faults& f) {
        switch (route) {
            case Route::Search: return f.searchStatus;
            case Route::Card: return f.cardStatus;
            case Route::Contact: return f.contactStatus;
            // Zero means no forced status. Only a positive value answers every request of that
            // route with the error page.
            default: return 0;
        }
    }

    static std::string garbage(pages::Rng& r) {
        // Between 256 and 8447 random bytes.
        const std::size_t n = 256 + r.below(8192);
        std::string bytes(n, '\0');
        for (char& c : bytes) c = static_cast<char>(r.next() & 0xFF);
        bytes[r.below(n)] = '\0';  // a zero byte always, wherever the rest falls
        return bytes;
    }

    // Ends the connection with no answer. When its socket cannot be found,
    // the answer is cut short after its headers instead.
    void drop(const httplib::Request& req, httplib::Response& res) {
        const int fd = connectionSocket(req.remote_port, req.local_port);
        if (fd >= 0) {
            cutConnection(fd);
            res.set_content("", "text/plain");
            return;
        }
        // Declares 1024 bytes and then writes none, so httplib gives up on the answer once the
        // headers are out.
        res.set_content_provider(1024, "text/html", [](std::size_t, std::size_t, httplib::DataSink&) {
            return false;
        });
    }

    void silence(const httplib::Request& req, httplib::Response& res) {
        const int fd = connectionSocket(req.remote_port, req.local_port);
        // Polls every 50 ms until the client goes away or the server stops, and only then drops
        // the connection.
        while (!stopping.load() && clientStillThere(fd, 50)) {
        }
        drop(req, res);
    }

    void oversize(httplib::Response& res, std::size_t bytes) {
        // The declared length is the requested size plus 64 KiB.
        res.set_content_provider(bytes + (64u << 10), "text/html; charset=GBK",
                                 [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     // Returning false when the server stops aborts the body, so
                                     // stop need not wait for the stream to finish.
                                     if (stopping.load()) return false;
                                     const std::string& block = fillerBlock();
                                     // The offset is taken modulo the block, so any length is
                                     // served from the one 64 KiB block. Each call writes no
                                     // further than the block's end, and the sink asks again for
                                     // the rest.
                                     const std::size_t at = offset % block.size();
                                     const std::size_t n = std::min(length, block.size() - at);
                                     return sink.write(block.data() + at, n);
                                 });
    }

    // A marketplace answer: the throttle, latency, then a fault or the page.
    // The throttle looks at the time a request arrives; a try's fault is
    // FailFirst's for the first tries of a URL, else drawn.
    template <class Page>
    void marketplace(Route route, const httplib::Request& req, httplib::Response& res, Page page) {
        count(route);
        const std::string host = lower(req.get_header_value("Host"));
        Clock::time_point since;
        const Faults f = currentFaults(&since);
        // The throttle is asked at arrival, before the latency wait, so the arrival time of a
        // request decides whether it is admitted.
        const bool admitted = f.throttle <= 0 || throttle.admit(host, f.throttle, Clock::now());
        const std::size_t tryIndex = noteRequest(host, host + req.target, admitted);
        // When the server stops during the latency wait, the handler returns with nothing counted
        // as a reply.
        if (!waitFor(options.latencyMs)) return;
        if (!admitted) {
            count(host, Reply::Throttled);
            // A throttled request is not a try: noteRequest did not move its try number on.
            tooManyRequests(res, "1");
            return;
        }
        if (const int status = routeStatus(route, f); status > 0) {
            count(host, Reply::Refused);
            errorPage(res, status);
            return;
        }
        pages::Rng r = tryRng(withoutPort(host), req.target, tryIndex);
        // Busy for busySeconds after start or the last setFaults: every try then gets 503, and a
        // Retry-After whatever retryAfterOn503 says.
        const bool busy = f.busySeconds > 0 &&
                          Clock::now() - since < std::chrono::duration<double>(f.busySeconds);
        // A negative failFirst counts as 0. With failFirst = 2, tries 0 and 1 fail with failKind
        // and try 2 draws from the probabilities.
        const Fault fault = busy ? Fault::Status503
                            : tryIndex < static_cast<std::size_t>(std::max(f.failFirst, 0))
                                ? failFirstFault(f.failKind, uniform(r))
                                : drawFault(f, uniform(r));
        // Evaluated when the reply is written, so a date-form Retry-After follows the current
        // time.
        auto retryAfter = [&f] {
            return retryAfterValue(f.retryAfterSeconds, f.retryAfterDate, std::chrono::system_clock::now());
        };
        switch (fault) {
            case Fault::None:
                count(host, Reply::Ok);
                page(res);
                break;
            case Fault::Drop:
                count(host, Reply::Dropped);
                drop(req, res);
                break;
            case Fault::Delay:
                // If the server stops during the delay, nothing is counted and no page is set.
                if (waitFor(f.delayMs)) {
                    count(host, Reply::Ok);
                    page(res);
                }
                break;
            case Fault::Garbage:
                count(host, Reply::Other);
                res.set_content(garbage(r), "text/html; charset=GBK");
                break;
            case Fault::Oversize:
                count(host, Reply::Other);
                oversize(res, f.oversizeBytes);
                break;
            case Fault::Silent:
                count(host, Reply::Dropped);
                silence(req, res);
                break;
            case Fault::Status429:
                count(host, Reply::Status429);
                tooManyRequests(res, retryAfter());
                break;
            case Fault::Status500:
                count(host, Reply::Status500);
                internalError(res);
                break;
            case Fault::Status503:
                count(host, Reply::Status503);
                serviceBusy(res, f.retryAfterOn503 || busy ? retryAfter() : std::string());
                break;
        }
    }

    // Always the IPv4 loopback address, with the port the listener was given.
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(port); }

    std::string descriptor(const UpdateOptions& u) const {
        const std::string base = "http://" + hostPort();
        // The fields are joined by '|', each one ending in it, with the labels converted to GBK.
        // The download and manual page addresses point back at this server.
        return gbk::fromUtf8("版本:") + u.version + "|" + gbk::fromUtf8("更新地址:") + base + u.downloadPath +
               "|" + gbk::fromUtf8("版本说明:") + pages::releaseNotes() + "|" + gbk::fromUtf8("手动下载:") +
               base + "/download.html|";
    }

    void routes(httplib::Server& s) {
        // Routes are matched in the order they are registered, so these come before the ".*"
        // catch-all.
        s.Get(R"(/company/company_search\.htm)", [this](const httplib::Request& req, httplib::Response& res) {
            marketplace(Route::Search, req, res, [&](httplib::Response& r) {
                // The keyword is taken percent-decoded, as the bytes the client sent, such as GBK.
                const std::string keyword = pages::percentDecode(pages::queryValue(req.target, "keywords"));
                r.set_content(pages::searchPage(keyword, options.seed, options.members, generation.load()),
                              "text/html; charset=GBK");
            });
        });
        s.Get(R"(/member/ajax/memberCardJson\.htm)", [this](const httplib::Request& req, httplib::Response& res) {
            marketplace(Route::Card, req, res, [&](httplib::Response& r) {
                const std::string id = pages::percentDecode(pages::queryValue(req.target, "loginId"));
                r.set_content(pages::cardText(id, options.seed), "text/javascript; charset=GBK");
            });
        });
        s.Get(R"(/athena/contact/([^/]+)\.html)", [this](const httplib::Request& req, httplib::Response& res) {
            marketplace(Route::Contact, req, res, [&](httplib::Response& r) {
                // Each member's page lives on its own subdomain: the first
                // label of the Host must be the page's login ID.
                const std::string id = req.matches[1];
                const std::string host = req.get_header_value("Host");
                const std::string label = host.substr(0, host.find('.'));
                // "abc.localhost:1234" with id "ABC" matches, since the case is ignored. A Host
                // without a dot gets 404. The reply is already counted as Ok by then, because
                // marketplace counts before calling the page.
                if (host.find('.') == std::string::npos || lower(label) != lower(id)) {
                    r.status = 404;
                    r.set_content("<html><body>404 Not Found</body></html>", "text/html");
                    return;
                }
                r.set_content(pages::contactPage(id, options.seed), "text/html; charset=GBK");
            });
        });
        // The notice and the descriptor get the latency but none of the faults or the throttle.
        s.Get("/123.txt", [this](const httplib::Request&, httplib::Response& res) {
            count(Route::Notice);
            if (!waitFor(options.latencyMs)) return;
            const auto u = currentUpdate();
            res.set_content(u->notice, "text/plain; charset=GBK");
        });
        s.Get("/up.txt", [this](const httplib::Request&, httplib::Response& res) {
            count(Route::Descriptor);
            if (!waitFor(options.latencyMs)) return;
            const auto u = currentUpdate();
            // An empty version means no update is offered.
            if (u->version.empty()) {
                res.status = 404;
                res.set_content("404 Not Found", "text/plain");
                return;
            }
            res.set_content(descriptor(*u), "text/plain; charset=GBK");
        });
        // The download's address can change with setUpdate, so it is matched here.
        s.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            const auto u = currentUpdate();
            Route route = Route::Other;
            // The paths are compared against the snapshot taken for this request, so a setUpdate
            // while the request is handled does not split it between two updates.
            if (req.path == u->downloadPath) route = Route::Download;
            else if (req.path == u->downloadPath + ".sig") route = Route::Signature;
            count(route);
            if (!waitFor(options.latencyMs)) return;
            if (route == Route::Download && !u->file.empty()) {
                // With dropMidFile 0.25, about one download in four is cut. The draw uses the
                // shared rng, so its sequence depends on the order requests arrive.
                const bool cut = u->dropMidFile > 0 && uniform() < u->dropMidFile;
                // serveFile gets waitUntil, so its timed waits end as soon as the server stops.
                serveFile(req, res, u, cut, [this](Clock::time_point t) { return waitUntil(t); });
            } else if (route == Route::Signature && !u->signature.empty()) {
                res.set_content(u->signature, "text/plain");
            } else if (route == Route::Other && req.path == "/download.html") {
                res.set_content(pages::manualDownloadPage(), "text/html; charset=GBK");
            } else {
                res.status = 404;
                res.set_content("404 Not Found", "text/plain");
            }
        });
    }

    bool start() {
        // A running server is left as it is, and its port is kept.
        if (server && server->is_running()) return true;
        ignoreBrokenPipes();
        // Cleared before the handlers run, so their waits are not cut short by an earlier stop.
        stopping = false;
        {
            std::lock_guard lock(mu);
            // The busy window starts again from each start.
            faultsSince = Clock::now();
        }
        server = std::make_unique<httplib::Server>();
        // Handlers that sleep hold their worker, so slow answers take threads from this pool.
        server->new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
        server->set_tcp_nodelay(true);
        server->set_keep_alive_max_count(1000);
        routes(*server);

        return serveOnLoopback(server, options.port, kListenBacklog, listener, port);
    }

    void stop() {
        if (!server) return;
        {
            std::lock_guard lock(waitMu);
            // Set under waitMu, so a handler between checking the predicate and sleeping cannot
            // miss the notify below.
            stopping = true;
        }
        waitCv.notify_all();
        // Waiting handlers are woken first, so the server's stop does not sit behind their sleeps.
        server->stop();
        if (listener.joinable()) listener.join();
        server.reset();
    }
};

std::string defaultNotice() { return pages::defaultNotice(); }

Simulator::Simulator(Options o) : impl_(std::make_unique<Impl>(std::move(o))) {}

// Stops the server before Impl is destroyed, so no handler outlives the state it uses.
Simulator::~Simulator() { stop(); }

bool Simulator::start() { return impl_->start(); }

void Simulator::stop() { impl_->stop(); }

int Simulator::port() const { return impl_->port; }

collector::Settings Simulator::settings() const {
    collector::Settings s = collector::settingsFromEnvironment();
    const std::string hostPort = "127.0.0.1:" + std::to_string(impl_->port);
    s.searchHost = hostPort;
    s.cardHost = hostPort;
    s.updateHost = hostPort;
    // The member domain uses a name, not an address, so a member's login ID can be put in front of
    // it as a label; the contact route checks that label.
    s.memberDomain = "localhost:" + std::to_string(impl_->port);
    return s;
}

void Simulator::setGeneration(int generation) { impl_->generation = generation; }

int Simulator::generation() const { return impl_->generation.load(); }

// These build the same text the server sends, from the same seed and generation, without going
// through HTTP.
std::vector<std::string> Simulator::memberIds(const std::string& keywordGbk) const {
    return pages::memberIds(keywordGbk, impl_->options.seed, impl_->options.members,
                            impl_->generation.load());
}

std::string Simulator::searchPage(const std::string& keywordGbk) const {
    return pages::searchPage(keywordGbk, impl_->options.seed, impl_->options.members,
                             impl_->generation.load());
}

std::string Simulator::cardText(const std::string& loginId) const {
    return pages::cardText(loginId, impl_->options.seed);
}

std::string Simulator::contactPage(const std::string& loginId) const {
    return pages::contactPage(loginId, impl_->options.seed);
}

collector::ContactRecord Simulator::expectedRecord(const std::string& loginId) const {
    return pages::expectedRecord(loginId, impl_->options.seed);
}

std::size_t Simulator::requestCount(Route r) const {
    return impl_->counts[static_cast<std::size_t>(r)].load();
}

std::size_t Simulator::totalRequestCount() const {
    std::size_t n = 0;
    for (const auto& c : impl_->counts) n += c.load();
    return n;
}

std::size_t Simulator::replyCount(Reply r) const {
    return impl_->replies[static_cast<std::size_t>(r)].load();
}

std::size_t Simulator::hostRequestCount(const std::string& host) const {
    std::lock_guard lock(impl_->countMu);
    // Lowered to match the stored key, which is the Host header with its port.
    const auto it = impl_->hosts.find(lower(host));
    return it == impl_->hosts.end() ? 0 : it->second;
}

std::size_t Simulator::hostReplyCount(const std::string& host, Reply r) const {
    std::lock_guard lock(impl_->countMu);
    const auto it = impl_->hostReplies.find(lower(host));
    return it == impl_->hostReplies.end() ? 0 : it->second[static_cast<std::size_t>(r)];
}

std::size_t Simulator::urlRequestCount(const std::string& url) const {
    std::lock_guard lock(impl_->countMu);
    // urlKey brings the URL to the key noteRequest stored, so the case of the scheme and host does
    // not matter.
    const auto it = impl_->urls.find(urlKey(url));
    return it == impl_->urls.end() ? 0 : it->second.requests;
}

void Simulator::resetCounts() {
    for (auto& c : impl_->counts) c.store(0);
    for (auto& c : impl_->replies) c.store(0);
    std::lock_guard lock(impl_->countMu);
    // URL entries stay, with their try numbers, so a reset does not restart the fault sequence.
    // Hosts and per-host replies are emptied.
    for (auto& [key, u] : impl_->urls) u.requests = 0;
    impl_->hosts.clear();
    impl_->hostReplies.clear();
}

void Simulator::setFaults(const Faults& f) {
    {
        std::lock_guard lock(impl_->mu);
        impl_->faults = f;
        // Restarts the busy window.
        impl_->faultsSince = Clock::now();
    }
    // The try numbers start again, so failFirst fails the first tries of each URL under the new
    // faults.
    impl_->restartTries();
    impl_->throttle.reset();
}

// Copies, then hands the copy to the moving overload.
void Simulator::setUpdate(const UpdateOptions& u) { setUpdate(UpdateOptions(u)); }

void Simulator::setUpdate(UpdateOptions&& u) {
    // Built outside the lock, and only the pointer is swapped under mu. Requests already running
    // keep the old snapshot.
    auto next = std::make_shared<const UpdateOptions>(std::move(u));
    std::lock_guard lock(impl_->mu);
    impl_->update = std::move(next);
}

}  // namespace collector::marketsim
