/*
 * Keeps signed-in sessions in a map from a random hex token to the user, the last use and the last
 * check, all behind one mutex. begin makes the token and records the session; user looks it up and
 * may refresh its use; checkDue rations the checks that the user still exists; end and endUser
 * remove sessions. Expired sessions are dropped by begin and open, and by a lookup of that token.
 */
#include "web/sessions.h"

#include <sodium.h>

#include <vector>

namespace collector::web {

std::string randomToken(std::size_t bytes) {
    // The function-local static makes sodium_init run once, on the first token, before
    // randombytes_buf draws any bytes.
    static const bool ready = sodium_init() >= 0;
    (void)ready;
    std::vector<unsigned char> raw(bytes);
    randombytes_buf(raw.data(), raw.size());
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(bytes * 2);
    // Each byte becomes two hex digits, high nibble first: 0xA7 gives "a7", so 32 bytes give 64
    // characters.
    for (const unsigned char b : raw) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

std::string Sessions::begin(const std::string& user, Clock::time_point now) {
    // The token is drawn before the lock is taken, so the random draw does not hold up other
    // threads.
    std::string token = randomToken();
    std::lock_guard lock(mutex_);
    // Expired sessions are swept here and in open(), so a session whose user never returns does
    // not stay in the map.
    dropExpired(now);
    // Both times start at now, so checkDue with a positive `every` returns false until that much
    // time has passed.
    sessions_[token] = {user, now, now};
    return token;
}

std::optional<std::string> Sessions::user(const std::string& token, bool touch, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(token);
    if (it == sessions_.end()) return std::nullopt;
    // A session idle for exactly idle_ is already over: with idle 1800 s, a use 1800 s after the
    // last one fails and removes the session.
    if (now - it->second.lastUsed >= idle_) {
        sessions_.erase(it);
        return std::nullopt;
    }
    if (touch) it->second.lastUsed = now;
    return it->second.user;
}

bool Sessions::checkDue(const std::string& token, std::chrono::seconds every, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(token);
    // An unknown token is never due; a known one is due when at least `every` has passed since its
    // last check, and the check time then moves to now.
    if (it == sessions_.end() || now - it->second.checked < every) return false;
    it->second.checked = now;
    return true;
}

void Sessions::end(const std::string& token) {
    std::lock_guard lock(mutex_);
    sessions_.erase(token);
}

void Sessions::endUser(const std::string& user) {
    std::lock_guard lock(mutex_);
    for (auto it = sessions_.begin(); it != sessions_.end();)
        it = it->second.user == user ? sessions_.erase(it) : std::next(it);
}

std::size_t Sessions::open(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    dropExpired(now);
    return sessions_.size();
}

void Sessions::dropExpired(Clock::time_point now) {
    for (auto it = sessions_.begin(); it != sessions_.end();)
        it = now - it->second.lastUsed >= idle_ ? sessions_.erase(it) : std::next(it);
}

}  // namespace collector::web
