#pragma once
// A task's worker: one thread runs the harvest and then the scraping run (a
// new search), or the scraping run over the members a task cut short still
// has to do (a resumed task), reporting through TaskEvents. Destroying the
// runner stops the thread (its transfer or its wait is ended) and joins it.

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "common/non_copyable.h"
#include "task_plan.h"

namespace collector {

class TaskEvents;

class TaskRunner : NonCopyable {
public:
    // `events` must outlive the runner.
    TaskRunner(std::string keyword, TaskEvents& events, TaskPlan plan = TaskPlan::newSearch());
    ~TaskRunner();

    void start();
    void requestStop();
    // A stop was asked for (readable from any thread, the task's own too).
    bool stopRequested() const { return stopAsked_.load(); }
    void join();
    // True once the thread's work has ended, whether it ran to the end or was
    // stopped.
    bool finished() const { return finished_.load(); }
    // True once the task has worked through every member it had to do, each
    // collected or failed (false while it runs, when it was stopped before
    // the end and when its search failed).
    bool completed() const { return completed_.load(); }
    // True when the search page could not be fetched.
    bool searchFailed() const { return searchFailed_.load(); }
    const std::string& keyword() const { return keyword_; }

private:
    void run(std::stop_token stop);

    std::string keyword_;
    TaskEvents& events_;
    TaskPlan plan_;
    std::atomic<bool> finished_{false};
    std::atomic<bool> searchFailed_{false};
    std::atomic<bool> completed_{false};
    std::atomic<bool> stopAsked_{false};
    std::jthread thread_;
};

}  // namespace collector
