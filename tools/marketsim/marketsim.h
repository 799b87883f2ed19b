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
#include "common/settings.h"

namespace collector::marketsim {

enum class Route { Search, Card, Contact, Notice, Descriptor, Download, Signature, Other };

// Each rate is a chance in [0,1] per request of a marketplace route (search,
// card, contact), drawn from the seeded generator. At most one fault hits a
// request; the rates are taken in the order below and should add up to 1 at
// most (a sum over 1 shortens the later ones).
struct Faults {
    double drop = 0;       // close the connection without an answer
    double delay = 0;      // answer only after delayMs
    double garbage = 0;    // a body of random bytes, zero bytes included
    double oversize = 0;   // a body larger than oversizeBytes, streamed
    double silent = 0;     // accept and never answer (until the client gives up or the server stops)
    int delayMs = 3000;
    std::size_t oversizeBytes = 40u << 20;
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
    std::uint32_t seed = 1;
    Faults faults;
    UpdateOptions update;
};

class Simulator {
public:
    explicit Simulator(Options = {});
    ~Simulator();  // stops
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    bool start();  // listening when it returns true
    void stop();
    int port() const;

    // settingsFromEnvironment() with the search, card and update hosts at
    // "127.0.0.1:PORT" and the member-site domain "localhost:PORT".
    collector::Settings settings() const;

    // The page texts, as served without faults. All are GBK.
    std::vector<std::string> memberIds(const std::string& keywordGbk) const;  // page order
    std::string searchPage(const std::string& keywordGbk) const;
    std::string cardText(const std::string& loginId) const;
    std::string contactPage(const std::string& loginId) const;
    // The twelve fields the extraction rules give for this member (no faults).
    collector::ContactRecord expectedRecord(const std::string& loginId) const;

    std::size_t requestCount(Route) const;
    void resetCounts();
    void setFaults(const Faults&);  // thread-safe, from the next request on
    void setUpdate(const UpdateOptions&);
    void setUpdate(UpdateOptions&&);  // no copy of a big file

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace collector::marketsim
