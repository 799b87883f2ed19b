/*
 * Counts failed sign-ins as deques of times keyed by name and by address, under one mutex. allowed
 * prunes each deque to the window and compares what is left with the limit; failed appends now to
 * both; succeeded drops the name's history only. Entries with no failure left in the window are
 * swept at most once a minute.
 */
#include "web/sign_in_limiter.h"

namespace collector::web {

// Times are appended in call order, so the oldest sit at the front; what remains after the pops is
// the count inside the window.
std::size_t SignInLimiter::recent(Times& times, Clock::time_point now, std::chrono::seconds window) {
    while (!times.empty() && now - times.front() >= window) times.pop_front();
    return times.size();
}

void SignInLimiter::forgetOld(Clock::time_point now) {
    // Now and then, so names and addresses tried once do not pile up.
    if (now - lastSweep_ < std::chrono::seconds(60)) return;
    lastSweep_ = now;
    // Both tables are swept; an entry whose deque is empty after pruning is erased.
    for (auto* table : {&byName_, &byAddress_})
        for (auto it = table->begin(); it != table->end();)
            it = recent(it->second, now, limits_.window) == 0 ? table->erase(it) : std::next(it);
}

bool SignInLimiter::allowed(const std::string& address, const std::string& name, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    forgetOld(now);
    auto n = byName_.find(name);
    // With perName 5, a fifth failure within 15 minutes refuses the name until the oldest of those
    // five is 15 minutes old.
    if (n != byName_.end() && recent(n->second, now, limits_.window) >= static_cast<std::size_t>(limits_.perName))
        return false;
    auto a = byAddress_.find(address);
    if (a != byAddress_.end() &&
        recent(a->second, now, limits_.window) >= static_cast<std::size_t>(limits_.perAddress))
        return false;
    return true;
}

void SignInLimiter::failed(const std::string& address, const std::string& name, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    // operator[] creates the entry on a first failure.
    byName_[name].push_back(now);
    byAddress_[address].push_back(now);
}

void SignInLimiter::succeeded(const std::string& name) {
    std::lock_guard lock(mutex_);
    byName_.erase(name);
}

}  // namespace collector::web
