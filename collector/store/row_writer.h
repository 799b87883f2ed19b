#pragma once
// One thread that stores and prints the collected rows, so a task's requests
// never wait on the disk. Jobs run in the order they were posted; a job may
// wait for a time of its own (a group commit's deadline) and then holds the
// ones after it until that time, a drain(), or an ordinary post().

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "common/non_copyable.h"

namespace collector {

class RowWriter : NonCopyable {
public:
    RowWriter();
    ~RowWriter();  // runs what is queued, then ends

    // Queues a job; waits while the queue is full (the disk is slower than
    // the network), so memory stays bounded.
    void post(std::function<void()> job);
    // Queues a job that runs at `due` at the latest: earlier when a job is
    // posted after it or a drain() asks for everything.
    void postBy(std::chrono::steady_clock::time_point due, std::function<void()> job);

    // Runs every job posted before the call (those waiting for their time
    // too) and waits until they have run.
    void drain();

private:
    struct Job {
        std::function<void()> run;
        std::chrono::steady_clock::time_point due;  // min(): at once
    };
    void add(Job job);
    // Jobs waiting for their time run at once (call under the lock).
    void releaseWaiting();
    void run();

    static constexpr std::size_t kMaxQueued = 4096;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> queue_;
    std::size_t posted_ = 0;
    std::size_t done_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace collector
