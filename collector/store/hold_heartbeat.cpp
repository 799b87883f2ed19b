#include "store/hold_heartbeat.h"

#include <algorithm>
#include <chrono>

#include "common/settings.h"
#include "store/store.h"

namespace collector {

HoldHeartbeat::HoldHeartbeat(TaskClaims& store) : store_(store) {
    // A third of the lease: two heartbeats may be late before a hold lapses.
    const auto period = std::chrono::milliseconds(leaseMilliseconds() / 3);
    thread_ = std::jthread([this, period](std::stop_token stop) {
        std::unique_lock lock(mutex_);
        while (!wake_.wait_for(lock, stop, period, [] { return false; })) {
            if (stop.stop_requested()) return;
            lock.unlock();
            store_.renewHolds();
            lock.lock();
        }
    });
}

HoldHeartbeat::~HoldHeartbeat() {
    thread_.request_stop();
    thread_.join();
}

}  // namespace collector
