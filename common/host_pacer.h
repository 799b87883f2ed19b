#pragma once
// Politeness towards each host, shared by every task of the process.
//
// A 429 answer, or a 503 that carries Retry-After, is a throttling signal.
// Retry-After pauses every request to that host for the time it asks; pauses
// that overlap are not added up. The request rate is cut only when the
// signals show that requests go faster than the host accepts them (as many
// signals as good answers in the last second; twice as many once the rate is
// at or below what the host accepted before), at most once a second, to a
// little below the rate the host accepted; it then recovers towards that
// rate within a few seconds, and beyond it slowly while the host keeps up.
// Time spent paused does not count: a second of pause neither empties the
// record of what the host accepted nor counts as recovery.
// COLLECTOR_MAX_RATE adds a fixed cap per host. Hosts that never throttle
// are not slowed at all.
//
// A team of processes sharing a store on a server shares the pacing too
// (setShared): a limited host's requests take their slots from the team's
// sequence at this process's gap, so the cap and the adaptive rate hold for
// the team, and a Retry-After pause is told to the team. A host that is not
// limited costs no round trip per request: the team is asked about it at
// most once a second (whether the team holds it back), and on every request
// only while it is limited here or by the team.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http_get.h"

namespace collector {

// Told of a long wait before it begins: how long, and why (for a person).
using WaitNotice = std::function<void(std::chrono::milliseconds wait, const std::string& why)>;

// Waits longer than this are told through a WaitNotice.
inline constexpr std::chrono::seconds kNoticeableWait{2};

// The pacing a team shares (through its store), as the program provides it.
struct SharedPacing {
    // Takes the team's next request slot of `host`, `gap` after the team's
    // previous one (a gap of 0 takes none of its own: only what the team holds
    // back is waited for); how long until it, or nothing when the team could
    // not be asked.
    std::function<std::optional<std::chrono::milliseconds>(const std::string& host,
                                                           std::chrono::milliseconds gap)>
        reserve;
    // The host asked for a pause of `pause` from now: no slot of the team
    // before its end.
    std::function<void(const std::string& host, std::chrono::milliseconds pause)> pause;
};

class HostPacer {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    HostPacer();
    explicit HostPacer(Now now);  // a clock of the caller's (tests)

    // The pacer of this process.
    static HostPacer& shared();

    // "host[:port]" of a URL, lower case; empty when the URL has none.
    static std::string hostOf(std::string_view url);

    // Waits until a request to `host` may go; false when stopped first. A
    // wait longer than kNoticeableWait that no other request has told of
    // yet is told to `notice` before it begins.
    bool acquire(const std::string& host, std::stop_token stop, const WaitNotice& notice = {});

    // What an answer from `host` says. `retryAfterMs` < 0 when it has none.
    void report(const std::string& host, const HttpResponse& response, long retryAfterMs);

    // The adaptive rate of `host` in requests per second (0: not limited).
    double rate(const std::string& host);
    // The end of the host's pause (in the past when it is not paused).
    Clock::time_point pausedUntil(const std::string& host);

    // True when no wait of `host` lasting until about `until` (within
    // kNoticeableWait) has been told of yet; it counts as told from now on.
    // One notice per wait, however many requests wait.
    bool claimNotice(const std::string& host, Clock::time_point until);

    // Shares the pacing with a team through `shared`; empty functions (the
    // default): this process paces alone.
    void setShared(SharedPacing shared);

    // Forget every host (tests, benchmarks).
    void reset();

private:
    using Span = Clock::duration;  // a point of a host's active time

    struct Host {
        // The pause in force, and the paused time before it.
        Clock::time_point pausedUntil{};
        Clock::time_point pauseStart{};
        bool pauseOpen = false;
        Span pausedTotal{};

        double rate = 0;     // requests per second; 0 = not limited
        double ceiling = 0;  // the rate the host accepted when the rate was last cut
        Clock::time_point nextSlot{};
        bool cut = false;
        Span cutAt{};        // active time of the last cut or return to the ceiling
        Span movedAt{};      // active time the rate last recovered

        // Answers of about the last second of active time: when, and whether
        // each was a throttling signal.
        std::deque<std::pair<Span, bool>> answers;
        std::size_t signals = 0;

        Clock::time_point lastUsed{};
        Clock::time_point toldUntil{};  // the end of the last wait told of

        Clock::time_point teamAsked{};  // the team was last asked about the host
        Clock::time_point teamHeld{};   // the team holds the host back until about then
    };

    Host& entry(const std::string& host, Clock::time_point now);
    // Time that `h` was not paused, as a point that stands still during a pause.
    static Span active(Host& h, Clock::time_point now);
    // False when the pause in force already lasts until `until`.
    static bool pause(Host& h, Clock::time_point now, Clock::time_point until);
    static void record(Host& h, Span at, bool signal);
    void recover(Host& h, Span at);
    void maybeCut(Host& h, Span at);

    Now now_;
    std::mutex mutex_;
    std::unordered_map<std::string, Host> hosts_;
    std::size_t pruneAbove_ = 512;
    std::shared_ptr<const SharedPacing> shared_;
};

}  // namespace collector
