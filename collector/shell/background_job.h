#pragma once
// A long job of the window (an export, an import) on a thread of its own:
// asked to stop by its window's cancel button, or given up when the program
// closes (its end is then not reported).

#include <atomic>
#include <functional>
#include <thread>
#include <utility>

#include "common/non_copyable.h"

namespace collector {

class BackgroundJob : NonCopyable {
public:
    ~BackgroundJob() { abandon(); }

    // Starts `work`; the job before it has ended.
    void start(std::function<void()> work) {
        cancelled_ = false;
        abandoned_ = false;
        thread_ = std::thread(std::move(work));
    }
    bool running() const { return thread_.joinable(); }
    void cancel() { cancelled_ = true; }
    bool cancelled() const { return cancelled_; }
    // Its end came (on the UI thread): the thread is joined.
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    // At exit: asked to stop and waited for. False when no job ran.
    bool abandon() {
        if (!thread_.joinable()) return false;
        cancelled_ = true;
        abandoned_ = true;
        thread_.join();
        return true;
    }
    bool abandoned() const { return abandoned_; }

private:
    std::thread thread_;
    std::atomic<bool> cancelled_{false};
    bool abandoned_ = false;
};

}  // namespace collector
