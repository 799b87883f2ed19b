/*
 * Classifies answers as worth retrying or not, works out how long to wait before each retry, and
 * runs the retry loop. fetchWithRetry calls politeFetch, which waits for the host's slot in the
 * shared HostPacer, fetches and reports the answer back to the pacer. isTransientFailure then
 * decides whether to go again, retryDelay picks the wait, and waitToRetry sleeps until it ends. A
 * stop request during any of these waits ends the loop with a response marked stopped, and no
 * further request is made.
 */
#include "http_retry.h"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <random>

#include "host_pacer.h"
#include "settings.h"

namespace collector {

// Checking stopped first means a stopped request is never retried. A complete answer is judged
// only by its status, and a failed request by libcurl's code.
bool isTransientFailure(const HttpResponse& r) {
    if (r.stopped) return false;
    if (r.ok) {
        switch (r.status) {
        case 408: case 429: case 500: case 502: case 503: case 504:
            return true;
        default:
            return false;
        }
    }
    if (r.overCap) return false;  // the same body would be too large again
    // Resolution, connection, timeout and mid-transfer errors, which a later try may not meet
    // again.
    switch (static_cast<CURLcode>(r.curlCode)) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return true;
    default:
        return false;
    }
}

// A subset of the transient libcurl codes: the connection was cut during the exchange rather than
// never made.
bool isDroppedConnection(const HttpResponse& r) {
    if (r.ok || r.stopped || r.overCap) return false;
    switch (static_cast<CURLcode>(r.curlCode)) {
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
        return true;
    default:
        return false;
    }
}

std::string failureText(const HttpResponse& r) {
    if (r.ok) return "HTTP " + std::to_string(r.status);
    return r.error.empty() ? std::string("request failed") : r.error;
}

std::optional<std::chrono::milliseconds> parseRetryAfter(std::string_view value,
                                                         std::chrono::system_clock::time_point now) {
    // An empty value means no Retry-After header was sent, so retryDelay falls back to its own
    // backoff.
    if (value.empty()) return std::nullopt;
    if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // More than 9 digits is taken as 999,999,999 seconds without parsing it, so seconds * 1000
        // cannot overflow. For example, "120" gives 120000 ms.
        if (value.size() > 9) return std::chrono::milliseconds(999'999'999'000LL);
        long seconds = 0;
        for (char c : value) seconds = seconds * 10 + (c - '0');
        return std::chrono::milliseconds(seconds * 1000LL);
    }
    // An HTTP date in any of its three forms; libcurl's parser knows them.
    const std::string text(value);
    // curl_getdate returns -1 for text it cannot read as a date.
    const time_t when = curl_getdate(text.c_str(), nullptr);
    if (when == -1) return std::nullopt;
    const auto at = std::chrono::system_clock::from_time_t(when);
    if (at <= now) return std::chrono::milliseconds(0);
    return std::chrono::duration_cast<std::chrono::milliseconds>(at - now);
}

std::chrono::milliseconds retryDelay(int retry, const HttpResponse& response, long baseMs,
                                     long maxMs, double random) {
    // A Retry-After value wins over every other rule, capped at maxMs. For example, "3600" with
    // maxMs 60000 gives 60000 ms.
    if (auto after = parseRetryAfter(response.retryAfter, std::chrono::system_clock::now()))
        return std::min(*after, std::chrono::milliseconds(maxMs));
    if (retry == 1 && isDroppedConnection(response)) return std::chrono::milliseconds(0);
    // Example: baseMs 500 and retry 3 give shift 2 and full 2000 ms, and random 0.25 then gives
    // 500 ms. The clamp keeps the power of two within 2^30.
    const int shift = std::clamp(retry - 1, 0, 30);
    const double full = std::min(static_cast<double>(baseMs) * std::ldexp(1.0, shift),
                                 static_cast<double>(maxMs));
    return std::chrono::milliseconds(static_cast<long long>(random * full));
}

double retryJitter() {
    // One engine per thread, seeded once, so no lock is needed.
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

bool sleepUntil(RetryClock::time_point when, std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is always false, so only the deadline or a stop request ends the wait. The
    // local mutex exists only because this stop-token overload requires one.
    cv.wait_until(lock, stop, when, [] { return false; });
    return !stop.stop_requested();
}

HttpResponse politeFetch(const std::string& url, std::stop_token stop, const WaitNotice& notice) {
    HostPacer& pacer = HostPacer::shared();
    const std::string host = HostPacer::hostOf(url);
    // A false from acquire becomes a stopped response, and no request is sent.
    if (!pacer.acquire(host, stop, notice)) {
        HttpResponse stopped;
        stopped.stopped = true;
        stopped.error = "stopped";
        return stopped;
    }
    HttpResponse r = httpFetch(url, stop);
    // Only an answer's Retry-After goes to the pacer, in ms capped at 2^30 so it fits a long. A
    // value of -1 means the answer had none.
    long retryAfterMs = -1;
    if (r.ok && !r.retryAfter.empty()) {
        if (auto after = parseRetryAfter(r.retryAfter, std::chrono::system_clock::now()))
            retryAfterMs = static_cast<long>(std::min<long long>(after->count(), 1LL << 30));
    }
    pacer.report(host, r, retryAfterMs);
    return r;
}

std::string retryWaitReason(const HttpResponse& failed) {
    return failed.ok && !failed.retryAfter.empty() ? "the host asked to retry later"
                                                   : "retrying after " + failureText(failed);
}

bool waitToRetry(const std::string& url, RetryClock::time_point when, const HttpResponse& failed,
                 std::stop_token stop, const WaitNotice& notice) {
    const auto now = RetryClock::now();
    // The notice goes out only for waits longer than kNoticeableWait, and only if the pacer grants
    // this host's notice for this deadline. ceil turns 1.2 ms into 2 ms.
    if (notice && when - now > kNoticeableWait &&
        HostPacer::shared().claimNotice(HostPacer::hostOf(url), when))
        notice(std::chrono::ceil<std::chrono::milliseconds>(when - now), retryWaitReason(failed));
    return sleepUntil(when, stop);
}

HttpResponse fetchWithRetry(const std::string& url, std::stop_token stop,
                            const std::function<void(const HttpResponse&)>& onRetry, int* tries,
                            const WaitNotice& notice) {
    const Settings& s = settings();
    int made = 0;
    // retry counts the retries done, so the first request has retry 0. With s.retries at 3, at
    // most 4 requests are made.
    for (int retry = 0;; ++retry) {
        HttpResponse r = politeFetch(url, stop, notice);
        ++made;
        if (tries) *tries = made;
        // A non-transient answer, or the last allowed try, is returned as it came.
        if (!isTransientFailure(r) || retry >= s.retries) return r;
        if (onRetry) onRetry(r);
        // retryDelay numbers retries from 1.
        const auto wait = retryDelay(retry + 1, r, s.retryBaseMs, s.retryMaxMs, retryJitter());
        if (!waitToRetry(url, RetryClock::now() + wait, r, stop, notice)) {
            HttpResponse stopped;
            stopped.stopped = true;
            stopped.error = "stopped";
            return stopped;
        }
    }
}

}  // namespace collector
