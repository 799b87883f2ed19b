#pragma once
// A new-search task's worker: one thread runs the harvest and then the
// scraping run, reporting through TaskEvents. Destroying the runner stops the
// thread (its transfer is aborted) and joins it.

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace collector {

class TaskEvents;

class TaskRunner {
public:
    // `events` must outlive the runner.
    TaskRunner(std::string keyword, TaskEvents& events);
    ~TaskRunner();
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;

    void start();
    void requestStop();
    void join();
    // True once the thread's work has ended, whether it ran to the end or was
    // stopped.
    bool finished() const { return finished_.load(); }
    // True once the task has worked through its whole queue (false while it
    // runs and when it was stopped before the end).
    bool completed() const { return completed_.load(); }
    const std::string& keyword() const { return keyword_; }

private:
    void run(std::stop_token stop);

    std::string keyword_;
    TaskEvents& events_;
    std::atomic<bool> finished_{false};
    std::atomic<bool> completed_{false};
    std::jthread thread_;
};

}  // namespace collector
