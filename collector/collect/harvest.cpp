#include "harvest.h"

#include <algorithm>

#include "common/gbk_text.h"
#include "common/http_get.h"
#include "common/http_retry.h"
#include "common/settings.h"
#include "marketplace_url.h"
#include "status_texts.h"
#include "task_events.h"

namespace collector {

std::vector<std::string> parseMemberIds(std::string_view page) {
    static constexpr std::string_view kMarker = "companyId=";
    std::vector<std::string> ids;
    std::size_t pos = 1;
    for (;;) {
        // The search starts one byte after the previous occurrence (byte 2 at
        // first), so an occurrence at the very first byte is never read.
        const std::size_t p = gbk::find(page, kMarker, pos + 1);
        if (p == 0) break;
        // The value begins after the marker and one more byte (its opening
        // quote) and must close within a 50-byte window.
        const std::string_view window = gbk::mid(page, p + kMarker.size() + 1, 50);
        const std::size_t quote = gbk::find(window, "\"");
        if (quote > 1) ids.emplace_back(gbk::left(window, quote - 1));
        pos = p;
    }
    return ids;
}

std::optional<std::vector<std::string>> harvestMemberIds(const std::string& keyword,
                                                         TaskEvents& events,
                                                         std::stop_token stop) {
    events.status(kHarvestStatus, status_text::harvestStarted());
    const std::string url = buildMarketplaceUrl(encodeKeyword(keyword), CompanySearch);
    const auto retried = [&](const HttpResponse& r) {
        events.requestRetried("search page", failureText(r));
    };
    const WaitNotice notice = [&](std::chrono::milliseconds wait, const std::string& why) {
        events.waiting(wait, why);
    };
    HttpResponse res = fetchWithRetry(url, stop, retried, nullptr, notice);
    // A round of tries that failed for a transient reason gets one more,
    // after a pause (the second step of the backoff).
    const Settings& s = settings();
    if (s.retries > 0 && !res.stopped && isTransientFailure(res)) {
        retried(res);
        const auto wait = retryDelay(2, res, s.retryBaseMs, s.retryMaxMs, retryJitter());
        if (waitToRetry(url, RetryClock::now() + wait, res, stop, notice))
            res = fetchWithRetry(url, stop, retried, nullptr, notice);
    }
    if (stop.stop_requested()) return std::nullopt;
    if (fetchFailed(res)) {
        const std::string why = failureText(res);
        events.requestFailed("search page", why);
        events.status(kHarvestStatus, status_text::harvestFinished());
        events.searchFailed("search page: " + why);
        return std::nullopt;
    }
    std::vector<std::string> ids = parseMemberIds(gbk::cutAtZero(std::move(res.body)));
    events.status(kHarvestStatus, status_text::harvestFinished());
    events.harvested(ids);
    return ids;
}

}  // namespace collector
