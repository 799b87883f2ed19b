#pragma once
// Retrying a request that failed for a transient reason (no connection, a
// dropped connection, a timeout, or an answer with status 408, 429, 500, 502,
// 503 or 504), with exponential backoff and jitter; Retry-After is honoured,
// capped by the settings. Every other answer is returned as it came; the
// caller decides what an error status means for its page.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "host_pacer.h"
#include "http_get.h"

namespace collector {

using RetryClock = std::chrono::steady_clock;

// True when trying the same request again may give a different result.
bool isTransientFailure(const HttpResponse& response);

// True when the connection was cut before a whole answer came (nothing, or
// part of one): a fresh connection usually gets it at once.
bool isDroppedConnection(const HttpResponse& response);

// True when an answer carries an error status (400 and above).
inline bool isErrorStatus(const HttpResponse& r) { return r.ok && r.status >= 400; }

// True when a request's answer cannot be used as the page: the request
// failed, or the answer has an error status (a 408, 429 or 5xx once no retry
// is left, any other 4xx at once). An error page is never taken for data.
inline bool fetchFailed(const HttpResponse& r) { return !r.ok || isErrorStatus(r); }

// Why a request failed, for a person: libcurl's reason or "HTTP 503".
std::string failureText(const HttpResponse& r);

// A Retry-After value: delta-seconds or an HTTP date. The wait from `now`
// (zero for a date in the past); empty when the value is neither.
std::optional<std::chrono::milliseconds> parseRetryAfter(
    std::string_view value, std::chrono::system_clock::time_point now);

// The wait before retry number `retry` (1 for the first): the answer's
// Retry-After when it has one; none for the first retry of a dropped
// connection; else a random share of baseMs * 2^(retry-1) ("full jitter":
// retries of many requests spread out, and a task's last members are not
// held back longer than they need on average); never more than maxMs.
// `random` is in [0, 1).
std::chrono::milliseconds retryDelay(int retry, const HttpResponse& response, long baseMs,
                                     long maxMs, double random);

// A jitter source for retryDelay, one per thread.
double retryJitter();

// Sleeps until `when`, or less when a stop is requested; false when stopped.
bool sleepUntil(RetryClock::time_point when, std::stop_token stop);

// One request through the host's pacer (see host_pacer.h), its answer
// reported back to it. `notice` hears of a long wait for the host's pause or
// pace (see HostPacer::acquire).
HttpResponse politeFetch(const std::string& url, std::stop_token stop = {},
                         const WaitNotice& notice = {});

// Why a retry waits, for a person: the server's Retry-After, or the backoff.
std::string retryWaitReason(const HttpResponse& failed);

// Sleeps until `when` before a retry of `url` that failed as `failed`,
// telling `notice` first when the wait is long and no other request of the
// host has told of it; false when stopped.
bool waitToRetry(const std::string& url, RetryClock::time_point when, const HttpResponse& failed,
                 std::stop_token stop, const WaitNotice& notice);

// politeFetch, retried as settings() say while the failure is transient.
// `onRetry` hears each failed try that will be retried. `tries` (when given)
// receives the number of requests made. `notice` hears of long waits.
HttpResponse fetchWithRetry(const std::string& url, std::stop_token stop = {},
                            const std::function<void(const HttpResponse&)>& onRetry = {},
                            int* tries = nullptr, const WaitNotice& notice = {});

}  // namespace collector
