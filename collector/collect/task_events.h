#pragma once
// How a running collection task reports. Called on the task's worker thread,
// in the order the task does its work; the program decides where the reports
// go (views, the database, lines on standard output).

#include <cstddef>
#include <string>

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
    // The scraping run starts with `total` queued members (the task-list row).
    virtual void started(std::size_t total) = 0;
    // Member `i` (1-based) of the queue has been worked out.
    virtual void recordCollected(std::size_t i, const ContactRecord& record) = 0;
    // The scraping run has handled all `total` members (not called when the
    // task was stopped before the end).
    virtual void finished(std::size_t total) = 0;
    // A request failed (it counts as an empty page and the work goes on);
    // `what` names the page, `error` says why. For diagnostics only.
    virtual void requestFailed(const std::string& what, const std::string& error) {
        static_cast<void>(what);
        static_cast<void>(error);
    }
};

}  // namespace collector
