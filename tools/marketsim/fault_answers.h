#pragma once
// The answers of a busy or failing marketplace: 429, 500 and 503 with their
// Retry-After, and the per-host request-rate limit that gives 429s.

#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace collector::marketsim {

// An HTTP date in IMF-fixdate form, "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(std::chrono::system_clock::time_point t);

// A Retry-After value: the seconds, or the date at least that many seconds
// after `now` (rounded up to the next whole second, so a client waiting
// until then waits no less).
std::string retryAfterValue(int seconds, bool asDate, std::chrono::system_clock::time_point now);

// The status with its page; Retry-After only when `retryAfter` is not empty.
void tooManyRequests(httplib::Response& res, const std::string& retryAfter);
void internalError(httplib::Response& res);
void serviceBusy(httplib::Response& res, const std::string& retryAfter);
// Any other error status with a short page naming it ("403 Forbidden").
void errorPage(httplib::Response& res, int status);

// A token bucket per host: `rate` requests per second, bursts of up to
// max(rate, 1); each bucket starts full.
class HostThrottle {
public:
    using Clock = std::chrono::steady_clock;

    // True when the host may have a request at `now` (one token taken).
    bool admit(const std::string& host, double rate, Clock::time_point now);
    void reset();

private:
    struct Bucket {
        double tokens;
        Clock::time_point last;
    };
    std::mutex mu_;
    std::map<std::string, Bucket> buckets_;
};

}  // namespace collector::marketsim
