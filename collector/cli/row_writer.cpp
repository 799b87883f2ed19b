/*
 * Runs posted jobs on one background thread from a deque capped at `kMaxQueued`. `post`, `drain`
 * and the worker share `mutex_` and the single condition variable `changed_`, notified on every
 * change, so blocked posters, drainers and the worker each recheck their own condition.
 */
#include "row_writer.h"

namespace collector::cli {

// `thread_` is declared last, so the queue, counters and flag exist before `run` starts.
RowWriter::RowWriter() : thread_([this] { run(); }) {}

RowWriter::~RowWriter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void RowWriter::post(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return queue_.size() < kMaxQueued; });
    queue_.push_back(std::move(job));
    ++posted_;
    lock.unlock();
    changed_.notify_all();
}

void RowWriter::drain() {
    std::unique_lock lock(mutex_);
    // Snapshot of the count: jobs posted after this call do not lengthen the wait.
    const std::size_t target = posted_;
    changed_.wait(lock, [&] { return done_ >= target; });
}

void RowWriter::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        // After `stopping_` is set the loop keeps going until the queue is empty, so queued jobs
        // still run.
        if (queue_.empty()) return;  // stopping, and nothing left
        std::function<void()> job = std::move(queue_.front());
        queue_.pop_front();
        // The lock is released while the job runs, so `post` can keep queueing meanwhile.
        lock.unlock();
        changed_.notify_all();  // room in the queue
        job();
        lock.lock();
        ++done_;
        changed_.notify_all();
    }
}

}  // namespace collector::cli
