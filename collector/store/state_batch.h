#pragma once
// Rows and task-state writes committed in groups: a worker's finished
// members go to the store in one transaction per batch, written by the
// writer thread when 32 members wait or 100 ms after the first of them came,
// whichever is first (and at once for a task's queue or its failed search,
// and whenever the writer is drained). Each member's row still lands with its
// state, and a member stays pending in the store until its batch commits, so
// a process killed loses at most the members of the batch not yet written,
// which resuming fetches again. After the commit each write's follow-up runs
// (printing the row), in the order the writes came, with what became of it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "store/row_writer.h"
#include "store/task_claims.h"

namespace collector {

class StateBatch {
public:
    // Members written in one transaction at most, and how long the first of
    // a batch waits for more.
    // Twice the 16 members / 50 ms first tried: half the commits and round
    // trips (a team's server spends an eighth less per member), rows still
    // shown well within a second.
    static constexpr std::size_t kMaxMembers = 32;
    static constexpr std::chrono::milliseconds kMaxWait{100};

    StateBatch(TaskClaims& state, RowWriter& writer) : state_(state), writer_(writer) {}

    // Queues a write and has the writer store it in time (see above); `then`
    // runs on the writer's thread after the write was tried, with its outcome.
    void add(StateWrite write, std::function<void(WriteOutcome)> then);
    // Stores every queued write in one transaction, then runs their
    // follow-ups. Runs on the writer's thread.
    void flush();

private:
    TaskClaims& state_;
    RowWriter& writer_;
    std::mutex mutex_;
    std::vector<StateWrite> writes_;
    std::vector<std::function<void(WriteOutcome)>> then_;
    std::size_t members_ = 0;  // member writes in writes_
};

}  // namespace collector
