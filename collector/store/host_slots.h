#pragma once
// Politeness shared by a team: the pacing of requests to each host, kept in
// the store so that every worker slows down together.
// One of the store's roles (store.h): callers take the role they use.

#include <chrono>
#include <optional>
#include <string>

namespace collector {

class HostSlots {
public:
    virtual ~HostSlots() = default;

    // Takes the team's next request slot of `host`, `gap` after the team's
    // previous one, and says how long until it: the next allowed time moves
    // on by `gap` in one step, so workers reserving at once get slots `gap`
    // apart. Nothing when the store is not shared (the file) or the server
    // could not be asked: then each process paces alone.
    virtual std::optional<std::chrono::milliseconds> reserveHostSlot(const std::string& host,
                                                                     std::chrono::milliseconds gap) {
        (void)host;
        (void)gap;
        return std::nullopt;
    }
    // The host asked for a pause of `pause` from now: no slot of the team
    // before its end (a longer pause in force stays). False when not shared
    // or not told.
    virtual bool pauseHost(const std::string& host, std::chrono::milliseconds pause) {
        (void)host;
        (void)pause;
        return false;
    }
};

}  // namespace collector
