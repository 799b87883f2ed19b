#pragma once
// Who is signed in: a random token per session (the cookie's value), the
// user's name, and when the session was last used. A session not used for
// the idle time is over; 退出 ends one at once. Kept in memory only: the
// program's restart signs everybody out. Safe to use from many threads.

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace collector::web {

class Sessions {
public:
    using Clock = std::chrono::steady_clock;

    explicit Sessions(std::chrono::seconds idle) : idle_(idle) {}

    // A new session for `user`: its token (64 hex digits from 32 random bytes).
    std::string begin(const std::string& user, Clock::time_point now = Clock::now());
    // The user of the session `token` when it is still open; counts as a use
    // unless `touch` is false (a page following live changes is not a use).
    std::optional<std::string> user(const std::string& token, bool touch = true,
                                    Clock::time_point now = Clock::now());
    // True once every `every` per session (then it counts as checked): time
    // to ask again whether its user still exists.
    bool checkDue(const std::string& token, std::chrono::seconds every, Clock::time_point now = Clock::now());
    void end(const std::string& token);
    // Ends every session of `user` (a user removed).
    void endUser(const std::string& user);
    std::size_t open(Clock::time_point now = Clock::now());
    std::chrono::seconds idle() const { return idle_; }

private:
    struct Session {
        std::string user;
        Clock::time_point lastUsed;
        Clock::time_point checked;
    };
    void dropExpired(Clock::time_point now);

    std::chrono::seconds idle_;
    std::mutex mutex_;
    std::map<std::string, Session> sessions_;
};

// A random token of `bytes` bytes as lower-case hex.
std::string randomToken(std::size_t bytes = 32);

}  // namespace collector::web
