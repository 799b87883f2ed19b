#pragma once
// One thread that stores and prints the collected rows, so a task's requests
// never wait on the disk. Jobs run in the order they were posted.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace collector::cli {

class RowWriter {
public:
    RowWriter();
    ~RowWriter();  // runs what is queued, then ends
    RowWriter(const RowWriter&) = delete;
    RowWriter& operator=(const RowWriter&) = delete;

    // Queues a job; waits while the queue is full (the disk is slower than
    // the network), so memory stays bounded.
    void post(std::function<void()> job);

    // Waits until every job posted before the call has run.
    void drain();

private:
    void run();

    static constexpr std::size_t kMaxQueued = 4096;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> queue_;
    std::size_t posted_ = 0;
    std::size_t done_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace collector::cli
