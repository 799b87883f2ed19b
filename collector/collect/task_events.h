#pragma once
// How a running collection task reports. Called on the task's worker thread,
// in the order the task does its work; the program decides where the reports
// go (views, the database, lines on standard output).

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "common/contact_record.h"

namespace collector {

// Status-bar parts: part 0 carries the harvest's texts, part 1 the scraping
// progress.
enum StatusPart : int { kHarvestStatus = 0, kScrapeStatus = 1 };

class TaskEvents {
public:
    virtual ~TaskEvents() = default;
    // A status text (GBK) for a part of the status bar.
    virtual void status(int part, const std::string& gbkText) = 0;
    // The search page was fetched; `queue` holds its member IDs in page
    // order. Called before started(); not called on a resumed task whose
    // queue was kept.
    virtual void harvested(const std::vector<std::string>& queue) { static_cast<void>(queue); }
    // The search page could not be fetched, retries included: the task ends
    // here, with nothing queued; it can be resumed later.
    virtual void searchFailed(const std::string& error) { static_cast<void>(error); }
    // A refresh: the search page named `added` (in page order, each once),
    // members the task's `before` queued ones do not hold; they take the
    // queue positions after them. Called instead of harvested(), before
    // started(), also when nothing is new.
    virtual void queueExtended(std::size_t before, const std::vector<std::string>& added) {
        static_cast<void>(before);
        static_cast<void>(added);
    }
    // A refresh whose search page could not be fetched: the task is left as
    // it was (complete). Called instead of searchFailed().
    virtual void refreshFailed(const std::string& error) { static_cast<void>(error); }
    // The scraping run starts with `total` queued members (the task-list row).
    virtual void started(std::size_t total) = 0;
    // Member `i` (1-based queue position) has been worked out.
    virtual void recordCollected(std::size_t i, const ContactRecord& record) = 0;
    // Member `i` could not be collected: a request still failed after its
    // retries. `record` holds what is known (twelve empty fields when the
    // card failed; the card's fields when only the contact page failed);
    // `error` says which request failed and why.
    virtual void memberFailed(std::size_t i, const ContactRecord& record,
                              const std::string& error) {
        static_cast<void>(i);
        static_cast<void>(record);
        static_cast<void>(error);
    }
    // The number of requests made for member `i` this time (two, plus its
    // retries), told just before its recordCollected or memberFailed.
    virtual void memberTries(std::size_t i, std::size_t tries) {
        static_cast<void>(i);
        static_cast<void>(tries);
    }
    // The scraping run has handled all `total` members (not called when the
    // task was stopped before the end).
    virtual void finished(std::size_t total) = 0;
    // A request failed for a transient reason and will be tried again;
    // `what` names the page, `error` says why.
    virtual void requestRetried(const std::string& what, const std::string& error) {
        static_cast<void>(what);
        static_cast<void>(error);
    }
    // A request failed for good (after its retries, or for a reason a retry
    // cannot mend). For diagnostics; the member or search failure follows.
    virtual void requestFailed(const std::string& what, const std::string& error) {
        static_cast<void>(what);
        static_cast<void>(error);
    }
    // The task is about to wait `wait` (more than two seconds) before its
    // next request: `why` says for what (a host's Retry-After, its pacing, a
    // backoff). Told once per wait, by one task when several wait for the
    // same host.
    virtual void waiting(std::chrono::milliseconds wait, const std::string& why) {
        static_cast<void>(wait);
        static_cast<void>(why);
    }
};

}  // namespace collector
