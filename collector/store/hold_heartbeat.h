#pragma once
// Keeps this process's task holds alive: a thread that renews their heartbeat
// a few times per lease, so another machine's process does not take over a
// task that is still being worked on. Ending it does not release the holds;
// the program releases them when it is done with its tasks.

#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/non_copyable.h"

namespace collector {

class TaskClaims;

class HoldHeartbeat : NonCopyable {
public:
    explicit HoldHeartbeat(TaskClaims& store);
    ~HoldHeartbeat();

private:
    TaskClaims& store_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::jthread thread_;
};

}  // namespace collector
