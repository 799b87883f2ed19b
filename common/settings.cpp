/*
 * Builds the settings in force once, from build-time defaults with environment variables laid over
 * them, and keeps them in a function-local static that setSettings() overwrites. Each env reader
 * returns its fallback when the variable is unset or empty. When the variable is set but cannot be
 * read, the reader returns the fallback and appends a line to `unreadable`, which
 * unreadableSettings() exposes.
 */
#include "settings.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "version.h"

namespace collector {
namespace {

// Settings in the environment that could not be read, in the order met.
std::vector<std::string> unreadable;

// Produces lines such as "COLLECTOR_RETRIES=abc is not a whole number of 0 or more; the default is
// used".
void notReadable(const char* name, const char* value, const char* wanted) {
    unreadable.push_back(std::string(name) + "=" + value + " is not " + wanted +
                         "; the default is used");
}

std::string envOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return (v && *v) ? std::string(v) : std::string(fallback);
}

// Any trailing character refuses the whole value, so "30s" gives the fallback; 0 and negatives are
// refused as well.
long envLong(const char* name, long fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    if (end && *end == '\0' && n > 0) return n;
    notReadable(name, v, "a whole number above 0");
    return fallback;
}

// A whole number from `low` to `high`; anything else (one too large for a
// long among it) is refused with the range.
long envInRange(const char* name, long fallback, long low, long high) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    // strtol sets errno only on overflow, so a stale ERANGE left by an earlier call would
    // otherwise refuse a good value.
    errno = 0;
    const long n = std::strtol(v, &end, 10);
    // end != v refuses text with no digits, such as "-". For COLLECTOR_LEASE_S=90000, which is
    // above 86400, the default 30 is kept.
    if (end && end != v && *end == '\0' && errno == 0 && n >= low && n <= high) return n;
    const std::string wanted =
        "a whole number from " + std::to_string(low) + " to " + std::to_string(high);
    notReadable(name, v, wanted.c_str());
    return fallback;
}

// A count that may be zero (retries).
long envCount(const char* name, long fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    if (end && *end == '\0' && n >= 0) return n;
    notReadable(name, v, "a whole number of 0 or more");
    return fallback;
}

double envRate(const char* name, double fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    const double r = std::strtod(v, &end);
    // "0.5" is accepted and "1e9" is refused. "nan" is refused too, because every comparison with
    // NaN is false.
    if (end && *end == '\0' && r >= 0 && r < 1e9) return r;
    notReadable(name, v, "a number of 0 or more");
    return fallback;
}

std::int64_t envInt64(const char* name, std::int64_t fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    const long long n = std::strtoll(v, &end, 10);
    if (end && *end == '\0' && n > 0) return static_cast<std::int64_t>(n);
    notReadable(name, v, "a whole number above 0");
    return fallback;
}

Settings& current() {
    // Initialised on the first call only, and the language makes that first initialisation
    // thread-safe.
    static Settings s = settingsFromEnvironment();
    return s;
}

}  // namespace

Settings settingsFromEnvironment() {
    // Cleared first, so the list describes only this call.
    unreadable.clear();
    Settings s;
    s.searchHost = envOr("COLLECTOR_SEARCH_HOST", COLLECTOR_DEFAULT_SEARCH_HOST);
    s.cardHost = envOr("COLLECTOR_CARD_HOST", COLLECTOR_DEFAULT_CARD_HOST);
    s.memberDomain = envOr("COLLECTOR_MEMBER_DOMAIN", COLLECTOR_DEFAULT_MEMBER_DOMAIN);
    s.updateHost = envOr("COLLECTOR_UPDATE_HOST", COLLECTOR_DEFAULT_UPDATE_HOST);
    s.updatePubkey =
        chooseUpdateKey(COLLECTOR_DEFAULT_UPDATE_PUBKEY, std::getenv("COLLECTOR_UPDATE_PUBKEY"));
    s.connectTimeoutMs = envLong("COLLECTOR_CONNECT_TIMEOUT_MS", s.connectTimeoutMs);
    s.totalTimeoutMs = envLong("COLLECTOR_TOTAL_TIMEOUT_MS", s.totalTimeoutMs);
    s.maxBodyBytes = static_cast<std::size_t>(
        envLong("COLLECTOR_MAX_BODY_BYTES", static_cast<long>(s.maxBodyBytes)));
    // The value is capped after it is read, so "500" becomes 100 with no notice recorded.
    s.retries = static_cast<int>(std::min(envCount("COLLECTOR_RETRIES", s.retries), 100L));
    s.retryBaseMs = envCount("COLLECTOR_RETRY_BASE_MS", s.retryBaseMs);
    s.retryMaxMs = envCount("COLLECTOR_RETRY_MAX_MS", s.retryMaxMs);
    s.maxRatePerHost = envRate("COLLECTOR_MAX_RATE", s.maxRatePerHost);
    s.proxy = envOr("COLLECTOR_PROXY", "");
    s.leadOwner = envOr("COLLECTOR_LEAD_OWNER", "");
    s.leaseSeconds =
        envInRange("COLLECTOR_LEASE_S", s.leaseSeconds, kMinLeaseSeconds, kMaxLeaseSeconds);

    // Updates.
    s.ownVersion = std::string(buildVersion());
    s.updateMaxBytes = envInt64("COLLECTOR_UPDATE_MAX_BYTES", s.updateMaxBytes);
    s.updateMinBytesPerSecond = envInt64("COLLECTOR_UPDATE_MIN_SPEED", s.updateMinBytesPerSecond);
    s.updateSpeedGraceMs = envLong("COLLECTOR_UPDATE_SPEED_GRACE_MS", s.updateSpeedGraceMs);
    return s;
}

std::string chooseUpdateKey(const std::string& builtIn, const char* fromEnvironment) {
    if (!builtIn.empty()) return builtIn;
    return fromEnvironment ? std::string(fromEnvironment) : std::string();
}

const std::vector<std::string>& unreadableSettings() { return unreadable; }

const Settings& settings() { return current(); }

std::int64_t leaseMilliseconds(const Settings& s) {
    // The clamp also covers values set through setSettings(), which bypass envInRange. For
    // example, 0 becomes 1000 and 86400 becomes 86,400,000, computed in 64 bits.
    return std::int64_t{std::clamp(s.leaseSeconds, kMinLeaseSeconds, kMaxLeaseSeconds)} * 1000;
}

// A plain assignment to the shared static with no lock, which is why it must come before any
// reader thread starts.
void setSettings(const Settings& s) { current() = s; }

}  // namespace collector
