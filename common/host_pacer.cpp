#include "host_pacer.h"

#include <algorithm>
#include <cmath>

#include "http_retry.h"
#include "settings.h"

namespace collector {
namespace {

using namespace std::chrono_literals;

constexpr double kMinRate = 0.5;          // requests per second, never below
constexpr double kDecrease = 0.9;         // share of the accepted rate kept by a cut
constexpr double kRecoverySeconds = 1.0;  // the gap to the ceiling shrinks by e each second
constexpr double kProbePerSecond = 0.1;   // beyond the ceiling: +10 % a second
constexpr auto kWindow = 1s;              // of active time: what the host accepted lately
constexpr auto kShortestSpan = 20ms;      // a rate is not judged from less
constexpr std::size_t kFewest = 10;       // answers in the window before a cut
constexpr std::size_t kPruneAbove = 512;  // hosts kept before idle ones go
constexpr auto kTeamLook = 1s;            // a host not limited: the team is asked this seldom
constexpr auto kTeamHold = 2s;            // after the team held a host back, asked on every request

std::chrono::nanoseconds interval(double rate) {
    return std::chrono::nanoseconds(static_cast<long long>(1e9 / rate));
}

double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

}  // namespace

HostPacer::HostPacer() : now_([] { return Clock::now(); }) {}

HostPacer::HostPacer(Now now) : now_(std::move(now)) {}

HostPacer& HostPacer::shared() {
    static HostPacer pacer;
    return pacer;
}

std::string HostPacer::hostOf(std::string_view url) {
    const auto scheme = url.find("://");
    if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
    url = url.substr(0, url.find_first_of("/?#"));
    if (const auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
    std::string host(url);
    for (char& c : host)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return host;
}

HostPacer::Host& HostPacer::entry(const std::string& host, Clock::time_point now) {
    if (hosts_.size() > pruneAbove_) {
        // Contact pages make one host per member: drop the idle ones that
        // hold no pause and no rate. The next sweep waits until the map has
        // grown again, so a sweep costs O(1) per request.
        std::erase_if(hosts_, [now](const auto& kv) {
            const Host& h = kv.second;
            return h.rate == 0 && h.pausedUntil <= now && h.teamHeld <= now &&
                   now - h.lastUsed > 2s;
        });
        pruneAbove_ = std::max(kPruneAbove, 2 * hosts_.size());
    }
    const auto [it, made] = hosts_.try_emplace(host);
    Host& h = it->second;
    if (made) h.teamAsked = now;  // a host seen once costs the team nothing
    h.lastUsed = now;
    return h;
}

HostPacer::Span HostPacer::active(Host& h, Clock::time_point now) {
    if (h.pauseOpen && h.pausedUntil <= now) {
        h.pausedTotal += h.pausedUntil - h.pauseStart;
        h.pauseOpen = false;
    }
    return (h.pauseOpen ? h.pauseStart : now).time_since_epoch() - h.pausedTotal;
}

bool HostPacer::pause(Host& h, Clock::time_point now, Clock::time_point until) {
    active(h, now);  // closes a pause that has ended
    if (until <= std::max(now, h.pausedUntil)) return false;  // within the pause in force
    if (!h.pauseOpen) {
        h.pauseStart = now;
        h.pauseOpen = true;
    }
    h.pausedUntil = until;
    h.nextSlot = std::max(h.nextSlot, until);
    return true;
}

void HostPacer::record(Host& h, Span at, bool signal) {
    h.answers.emplace_back(at, signal);
    if (signal) ++h.signals;
    while (!h.answers.empty() && at - h.answers.front().first > kWindow) {
        if (h.answers.front().second) --h.signals;
        h.answers.pop_front();
    }
}

namespace {

// Good answers per second over the window (or the shorter time the host has
// been in use, but not less than kShortestSpan).
template <class Answers>
double acceptedRate(const Answers& answers, std::size_t signals, std::chrono::steady_clock::duration at) {
    if (answers.empty()) return 0;
    const auto span = std::clamp<std::chrono::steady_clock::duration>(at - answers.front().first,
                                                                    kShortestSpan, kWindow);
    return static_cast<double>(answers.size() - signals) / seconds(span);
}

}  // namespace

void HostPacer::recover(Host& h, Span at) {
    const double dt = std::clamp(seconds(at - h.movedAt), 0.0, 1.0);
    h.movedAt = at;
    if (h.rate <= 0) return;
    if (h.rate < h.ceiling) {
        h.rate = h.ceiling - (h.ceiling - h.rate) * std::exp(-dt / kRecoverySeconds);
        if (h.ceiling - h.rate < 0.01 * h.ceiling) h.rate = h.ceiling;
    } else if (acceptedRate(h.answers, h.signals, at) >= 0.8 * h.rate) {
        // Beyond what the host accepted, only while the rate is what holds
        // requests back.
        h.rate *= 1 + kProbePerSecond * dt;
    }
}

void HostPacer::maybeCut(Host& h, Span at) {
    if (h.cut && at - h.cutAt < kWindow) return;  // once per window
    const std::size_t accepted = h.answers.size() - h.signals;
    // Nothing accepted lately says nothing of the rate the host allows: the
    // pause is all. Nor do a handful of answers.
    if (accepted < 2 || h.answers.size() < kFewest) return;
    // Requests go faster than the host accepts them: at least as many
    // refused as accepted. Below a rate the host has accepted before, it
    // takes twice as many: a host that refuses a share of the requests
    // whatever the rate must not drive the rate down step by step.
    const bool belowCeiling = h.cut && h.rate <= h.ceiling;
    if (h.signals >= (belowCeiling ? 2 : 1) * accepted) {
        const double lately = acceptedRate(h.answers, h.signals, at);
        h.ceiling = lately;
        h.rate = std::max(kMinRate, kDecrease * lately);
    } else if (h.cut && !belowCeiling) {
        h.rate = std::max(kMinRate, h.ceiling);  // probing beyond it: back to it
    } else {
        return;  // most requests get through: the pause is all
    }
    h.cut = true;
    h.cutAt = at;
    h.movedAt = at;
}

namespace {

// This process's own slot of a host: after its pause, and `rate` apart.
template <class Host, class TimePoint>
TimePoint ownSlot(Host& h, double rate, TimePoint now) {
    const TimePoint slot = std::max({now, h.pausedUntil, rate > 0 ? h.nextSlot : now});
    if (rate > 0) h.nextSlot = slot + interval(rate);
    return slot;
}

}  // namespace

bool HostPacer::acquire(const std::string& host, std::stop_token stop, const WaitNotice& notice) {
    const double cap = settings().maxRatePerHost;
    for (;;) {
        Clock::time_point slot, now;
        bool tell = false;
        const char* why = "requests to the host are paced";
        std::shared_ptr<const SharedPacing> team;
        bool limited = true;
        double r = 0;
        {
            std::lock_guard lock(mutex_);
            now = now_();
            const auto it = hosts_.find(host);
            // A host that never throttled, without a fixed cap: no wait,
            // unless the team holds it back; the team is asked about it now
            // and then, and on every request while it does.
            limited = !(cap <= 0 && (it == hosts_.end() || (it->second.rate == 0 &&
                                                             it->second.pausedUntil <= now)));
            if (!limited) {
                if (!shared_ || it == hosts_.end()) return !stop.stop_requested();
                Host& h = it->second;
                if (now >= h.teamHeld && now - h.teamAsked < kTeamLook)
                    return !stop.stop_requested();
                h.teamAsked = now;
                team = shared_;
            } else {
                Host& h = it != hosts_.end() ? it->second : entry(host, now);
                r = h.rate;
                if (cap > 0 && (r == 0 || cap < r)) r = cap;
                if (shared_) {
                    h.teamAsked = now;
                    team = shared_;
                } else {
                    slot = ownSlot(h, r, now);
                    if (slot <= now) return !stop.stop_requested();
                    if (slot <= h.pausedUntil) why = "the host asked to retry later";
                    if (notice && slot - now > kNoticeableWait && slot > h.toldUntil + kNoticeableWait) {
                        h.toldUntil = slot;
                        tell = true;
                    }
                }
            }
        }
        if (team) {
            // The team's slot, at this process's gap: the team as a whole
            // keeps to the rate (the cap) this process keeps to.
            const auto gap = r > 0 ? std::chrono::ceil<std::chrono::milliseconds>(interval(r))
                                   : std::chrono::milliseconds(0);
            const auto wait = team->reserve(host, gap);
            std::lock_guard lock(mutex_);
            now = now_();
            Host& h = entry(host, now);
            if (wait) {
                slot = std::max(now + *wait, h.pausedUntil);
                if (*wait > std::chrono::milliseconds(0))
                    h.teamHeld = std::max(h.teamHeld, now + *wait + kTeamHold);
                // Kept in step for when the team cannot be asked.
                if (r > 0) h.nextSlot = std::max(h.nextSlot, slot + interval(r));
                why = slot <= h.pausedUntil ? "the host asked to retry later"
                                            : "the team's requests to the host are paced";
            } else if (!limited) {
                return !stop.stop_requested();  // the team cannot be asked: paced alone
            } else {
                slot = ownSlot(h, r, now);
                if (slot <= h.pausedUntil) why = "the host asked to retry later";
            }
            if (slot <= now) return !stop.stop_requested();
            if (notice && slot - now > kNoticeableWait && slot > h.toldUntil + kNoticeableWait) {
                h.toldUntil = slot;
                tell = true;
            }
        }
        if (tell) notice(std::chrono::ceil<std::chrono::milliseconds>(slot - now), why);
        if (!sleepUntil(slot, stop)) return false;
        // A pause may have begun while this request waited for its slot.
        std::lock_guard lock(mutex_);
        const auto later = now_();
        if (entry(host, later).pausedUntil <= later) return !stop.stop_requested();
    }
}

void HostPacer::report(const std::string& host, const HttpResponse& response, long retryAfterMs) {
    const bool throttled =
        response.ok && (response.status == 429 || (response.status == 503 && retryAfterMs >= 0));
    std::shared_ptr<const SharedPacing> team;
    std::chrono::milliseconds paused{0};
    {
        std::lock_guard lock(mutex_);
        const auto now = now_();
        Host& h = entry(host, now);
        if (!throttled) {
            if (!response.ok || isTransientFailure(response)) return;  // says nothing of the rate
            const Span at = active(h, now);
            record(h, at, false);
            recover(h, at);
            return;
        }
        if (retryAfterMs >= 0) {
            paused = std::chrono::milliseconds(std::min(retryAfterMs, settings().retryMaxMs));
            // A pause that lasts beyond the one in force is the team's too.
            if (pause(h, now, now + paused) && shared_ && shared_->pause) team = shared_;
        }
        const Span at = active(h, now);
        record(h, at, true);
        maybeCut(h, at);
    }
    if (team) team->pause(host, paused);
}

double HostPacer::rate(const std::string& host) {
    std::lock_guard lock(mutex_);
    auto it = hosts_.find(host);
    return it == hosts_.end() ? 0 : it->second.rate;
}

HostPacer::Clock::time_point HostPacer::pausedUntil(const std::string& host) {
    std::lock_guard lock(mutex_);
    auto it = hosts_.find(host);
    return it == hosts_.end() ? Clock::time_point{} : it->second.pausedUntil;
}

bool HostPacer::claimNotice(const std::string& host, Clock::time_point until) {
    std::lock_guard lock(mutex_);
    Host& h = entry(host, now_());
    if (until <= h.toldUntil + kNoticeableWait) return false;
    h.toldUntil = until;
    return true;
}

void HostPacer::setShared(SharedPacing shared) {
    std::lock_guard lock(mutex_);
    if (shared.reserve)
        shared_ = std::make_shared<const SharedPacing>(std::move(shared));
    else
        shared_.reset();
}

void HostPacer::reset() {
    std::lock_guard lock(mutex_);
    hosts_.clear();
    pruneAbove_ = kPruneAbove;
}

}  // namespace collector
