#pragma once
// Limits sign-in attempts: failed attempts are counted per address and per
// user name over a window; past the limit of either, further attempts are
// refused (without checking the password) until old failures leave the
// window. A success clears the name's failures, not the address's.

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace collector::web {

class SignInLimiter {
public:
    using Clock = std::chrono::steady_clock;
    struct Limits {
        int perName = 5;
        int perAddress = 20;
        std::chrono::seconds window{15 * 60};
    };

    SignInLimiter() = default;
    explicit SignInLimiter(Limits limits) : limits_(limits) {}

    // Whether an attempt from `address` for `name` may be checked now.
    bool allowed(const std::string& address, const std::string& name, Clock::time_point now = Clock::now());
    void failed(const std::string& address, const std::string& name, Clock::time_point now = Clock::now());
    void succeeded(const std::string& name);

private:
    using Times = std::deque<Clock::time_point>;
    static std::size_t recent(Times& times, Clock::time_point now, std::chrono::seconds window);
    void forgetOld(Clock::time_point now);

    Limits limits_;
    std::mutex mutex_;
    std::map<std::string, Times> byName_;
    std::map<std::string, Times> byAddress_;
    Clock::time_point lastSweep_{};
};

}  // namespace collector::web
