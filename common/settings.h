#pragma once
// Settings of a deployment: host names, the update key, and the limits of the
// HTTP client. Built-in defaults come from the build; each can be overridden
// by an environment variable, read once at first use.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace collector {

// The range of a lease: at least a second, at most a day (a longer one
// would keep a dead worker's members from the team for days).
constexpr long kMinLeaseSeconds = 1;
constexpr long kMaxLeaseSeconds = 24 * 60 * 60;

struct Settings {
    std::string searchHost;    // COLLECTOR_SEARCH_HOST
    std::string cardHost;      // COLLECTOR_CARD_HOST
    std::string memberDomain;  // COLLECTOR_MEMBER_DOMAIN
    std::string updateHost;    // COLLECTOR_UPDATE_HOST
    std::string updatePubkey;  // COLLECTOR_UPDATE_PUBKEY (base64 of the Ed25519 key)
    long connectTimeoutMs = 10'000;             // COLLECTOR_CONNECT_TIMEOUT_MS
    long totalTimeoutMs = 30'000;               // COLLECTOR_TOTAL_TIMEOUT_MS
    std::size_t maxBodyBytes = 32u << 20;       // COLLECTOR_MAX_BODY_BYTES

    // Retries of a request that failed for a transient reason, and politeness.
    int retries = 3;                            // COLLECTOR_RETRIES (further tries after the first)
    long retryBaseMs = 500;                     // COLLECTOR_RETRY_BASE_MS (first backoff)
    long retryMaxMs = 60'000;                   // COLLECTOR_RETRY_MAX_MS (cap of one wait)
    double maxRatePerHost = 0;                  // COLLECTOR_MAX_RATE (requests/s per host; 0 = none)
    std::string proxy;                          // COLLECTOR_PROXY (empty: libcurl's proxy variables)

    // A task's hold (and, on a shared store, a claim) lasts this long without
    // a heartbeat before another machine's process may take it over.
    long leaseSeconds = 30;                     // COLLECTOR_LEASE_S (1 s to one day)
    // Who this program is as a lead's owner on the file (empty: the system
    // user's name); on a team's server it is the login.
    std::string leadOwner;                      // COLLECTOR_LEAD_OWNER

    // --- Updates -------------------------------------------------------
    // The version of this build (COLLECTOR_VERSION at build time; no
    // environment override). Tests set it through setSettings().
    std::string ownVersion;
    // The largest update accepted, in bytes.          COLLECTOR_UPDATE_MAX_BYTES
    std::int64_t updateMaxBytes = std::int64_t{512} << 20;
    // A download slower on average than this many bytes per second, once it
    // has run for updateSpeedGraceMs, is given up: a server that trickles a
    // byte now and then cannot hold the updater open for ever.
    std::int64_t updateMinBytesPerSecond = 1024;     // COLLECTOR_UPDATE_MIN_SPEED
    long updateSpeedGraceMs = 60'000;                // COLLECTOR_UPDATE_SPEED_GRACE_MS
};

// The settings in force. The first call reads the environment.
const Settings& settings();

// The lease of `s` in milliseconds, held to its range whatever was set.
std::int64_t leaseMilliseconds(const Settings& s = settings());

// Replaces the settings in force (tests, and programs that take options).
// Call it before any worker thread reads them.
void setSettings(const Settings& s);

// The built-in defaults with the environment applied.
Settings settingsFromEnvironment();

// The environment's settings that the last settingsFromEnvironment() could not
// read, one line each ("COLLECTOR_RETRIES=abc is not ...; the default is used").
const std::vector<std::string>& unreadableSettings();

// The update key in force: a key built into the program wins; the
// environment's key counts only for a build without one.
std::string chooseUpdateKey(const std::string& builtIn, const char* fromEnvironment);

}  // namespace collector
