#include "store/state_batch.h"

namespace collector {

void StateBatch::add(StateWrite write, std::function<void(WriteOutcome)> then) {
    const bool member = write.kind == StateWrite::Member;
    bool first = false, full = false;
    {
        std::lock_guard lock(mutex_);
        first = writes_.empty();
        writes_.push_back(std::move(write));
        then_.push_back(std::move(then));
        if (member) full = ++members_ >= kMaxMembers;
    }
    if (!member || full)
        // A queue or a failed search is stored at once (members are claimed
        // only from a stored queue); a full batch too.
        writer_.post([this] { flush(); });
    else if (first)
        writer_.postBy(std::chrono::steady_clock::now() + kMaxWait, [this] { flush(); });
}

void StateBatch::flush() {
    std::vector<StateWrite> writes;
    std::vector<std::function<void(WriteOutcome)>> then;
    {
        std::lock_guard lock(mutex_);
        writes.swap(writes_);
        then.swap(then_);
        members_ = 0;
    }
    if (writes.empty()) return;
    const std::vector<WriteOutcome> outcomes = state_.write(writes);
    for (std::size_t i = 0; i < then.size(); ++i)
        if (then[i]) then[i](outcomes[i]);
}

}  // namespace collector
