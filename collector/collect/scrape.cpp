#include "scrape.h"

#include "common/gbk_text.h"
#include "common/http_get.h"
#include "contact_extract.h"
#include "marketplace_url.h"
#include "status_texts.h"
#include "task_events.h"

namespace collector {
namespace {

// The page's text up to its first zero byte; empty when the request failed.
std::string fetchText(const std::string& url, const char* what, TaskEvents& events,
                      std::stop_token stop) {
    HttpResponse res = httpFetch(url, stop);
    if (!res.ok && !stop.stop_requested()) events.requestFailed(what, res.error);
    return gbk::cutAtZero(std::move(res.body));
}

}  // namespace

std::size_t scrapeContactCards(const std::vector<std::string>& queue, TaskEvents& events,
                               std::stop_token stop) {
    const std::size_t n = queue.size();
    events.started(n);
    for (std::size_t i = 1; i <= n; ++i) {
        if (stop.stop_requested()) return i - 1;
        events.status(kScrapeStatus, status_text::analysingMember(i, n));
        const std::string& id = queue[i - 1];
        // The card first, then the contact page; each failed request counts as
        // an empty text and the member still gives its row.
        const std::string cardText = fetchText(memberCardUrl(id), "member card", events, stop);
        // An ID that cannot be a host label has no contact page to fetch.
        const std::string pageUrl = contactPageUrl(id);
        const std::string contactPageText =
            pageUrl.empty() ? std::string() : fetchText(pageUrl, "contact page", events, stop);
        if (stop.stop_requested()) return i - 1;
        events.recordCollected(i, extractContact(cardText, contactPageText));
    }
    events.status(kScrapeStatus, status_text::scrapeFinished(n));
    events.finished(n);
    return n;
}

}  // namespace collector
