#pragma once
// The team's queue of keywords: the unit a team shares out. Any number of
// workers take keywords from one queue, each keyword by one worker.
// One of the store's roles (store.h): callers take the role they use.

#include <optional>
#include <string>

#include "store/task_types.h"

namespace collector {

class KeywordQueue {
public:
    virtual ~KeywordQueue() = default;

    virtual Enqueued enqueue(const std::string& keyword) = 0;
    // Takes the oldest queued keyword (or one whose worker is gone or whose
    // lease ran out) for this process; nothing when none is left.
    virtual std::optional<std::string> claimQueued() = 0;
    // The keyword's work ended (complete or not): it leaves the queue, while
    // it is still this process's.
    virtual bool finishQueued(const std::string& keyword) = 0;
    virtual QueueCounts queueCounts() = 0;
};

}  // namespace collector
