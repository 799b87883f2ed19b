#pragma once
// Politeness towards each host, shared by every task of the process.
//
// A 429 answer, or a 503 that carries Retry-After, says the host is
// throttling us: Retry-After pauses every request to that host until then,
// and the host's request rate adapts: it drops to a little below what the
// host accepted in the last second, then recovers slowly (a few per cent a
// second) while answers come back good. COLLECTOR_MAX_RATE adds a fixed cap
// per host. Hosts that never throttle are not slowed at all.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http_get.h"

namespace collector {

class HostPacer {
public:
    using Clock = std::chrono::steady_clock;

    // The pacer of this process.
    static HostPacer& shared();

    // "host[:port]" of a URL, lower case; empty when the URL has none.
    static std::string hostOf(std::string_view url);

    // Waits until a request to `host` may go; false when stopped first.
    bool acquire(const std::string& host, std::stop_token stop);

    // What an answer from `host` says. `retryAfterMs` < 0 when it has none.
    void report(const std::string& host, const HttpResponse& response, long retryAfterMs);

    // The adaptive rate of `host` in requests per second (0: not limited).
    double rate(const std::string& host);
    // Forget every host (tests, benchmarks).
    void reset();

private:
    struct Host {
        Clock::time_point pausedUntil{};
        Clock::time_point nextSlot{};
        Clock::time_point quietUntil{};  // no further decrease before this
        Clock::time_point lastUsed{};
        double rate = 0;                 // adaptive; 0 = not limited
        // Good answers counted in whole seconds: the current one and the one
        // before, enough to estimate what the host accepted lately.
        Clock::time_point bucketStart{};
        double thisSecond = 0;
        double lastSecond = 0;
    };

    Host& entry(const std::string& host, Clock::time_point now);
    static void roll(Host& h, Clock::time_point now);
    // Good answers in about the last second.
    static double accepted(const Host& h, Clock::time_point now);

    std::mutex mutex_;
    std::unordered_map<std::string, Host> hosts_;
    std::size_t pruneAbove_ = 512;
};

}  // namespace collector
