#pragma once
// Rows and task-state writes gathered while the disk is busy and committed
// together: the writer thread takes everything that has piled up since its
// last turn and stores it in one transaction (each member's row still lands
// with its state), then runs each write's follow-up (printing the row) in
// the order the writes came, with what became of the write.

#include <functional>
#include <mutex>
#include <vector>

#include "store/store.h"

namespace collector::cli {

class StateBatch {
public:
    explicit StateBatch(Store& state) : state_(state) {}

    // Queues a write; `then` runs after the write was tried, with its outcome.
    void add(StateWrite write, std::function<void(WriteOutcome)> then);
    // Stores every queued write, then runs their follow-ups. Call it from one
    // thread (the writer's), after each add().
    void flush();

private:
    Store& state_;
    std::mutex mutex_;
    std::vector<StateWrite> writes_;
    std::vector<std::function<void(WriteOutcome)>> then_;
};

}  // namespace collector::cli
