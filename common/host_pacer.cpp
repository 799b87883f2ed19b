#include "host_pacer.h"

#include <algorithm>

#include "http_retry.h"
#include "settings.h"

namespace collector {
namespace {

using namespace std::chrono_literals;

constexpr double kMinRate = 0.5;        // requests per second, never below
constexpr double kDecrease = 0.9;       // share of the accepted rate kept
constexpr double kIncreasePerGood = 0.05;  // about +5 % a second at the rate
constexpr std::size_t kPruneAbove = 512;   // hosts kept before idle ones go

std::chrono::nanoseconds interval(double rate) {
    return std::chrono::nanoseconds(static_cast<long long>(1e9 / rate));
}

}  // namespace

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
            return h.rate == 0 && h.pausedUntil <= now && now - h.lastUsed > 2s;
        });
        pruneAbove_ = std::max(kPruneAbove, 2 * hosts_.size());
    }
    Host& h = hosts_[host];
    h.lastUsed = now;
    return h;
}

void HostPacer::roll(Host& h, Clock::time_point now) {
    const auto age = now - h.bucketStart;
    if (age < 1s) return;
    h.lastSecond = age < 2s ? h.thisSecond : 0;
    h.thisSecond = 0;
    h.bucketStart = age < 2s ? h.bucketStart + 1s : now;
}

double HostPacer::accepted(const Host& h, Clock::time_point now) {
    const double intoBucket = std::chrono::duration<double>(now - h.bucketStart).count();
    return h.thisSecond + h.lastSecond * std::max(0.0, 1.0 - intoBucket);
}

bool HostPacer::acquire(const std::string& host, std::stop_token stop) {
    const double cap = settings().maxRatePerHost;
    for (;;) {
        Clock::time_point slot;
        {
            std::lock_guard lock(mutex_);
            const auto now = Clock::now();
            // A host that never throttled, without a fixed cap: no wait.
            const auto it = hosts_.find(host);
            if (cap <= 0 && (it == hosts_.end() || (it->second.rate == 0 &&
                                                    it->second.pausedUntil <= now)))
                return !stop.stop_requested();
            Host& h = it != hosts_.end() ? it->second : entry(host, now);
            double r = h.rate;
            if (cap > 0 && (r == 0 || cap < r)) r = cap;
            slot = std::max({now, h.pausedUntil, r > 0 ? h.nextSlot : now});
            if (r > 0) h.nextSlot = slot + interval(r);
            if (slot <= now) return !stop.stop_requested();
        }
        if (!sleepUntil(slot, stop)) return false;
        // A pause may have begun while this request waited for its slot.
        std::lock_guard lock(mutex_);
        if (entry(host, Clock::now()).pausedUntil <= Clock::now()) return !stop.stop_requested();
    }
}

void HostPacer::report(const std::string& host, const HttpResponse& response, long retryAfterMs) {
    const bool throttled =
        response.ok && (response.status == 429 || (response.status == 503 && retryAfterMs >= 0));
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    Host& h = entry(host, now);
    roll(h, now);
    if (!throttled) {
        if (!response.ok || isTransientFailure(response)) return;  // says nothing of the rate
        h.thisSecond += 1;
        // Recover slowly, and only while the rate is what holds requests back.
        if (h.rate > 0 && accepted(h, now) >= 0.8 * h.rate) h.rate += kIncreasePerGood;
        return;
    }
    if (retryAfterMs >= 0) {
        const long capMs = settings().retryMaxMs;
        const auto until = now + std::chrono::milliseconds(std::min(retryAfterMs, capMs));
        h.pausedUntil = std::max(h.pausedUntil, until);
    }
    // Answers to requests sent before the last decrease say nothing new.
    if (now < h.quietUntil) return;
    const double lately = accepted(h, now);
    // Nothing accepted lately says nothing of the rate the host allows: the
    // pause is all.
    if (h.rate == 0 && lately < 2) return;
    double next = h.rate > 0 ? h.rate * kDecrease : lately * kDecrease;
    if (h.rate > 0 && lately > 0) next = std::min(next, std::max(lately * kDecrease, next * 0.5));
    h.rate = std::max(kMinRate, next);
    h.nextSlot = std::max(h.nextSlot, h.pausedUntil);
    h.quietUntil = std::max(now, h.pausedUntil) + 1s;
}

double HostPacer::rate(const std::string& host) {
    std::lock_guard lock(mutex_);
    auto it = hosts_.find(host);
    return it == hosts_.end() ? 0 : it->second.rate;
}

void HostPacer::reset() {
    std::lock_guard lock(mutex_);
    hosts_.clear();
}

}  // namespace collector
