/*
 * Collects writes and their follow-ups under a lock; flush() takes them all, stores them in one
 * call and hands each follow-up its outcome by position.
 */
#include "state_batch.h"

namespace collector::cli {

void StateBatch::add(StateWrite write, std::function<void(WriteOutcome)> then) {
    std::lock_guard lock(mutex_);
    writes_.push_back(std::move(write));
    then_.push_back(std::move(then));
}

void StateBatch::flush() {
    std::vector<StateWrite> writes;
    std::vector<std::function<void(WriteOutcome)>> then;
    {
        std::lock_guard lock(mutex_);
        // Swapping under the lock lets add() go on while the store writes.
        writes.swap(writes_);
        then.swap(then_);
    }
    if (writes.empty()) return;
    const std::vector<WriteOutcome> outcomes = state_.write(writes);
    for (std::size_t i = 0; i < then.size(); ++i)
        if (then[i]) then[i](outcomes[i]);
}

}  // namespace collector::cli
