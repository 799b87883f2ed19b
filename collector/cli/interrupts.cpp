#include "interrupts.h"

#include <pthread.h>

#include <algorithm>

#include "collect/task_runner.h"

namespace collector::cli {

Interrupts::Interrupts() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    watcher_ = std::thread([this] {
        int sig = 0;
        sigwait(&set_, &sig);
        if (sig == SIGTERM && done_) return;  // our own wake-up at the end
        interrupted_ = true;
        std::lock_guard lock(mutex_);
        for (TaskRunner* r : running_) r->requestStop();
    });
}

Interrupts::~Interrupts() {
    done_ = true;
    pthread_kill(watcher_.native_handle(), SIGTERM);
    watcher_.join();
}

void Interrupts::add(TaskRunner* r) {
    std::lock_guard lock(mutex_);
    running_.push_back(r);
    if (interrupted_) r->requestStop();
}

void Interrupts::remove(TaskRunner* r) {
    std::lock_guard lock(mutex_);
    std::erase(running_, r);
}

}  // namespace collector::cli
