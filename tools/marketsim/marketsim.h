#pragma once
// The marketplace and update-server simulator: a real HTTP server on
// 127.0.0.1 that answers the company search, the member cards, the members'
// contact pages and the update server's files, with faults on demand. Tests,
// benchmarks and the demo run it in-process or as the program `marketsim`.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/contact_record.h"
#include "common/non_copyable.h"
#include "common/settings.h"

namespace collector::marketsim {

enum class Route { Search, Card, Contact, Notice, Descriptor, Download, Signature, Other };

// How a marketplace request was answered.
enum class Reply {
    Ok,         // the page, as a server without faults gives it (a 404 of the contact route included)
    Status429,  // 429 of the status429 fault or of FailFirst
    Throttled,  // 429 of the throttle
    Status500,
    Status503,
    Dropped,    // no answer: dropped, or silent until the client left
    Other,      // random bytes or an oversized body
    Refused,    // the error status a route was set to answer with (searchStatus, ...)
};

// How a failed try of FailFirst ends. Mixed draws it for each try: about
// one in ten a 429 with Retry-After, the rest drops, 500s and 503s (with or
// without Retry-After as retryAfterOn503 says) in equal shares.
enum class FailKind { Drop, Status429, Status500, Status503, Mixed };

// Faults of the marketplace routes (search, card, contact).
//
// Each rate is a chance in [0,1] per request, drawn from the seed, the URL
// (Host header without its port, path and query) and how many times that URL
// was tried before: the same seed and the same requests give the same
// faults, whatever order concurrent requests arrive in. At most one fault
// hits a request; the rates are taken in the order drop, delay, garbage,
// oversize, silent, status429, status500, status503 and should add up to 1
// at most (a sum over 1 shortens the later ones).
struct Faults {
    double drop = 0;       // close the connection without an answer
    double delay = 0;      // answer only after delayMs
    double garbage = 0;    // a body of random bytes, zero bytes included
    double oversize = 0;   // a body larger than oversizeBytes, streamed
    double silent = 0;     // accept and never answer (until the client gives up or the server stops)
    int delayMs = 3000;
    std::size_t oversizeBytes = 40u << 20;

    double status429 = 0;  // 429 Too Many Requests with Retry-After
    double status500 = 0;  // 500 Internal Server Error
    double status503 = 0;  // 503 Service Unavailable: a short "busy" page, Retry-After unless retryAfterOn503 is off
    int retryAfterSeconds = 1;    // Retry-After of the 429 and 503 faults
    bool retryAfterOn503 = true;
    bool retryAfterDate = false;  // Retry-After as an HTTP date (IMF-fixdate) that many seconds ahead

    // The first failFirst tries of each URL fail as failKind; the rates
    // above apply to the tries after them. A try is a request that got past
    // the throttle.
    int failFirst = 0;
    FailKind failKind = FailKind::Status503;

    // A host that is busy for a while: every try during the first busySeconds
    // after the faults were set (or the server started) gets 503 with
    // Retry-After (retryAfterSeconds), then the rest applies.
    double busySeconds = 0;

    // Routes that answer every request with this error status (a short error
    // page, no Retry-After) before any other fault; 0 = the page. A card host
    // that refuses everything (403), members without a contact page (404, 410).
    int searchStatus = 0;
    int cardStatus = 0;
    int contactStatus = 0;

