#pragma once
// Stops every running task on SIGINT or SIGTERM.

#include <signal.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace collector {
class TaskRunner;
}

namespace collector::cli {

class Interrupts {
public:
    Interrupts();
    ~Interrupts();
    Interrupts(const Interrupts&) = delete;
    Interrupts& operator=(const Interrupts&) = delete;

    void add(TaskRunner* r);
    void remove(TaskRunner* r);
    bool interrupted() const { return interrupted_; }

private:
    sigset_t set_;
    std::thread watcher_;
    std::mutex mutex_;
    std::vector<TaskRunner*> running_;
    std::atomic<bool> interrupted_{false};
    std::atomic<bool> done_{false};
};

}  // namespace collector::cli
