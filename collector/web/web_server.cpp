/*
 * Runs the team's web page over cpp-httplib, plain or TLS. start() builds the server, its thread
 * pool, sessions, sign-in limiter and TeamFeed, registers routes, binds, and listens on its own
 * thread; stop() ends the feed's waits before the server, and the destructor stops and joins.
 * Requests flow through the routes: sign-in and sign-out set or clear the session cookie, the page
 * and its data need a signed-in session (rechecked against the user store every minute), static
 * assets are open to anyone, a server-sent event stream pushes progress and lead changes, and
 * downloads write the filtered list to a temporary file and send it back.
 */
#include "web/web_server.h"

#include <httplib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <semaphore>
#include <sstream>

#include "export/csv_export.h"
#include "export/lead_columns.h"
#include "export/workbook_export.h"
#include "store/store.h"
#include "store/web_users.h"
#include "web/embedded_assets.h"
#include "web/page_json.h"
#include "web/password_hash.h"
#include "web/sessions.h"
#include "web/sign_in_limiter.h"
#include "web/team_feed.h"
#include "web/web_text.h"

namespace collector::web {
namespace {

// Name of the cookie carrying the session token; set, read and cleared only under this name.
constexpr const char* kCookie = "cw_session";
// The page's texts (UTF-8).
constexpr const char* kWrongPassword = "用户名或密码不正确";
constexpr const char* kTooManyTries = "尝试次数过多，请稍后再试";
constexpr const char* kCannotCheck = "暂时无法登录，请稍后再试";
constexpr const char* kSignedOut = "已退出";

// How often a session's user is looked up again in the user store, so a removed user is caught.
constexpr std::chrono::seconds kUserCheckEvery{60};
// A live page hears something this often: a page gone is noticed by then.
constexpr std::chrono::seconds kStillHereEvery{5};
// Threads never given to live pages (sign-in, the list, downloads).
constexpr int kThreadsKept = 16;

// At most this many password checks at once: each takes 64 MiB for a moment.
std::counting_semaphore<2> passwordChecks(2);

// Wall-clock milliseconds since 1970 (UTC), the same unit the list's times use.
std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Scans the Cookie header's ';'-separated parts, skipping leading spaces, and returns the value of
// the first part that is exactly `name` followed by '='; "cw_session_old=x" does not match
// "cw_session". Returns empty when absent, and "cw_session=" also yields empty, so both read as no
// session.
std::string cookieValue(const httplib::Request& req, const std::string& name) {
    const std::string header = req.get_header_value("Cookie");
    std::size_t p = 0;
    while (p < header.size()) {
        std::size_t end = header.find(';', p);
        if (end == std::string::npos) end = header.size();
        std::string_view part(header.data() + p, end - p);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=')
            return std::string(part.substr(name.size() + 1));
        p = end + 1;
    }
    return {};
}

bool loopbackPeer(const std::string& address) {
    return address == "::1" || address.rfind("127.", 0) == 0 || address == "::ffff:127.0.0.1";
}

// Any other name is served as HTML.
std::string contentType(std::string_view name) {
    if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
    if (name.ends_with(".css")) return "text/css; charset=utf-8";
    if (name.ends_with(".svg")) return "image/svg+xml";
    return "text/html; charset=utf-8";
}

// Without the login asset the page is just the escaped message. Only the first "{{message}}" (11
// bytes) is replaced.
std::string loginPage(const std::string& message) {
    const EmbeddedAsset* a = findAsset("login.html");
    std::string page(a ? a->body : std::string_view("{{message}}"));
    const std::size_t p = page.find("{{message}}");
    if (p != std::string::npos) page.replace(p, 11, htmlEscape(message));
    return page;
}

void sendJson(httplib::Response& res, const std::string& json) {
    res.set_content(json, "application/json; charset=utf-8");
}

// A file name for Content-Disposition: an ASCII fallback and the UTF-8 name.
std::string attachment(const std::string& asciiName, const std::string& utf8Name) {
    // Percent-encodes every byte of the UTF-8 name except ASCII letters, digits, '.', '-' and '_',
    // two uppercase hex digits per byte: a space becomes "%20", "list.csv" stays as is.
    std::string encoded;
    static const char* hex = "0123456789ABCDEF";
    for (const unsigned char c : utf8Name) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
            c == '-' || c == '_') {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += hex[c >> 4];
            encoded += hex[c & 15];
        }
    }
    return "attachment; filename=\"" + asciiName + "\"; filename*=UTF-8''" + encoded;
}

}  // namespace

