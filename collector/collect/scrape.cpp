#include "scrape.h"

#include "common/http_get.h"
#include "contact_extract.h"
#include "marketplace_url.h"
#include "status_texts.h"
#include "task_events.h"

namespace collector {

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
        const std::string cardText = httpGetText(memberCardUrl(id), stop);
        const std::string pageUrl = contactPageUrl(id);
        const std::string contactPageText = pageUrl.empty() ? std::string()
                                                            : httpGetText(pageUrl, stop);
        if (stop.stop_requested()) return i - 1;
        events.recordCollected(i, extractContact(cardText, contactPageText));
    }
    events.status(kScrapeStatus, status_text::scrapeFinished(n));
    events.finished(n);
    return n;
}

}  // namespace collector
