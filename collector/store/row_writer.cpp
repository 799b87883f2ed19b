#include "store/row_writer.h"

namespace collector {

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
    add({std::move(job), std::chrono::steady_clock::time_point::min()});
}

void RowWriter::postBy(std::chrono::steady_clock::time_point due, std::function<void()> job) {
    add({std::move(job), due});
}

void RowWriter::add(Job job) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return queue_.size() < kMaxQueued; });
    // A job that runs at once lets the ones before it run too: jobs keep
    // their order.
    if (job.due == std::chrono::steady_clock::time_point::min()) releaseWaiting();
    queue_.push_back(std::move(job));
    ++posted_;
    lock.unlock();
    changed_.notify_all();
}

void RowWriter::releaseWaiting() {
    for (Job& j : queue_) j.due = std::chrono::steady_clock::time_point::min();
}

void RowWriter::drain() {
    std::unique_lock lock(mutex_);
    releaseWaiting();
    changed_.notify_all();
    const std::size_t target = posted_;
    changed_.wait(lock, [&] { return done_ >= target; });
}

void RowWriter::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, and nothing left
        if (!stopping_ && queue_.front().due > std::chrono::steady_clock::now()) {
            // Its time has not come: wait for it, or for a release.
            const auto due = queue_.front().due;
            changed_.wait_until(lock, due);
            continue;
        }
        std::function<void()> job = std::move(queue_.front().run);
        queue_.pop_front();
        lock.unlock();
        changed_.notify_all();  // room in the queue
        job();
        lock.lock();
        ++done_;
        changed_.notify_all();
    }
}

}  // namespace collector