// Only keeps references to the stores; nothing listens until start().
WebServer::WebServer(Store& store, Store& listStore, WebUserStore& users, WebOptions options)
    : store_(store), listStore_(listStore), users_(users), options_(std::move(options)) {}

WebServer::~WebServer() {
    stop();
    wait();
}

// TLS only when both the certificate and the key file are given; one alone means plain HTTP.
bool WebServer::https() const {
    return !options_.certificateFile.empty() && !options_.keyFile.empty();
}

// Brackets an IPv6 host, as URLs require; port_ is the bound port, known only after start().
std::string WebServer::address() const {
    std::string host = options_.host;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return std::string(https() ? "https" : "http") + "://" + host + ":" + std::to_string(port_) + "/";
}

// The order matters: the task queue, sessions, limiter and feed must exist before routes()
// captures them, and routes before binding. On a failure after the server is made, those objects
// stay in place and false comes back with `why`.
bool WebServer::start(std::string& why) {
    if (https()) {
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
        auto s = std::make_unique<httplib::SSLServer>(options_.certificateFile.c_str(), options_.keyFile.c_str());
        if (!s->is_valid()) {
            why = "the certificate " + options_.certificateFile + " or its key " + options_.keyFile +
                  " could not be used (missing, unreadable, or not a pair)";
            return false;
        }
        server_ = std::move(s);
#else
        why = "this build of collector-web has no TLS: serve it on 127.0.0.1 behind a reverse proxy";
        return false;
#endif
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    const int threads = options_.threads;
    // Every request, live event streams included, runs on one of `threads` pool threads.
    server_->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
    sessions_ = std::make_unique<Sessions>(options_.idle);
    limiter_ = std::make_unique<SignInLimiter>();
    feed_ = std::make_unique<TeamFeed>(store_, listStore_);
    routes();
    // Port 0 asks the system for any free port, which port_ then records.
    if (options_.port == 0) {
        port_ = server_->bind_to_any_port(options_.host);
        if (port_ <= 0) {
            why = "could not listen on " + options_.host;
            return false;
        }
    } else {
        if (!server_->bind_to_port(options_.host, options_.port)) {
            why = "could not listen on " + options_.host + ":" + std::to_string(options_.port) +
                  " (in use, or not an address of this machine)";
            return false;
        }
        port_ = options_.port;
    }
    // listen_after_bind blocks until stop(), hence its own thread.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    return true;
}

void WebServer::stop() {
    // The feed first, so live streams waiting in waitChange return and free their threads before
    // the server is stopped.
    if (feed_) feed_->stop();  // ends the live pages' waits first
    if (server_) server_->stop();
}

void WebServer::wait() {
    if (thread_.joinable()) thread_.join();
}

void WebServer::routes() {
    httplib::Server& s = *server_;
    const bool secure = https();
    httplib::Headers headers = {
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
         "form-action 'self'; frame-ancestors 'none'; base-uri 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "same-origin"},  // "no-referrer" would make Origin "null" on our own forms
        {"Cache-Control", "no-store"},
    };
    // Only when this server serves TLS itself; behind a proxy the proxy would set it.
    if (secure) headers.emplace("Strict-Transport-Security", "max-age=31536000");
    // These headers go on every answer, error pages included.
    s.set_default_headers(std::move(headers));
    // Request bodies above 64 KiB are refused, which bounds sign-in form sizes.
    s.set_payload_max_length(64 * 1024);
    s.set_tcp_nodelay(true);  // a small answer goes out at once, not after the peer's delayed ACK
    s.set_read_timeout(10, 0);

    // X-Real-IP is believed only with behindProxy set and a loopback peer; otherwise the socket's
    // address is used, so a remote client cannot name its own address for the limiter.
    const auto clientAddress = [this](const httplib::Request& req) {
        if (options_.behindProxy && loopbackPeer(req.remote_addr) && req.has_header("X-Real-IP"))
            return req.get_header_value("X-Real-IP");
        return req.remote_addr;
    };
    // The signed-in user, or nothing.
    // A user removed meanwhile (--remove-user) is signed out at the next
    // check, at most a minute later.
    const auto signedIn = [this](const httplib::Request& req, bool touch = true) -> std::optional<std::string> {
        const std::string token = cookieValue(req, kCookie);
        if (token.empty()) return std::nullopt;
        std::optional<std::string> user = sessions_->user(token, touch);
        if (user && sessions_->checkDue(token, kUserCheckEvery)) {
            std::optional<std::string> hash;
            std::string why;
            if (users_.webUserHash(*user, hash, why) && !hash) {
                sessions_->endUser(*user);
                return std::nullopt;
            }
        }
        return user;
    };
    // Secure over HTTPS: this server's own, or a reverse proxy's that says so.
    const auto overHttps = [secure, this](const httplib::Request& req) {
        return secure || (options_.behindProxy && loopbackPeer(req.remote_addr) &&
                          req.get_header_value("X-Forwarded-Proto") == "https");
    };
    // With `clear`, Max-Age=0 makes the browser drop the cookie; Secure is added whenever the
    // request came over HTTPS, directly or through the proxy.
    const auto sessionCookie = [overHttps](const httplib::Request& req, const std::string& value, bool clear) {
        std::string c = std::string(kCookie) + "=" + value + "; Path=/; HttpOnly; SameSite=Strict";
        if (overHttps(req)) c += "; Secure";
        if (clear) c += "; Max-Age=0";
        return c;
    };
    // A form sent from another site (its Origin says so) is refused.
    const auto sameOrigin = [](const httplib::Request& req) {
        // A request without Origin passes; one with it must equal the Host header under http or
        // https.
        if (!req.has_header("Origin")) return true;
        const std::string origin = req.get_header_value("Origin");
        const std::string host = req.get_header_value("Host");
        return origin == "http://" + host || origin == "https://" + host;
    };

    s.Get("/login", [=, this](const httplib::Request& req, httplib::Response& res) {
        if (signedIn(req)) {
            res.set_redirect("/", 302);
            return;
        }
        // "/login?out=1", where logout redirects, shows the signed-out message.
        res.set_content(loginPage(req.has_param("out") ? kSignedOut : ""), "text/html; charset=utf-8");
    });

    s.Post("/login", [=, this](const httplib::Request& req, httplib::Response& res) {
        if (!sameOrigin(req)) {
            res.status = 403;
            return;
        }
        // A name longer than any user's counts as its first 65 bytes: the
        // limiter's table stays small whatever is sent.
        const std::string name = req.get_param_value("name").substr(0, 65);
        const std::string password = req.get_param_value("password");
        const std::string address = clientAddress(req);
        const auto refuse = [&](int status, const char* message) {
            res.status = status;
            res.set_content(loginPage(message), "text/html; charset=utf-8");
        };
        // The limiter is asked before any password work, so refused tries cost no hash.
        if (!limiter_->allowed(address, name)) return refuse(429, kTooManyTries);
        bool ok = false;
        {
            // Every path out of this block releases the permit: the 503 path and the normal path
            // each release once.
            passwordChecks.acquire();
            std::optional<std::string> hash;
            std::string why;
            // An invalid name skips the lookup entirely and goes to the decoy check like an
            // unknown user.
            const bool read = validUserName(name) && users_.webUserHash(name, hash, why);
            // A lookup error answers 503 and is not counted as a failed try.
            if (!why.empty()) {
                passwordChecks.release();
                std::fprintf(stderr, "collector-web: %s\n", why.c_str());
                return refuse(503, kCannotCheck);
            }
            if (read && hash) ok = passwordMatches(*hash, password);
            else passwordCheckDecoy(password);
            passwordChecks.release();
        }
        if (!ok) {
            limiter_->failed(address, name);
            return refuse(401, kWrongPassword);
        }
        limiter_->succeeded(name);
        // A new session token goes into the cookie; 303 makes the browser follow with a GET to the
        // page.
        res.set_header("Set-Cookie", sessionCookie(req, sessions_->begin(name), false));
        res.set_redirect("/", 303);
    });

    s.Post("/logout", [=, this](const httplib::Request& req, httplib::Response& res) {
        if (!sameOrigin(req)) {
            res.status = 403;
            return;
        }
        // Without a token only the cookie is cleared.
        const std::string token = cookieValue(req, kCookie);
        if (!token.empty()) sessions_->end(token);
        res.set_header("Set-Cookie", sessionCookie(req, "", true));
        res.set_redirect("/login?out=1", 303);
    });

    s.Get("/", [=](const httplib::Request& req, httplib::Response& res) {
        if (!signedIn(req)) {
            res.set_redirect("/login", 302);
            return;
        }
        const EmbeddedAsset* a = findAsset("index.html");
        // Assumes index.html is among the embedded assets; a null here is not checked.
        res.set_content(std::string(a->body), "text/html; charset=utf-8");
    });

    // The page's files hold no data: served to anybody (the sign-in page needs them).
    s.Get(R"(/static/([a-z0-9_-]+\.(js|css|svg)))", [](const httplib::Request& req, httplib::Response& res) {
        const std::string name = req.matches[1];
        const EmbeddedAsset* a = findAsset(name);
        if (!a) {
            res.status = 404;
            return;
        }
        res.set_content(std::string(a->body), contentType(name).c_str());
    });

    // The page's data: only to a signed-in user; 401 tells the script to sign in again.
    const auto api = [=](auto&& handler) {
        return [=](const httplib::Request& req, httplib::Response& res) {
            const auto user = signedIn(req);
            if (!user) {
                res.status = 401;
                sendJson(res, "{\"signedIn\":false}");
                return;
            }
            handler(req, res, *user);
        };
    };
    s.Get("/api/me", api([](const httplib::Request&, httplib::Response& res, const std::string& user) {
        sendJson(res, "{\"user\":" + jsonString(user) + "}");
    }));
    s.Get("/api/progress", api([this](const httplib::Request&, httplib::Response& res, const std::string&) {
        sendJson(res, *feed_->progress().json);
    }));
    s.Get("/api/list", api([this](const httplib::Request& req, httplib::Response& res, const std::string&) {
        const ListQuery q = listQueryFrom([&](const char* n) { return req.get_param_value(n); });
        // The list comes from the same TeamLeads snapshot as the leads, so company indexes match
        // on both sides.
        const std::shared_ptr<const TeamLeads> leads = feed_->leads();
        sendJson(res, listJson(leads->list(), q, leads.get()));
    }));
    s.Get("/api/leads", api([this](const httplib::Request&, httplib::Response& res, const std::string&) {
        sendJson(res, *feed_->leadsSummary().json);
    }));
    s.Get("/api/new", api([this](const httplib::Request&, httplib::Response& res, const std::string&) {
        sendJson(res, newJson(*feed_->list(), nowMs()));
    }));

    // 进度 and 跟进 as they change: an event "progress" with the figures and
    // "leads" with 跟进's whenever they change, a comment now and then to keep proxies from closing the stream,
    // and "signedout" when the session ends meanwhile.
    s.Get("/api/events", [=, this](const httplib::Request& req, httplib::Response& res) {
        // Touch is false so the stream alone does not count as activity on the session.
        if (!signedIn(req, false)) {
            res.status = 401;
            return;
        }
        // Each live page holds one of the server's threads: some are kept for
        // everything else. A page refused here polls until a stream is free.
        if (++liveStreams_ > std::max(1, options_.threads - kThreadsKept)) {
            --liveStreams_;
            res.status = 503;
            return;
        }
        const std::string token = cookieValue(req, kCookie);
        res.set_header("X-Accel-Buffering", "no");
        // Shared so the state persists across the provider's calls, since the provider lambda
        // captures by value.
        auto seen = std::make_shared<std::uint64_t>(0);
        auto seenLeads = std::make_shared<std::uint64_t>(0);
        auto first = std::make_shared<bool>(true);
        // Raw pointers captured rather than `this`; they live as long as the server, which stop()
        // ends before they go.
        TeamFeed* feed = feed_.get();
        Sessions* sessions = sessions_.get();
        std::atomic<int>* streams = &liveStreams_;
        res.set_chunked_content_provider(
            "text/event-stream",
            [=](std::size_t, httplib::DataSink& sink) {
            if (feed->stopping()) {
                sink.done();
                return true;
            }
            // The first call sends the current state at once; later calls wait up to
            // kStillHereEvery for a version change.
            const auto [p, leads] = *first ? std::make_pair(feed->progress(), feed->leadsSummary())
                                           : feed->waitChange(*seen, *seenLeads, kStillHereEvery);
            // Checked after every wait, so a session ended meanwhile is reported within one wait.
            if (!sessions->user(token, false)) {
                const std::string bye = "event: signedout\ndata: {}\n\n";
                sink.write(bye.data(), bye.size());
                sink.done();
                return true;
            }
            std::string chunk;
            // Versions only grow: a higher one means new figures; the first call sends both
            // regardless.
            if (p.version > *seen || *first) {
                *seen = p.version;
                chunk = "event: progress\ndata: " + *p.json + "\n\n";
            }
            if (leads.version > *seenLeads || *first) {
                *seenLeads = leads.version;
                chunk += "event: leads\ndata: " + *leads.json + "\n\n";
            }
            *first = false;
            // An SSE comment line, ignored by the page, sent when the wait timed out with nothing
            // new.
            if (chunk.empty()) chunk = ": still here\n\n";
            // A failed write returns false, which ends the stream.
            return sink.write(chunk.data(), chunk.size());
            },
            [streams](bool) { --*streams; });
    });

    // The list as shown (its filters and order), every page of it.
    s.Get("/download", [=, this](const httplib::Request& req, httplib::Response& res) {
        // Unlike the API, an unsigned download is redirected to sign-in, since it is opened as a
        // page.
        if (!signedIn(req)) {
            res.set_redirect("/login", 302);
            return;
        }
        const std::string format = req.get_param_value("format");
        if (format != "xlsx" && format != "csv") {
            res.status = 400;
            return;
        }
        const ListQuery q = listQueryFrom([&](const char* n) { return req.get_param_value(n); });
        const std::shared_ptr<const TeamLeads> leads = feed_->leads();
        const TeamList& list = leads->list();
        // `all` collects every passing row in the requested order, ignoring the page.
        const ListPage all = list.query(q, true, leads.get());
        // The rows shown with their lead columns (as --with-leads writes
        // them); 勿扰 and 已是客户 only where the filter shows them.
        std::vector<ContactRecord> rows;
        std::vector<Lead> shownLeads;
        rows.reserve(all.rows.size());
        for (const std::size_t i : all.rows) {
            rows.push_back(list.companies()[i].record);
            const Lead* l = leads->of(i);
            // Only leads someone changed (version above 0) go into the table; new leads and
            // companies without a login ID add none.
            if (l && l->version > 0) shownLeads.push_back(*l);
        }
        const LeadTable leadTable(shownLeads);
        namespace fs = std::filesystem;
        std::error_code ec;
        // The temp directory error is ignored; a failure then shows as a failed write below.
        const fs::path dir = fs::temp_directory_path(ec);
        // A random token in the name keeps concurrent downloads from sharing a file.
        const fs::path file = dir / ("collector-web-" + randomToken(12) + "." + format);
        const ExportResult written = format == "xlsx" ? writeTaskWorkbook(file.string(), rows, {}, {}, &leadTable)
                                                      : writeTaskCsv(file.string(), rows, {}, {}, &leadTable);
        std::string body;
        if (written.ok) {
            std::ifstream in(file, std::ios::binary);
            std::ostringstream data;
            data << in.rdbuf();
            body = data.str();
        }
        // The file is removed whether or not the write or read succeeded.
        fs::remove(file, ec);
        // An empty body is treated as a failure even when the writer reported success.
        if (!written.ok || body.empty()) {
            std::fprintf(stderr, "collector-web: a download could not be made: %s\n", written.error.c_str());
            res.status = 500;
            res.set_content("下载失败，请稍后再试", "text/plain; charset=utf-8");
            return;
        }
        // The ASCII name for older clients, the UTF-8 name through filename*.
        res.set_header("Content-Disposition", attachment("list." + format, "名单." + format));
        res.set_content(std::move(body), format == "xlsx"
                                             ? "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"
                                             : "text/csv; charset=utf-8");
    });

    // Fills in text only for a 404 that no handler gave a body; other errors are left as they are.
    s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty() && res.status == 404) res.set_content("找不到此页", "text/plain; charset=utf-8");
    });
}

}  // namespace collector::web
