#pragma once
// Stops every running task on SIGINT or SIGTERM; on Windows on Ctrl+C,
// Ctrl+Break, a closed console window, log-off or shut-down.

#ifndef _WIN32
#include <signal.h>
#endif

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "common/non_copyable.h"

namespace collector {
class TaskRunner;
}

namespace collector::cli {

class Interrupts : NonCopyable {
public:
    Interrupts();
    ~Interrupts();

    void add(TaskRunner* r);
    void remove(TaskRunner* r);
    bool interrupted() const { return interrupted_; }
    // The exit code of an interrupted run: 128 + the signal (130 for SIGINT
    // and Ctrl+C, 143 for SIGTERM).
    int exitCode() const { return 128 + signal_; }

private:
    void stopAll();  // under mutex_

#ifndef _WIN32
    sigset_t set_;
    std::thread watcher_;
    std::atomic<bool> done_{false};
#endif
    std::mutex mutex_;
    std::vector<TaskRunner*> running_;
    std::atomic<bool> interrupted_{false};
    std::atomic<int> signal_{2};
};

}  // namespace collector::cli