    // Requests per second per Host header value, a token bucket holding up
    // to max(throttle, 1) requests that starts full; a request finding it
    // empty gets 429 with "Retry-After: 1". 0 = no limit.
    double throttle = 0;
};

// The built-in body of /123.txt: a short GBK text telling a user how to use
// the program.
std::string defaultNotice();

struct UpdateOptions {
    std::string notice = defaultNotice();  // GBK body of /123.txt, served as it is
    std::string version = "v0.1";  // announced in /up.txt; empty = /up.txt answers 404
    std::string downloadPath = "/download/collector-new";  // named in /up.txt, on this server
    std::string file;              // bytes served at downloadPath (empty = 404)
    std::string signature;         // body of downloadPath + ".sig" (empty = 404)
    bool rangeSupport = true;      // Range requests get 206 + Content-Range; else 200, whole file
    bool contentLength = true;     // false = no Content-Length header (chunked)
    std::size_t bytesPerSecondPerConnection = 0;  // 0 = unlimited
    double dropMidFile = 0;        // rate: a download answer is cut off after about half its bytes
    bool wrongLength = false;      // announce a Content-Length larger than what is sent
};

struct Options {
    int port = 0;          // 0 = any free port
    int members = 20;      // IDs on each result page (0 = a page without any "companyId=")
    int latencyMs = 0;     // wait before every answer
    std::uint32_t seed = 1;  // the pages and the faults
    // How far the result pages have changed since the first (see
    // pages::memberIds): each generation drops a few members and adds new ones.
    int generation = 0;
    Faults faults;
    UpdateOptions update;
};

class Simulator : NonCopyable {
public:
    explicit Simulator(Options = {});
    ~Simulator();  // stops

    bool start();  // listening when it returns true
    void stop();
    int port() const;

    // settingsFromEnvironment() with the search, card and update hosts at
    // "127.0.0.1:PORT" and the member-site domain "localhost:PORT".
    collector::Settings settings() const;

    // The result pages' generation, from the next request on (thread-safe).
    void setGeneration(int generation);
    int generation() const;

    // The page texts of the current generation, as served without faults.
    // All are GBK.
    std::vector<std::string> memberIds(const std::string& keywordGbk) const;  // page order
    std::string searchPage(const std::string& keywordGbk) const;
    std::string cardText(const std::string& loginId) const;
    std::string contactPage(const std::string& loginId) const;
    // The twelve fields the extraction rules give for this member (no faults).
    collector::ContactRecord expectedRecord(const std::string& loginId) const;

    std::size_t requestCount(Route) const;
    std::size_t totalRequestCount() const;  // every route
    // Requests of the marketplace routes by how they were answered; the
    // kinds add up to the requests of those routes.
    std::size_t replyCount(Reply) const;
    // Requests of the marketplace routes by Host header value (any case),
    // e.g. "127.0.0.1:PORT" or "abc.localhost:PORT".
    std::size_t hostRequestCount(const std::string& host) const;
    // Requests of one Host header value (any case) answered as `reply`.
    std::size_t hostReplyCount(const std::string& host, Reply reply) const;
    // Requests of one marketplace URL ("http://HOST/path?query", the host as
    // the Host header carries it), throttled ones included.
    std::size_t urlRequestCount(const std::string& url) const;
    // Sets every count to 0; the tries of each URL (FailFirst, the fault
    // draws) go on.
    void resetCounts();
    // Thread-safe, from the next request on. Each URL's tries start again
    // from 0 (for FailFirst and the fault draws), the throttle's buckets full.
    void setFaults(const Faults&);
    void setUpdate(const UpdateOptions&);
    void setUpdate(UpdateOptions&&);  // no copy of a big file

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A forward proxy for tests, on 127.0.0.1: it takes requests in absolute
// form ("GET http://abc.localhost:PORT/path HTTP/1.0", as libcurl sends them
// through CURLOPT_PROXY or http_proxy), carries them to the origin and
// returns its answer. Origins on this machine only: 127.0.0.1, localhost and
// *.localhost, all reached at 127.0.0.1 with the Host header kept. Any other
// origin gets 403, a request not in absolute form 400, CONNECT 405; an
// origin that gives no complete answer gives 502.
class ForwardProxy : NonCopyable {
public:
    explicit ForwardProxy(int port = 0);  // 0 = any free port
    ~ForwardProxy();  // stops

    bool start();  // listening when it returns true
    void stop();
    int port() const;
    std::string url() const;  // "http://127.0.0.1:PORT"

    std::size_t carriedCount() const;  // requests sent on to an origin
    // By the origin as the request named it, "host:port" (any case).
    std::size_t carriedCount(const std::string& origin) const;
    std::size_t refusedCount() const;  // answered 400, 403 or 405 without going on
    void resetCounts();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace collector::marketsim
