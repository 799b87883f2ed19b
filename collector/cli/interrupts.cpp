#include "interrupts.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <unistd.h>
#endif

#include <algorithm>

#include "collect/task_runner.h"

namespace collector::cli {

void Interrupts::stopAll() {
    interrupted_ = true;
    for (TaskRunner* r : running_) r->requestStop();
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

#ifdef _WIN32

namespace {

std::mutex instanceMutex;
Interrupts* instance = nullptr;
void (*stopInstance)(Interrupts*) = nullptr;

// The system calls the handler on a thread of its own; for a closed console,
// log-off or shut-down it ends the process when the handler returns, so the
// handler then never returns: the process ends when main() does.
BOOL WINAPI onControl(DWORD type) {
    {
        std::lock_guard lock(instanceMutex);
        if (!instance) return FALSE;
        stopInstance(instance);
    }
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT)
        for (;;) Sleep(1000);
    return TRUE;
}

}  // namespace

Interrupts::Interrupts() {
    {
        std::lock_guard lock(instanceMutex);
        instance = this;
        stopInstance = [](Interrupts* self) {
            std::lock_guard inner(self->mutex_);
            self->stopAll();
        };
    }
    SetConsoleCtrlHandler(&onControl, TRUE);
}

Interrupts::~Interrupts() {
    SetConsoleCtrlHandler(&onControl, FALSE);
    std::lock_guard lock(instanceMutex);
    instance = nullptr;
}

#else

Interrupts::Interrupts() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    watcher_ = std::thread([this] {
        for (int count = 0;; ++count) {
            int sig = 0;
            sigwait(&set_, &sig);
            if (sig == SIGTERM && done_) return;  // our own wake-up at the end
            if (count > 0) _exit(128 + sig);       // asked twice: end at once
            signal_ = sig;
            std::lock_guard lock(mutex_);
            stopAll();
        }
    });
}

Interrupts::~Interrupts() {
    done_ = true;
    pthread_kill(watcher_.native_handle(), SIGTERM);
    watcher_.join();
}

#endif

}  // namespace collector::cli
