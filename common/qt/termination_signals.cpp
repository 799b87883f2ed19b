#include "common/qt/termination_signals.h"

#include <QCoreApplication>
#include <QPointer>

#ifdef _WIN32
#include <QAbstractNativeEventFilter>
#include <windows.h>
#else
#include <QSocketNotifier>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace collector {

#ifndef _WIN32

namespace {

int signalPipe[2] = {-1, -1};

// Only what is safe in a signal handler: one write to the pipe.
void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[0], &byte, 1);
}

}  // namespace

void closeOnTerminationSignals(std::function<bool()> closeWindow, QObject* context) {
    if (signalPipe[0] != -1) return;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return;
    QObject* owner = context ? context : QCoreApplication::instance();
    auto* notifier = new QSocketNotifier(signalPipe[1], QSocketNotifier::Read, owner);
    QObject::connect(notifier, &QSocketNotifier::activated, owner,
                     [close = std::move(closeWindow)] {
                         char byte = 0;
                         [[maybe_unused]] const ssize_t n = ::read(signalPipe[1], &byte, 1);
                         if (close()) QCoreApplication::exit(0);
                     });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int s : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(s, &action, nullptr);
}

#else

namespace {

// Windows ends the process as soon as WM_ENDSESSION has been answered, so the
// window is closed right there, synchronously, and work that must finish
// first is waited for. (WM_CLOSE reaches the window's close box handling
// through Qt itself.)
class EndSessionFilter : public QAbstractNativeEventFilter {
public:
    EndSessionFilter(std::function<bool()> closeWindow, QObject* context)
        : close_(std::move(closeWindow)), context_(context), bound_(context != nullptr) {}
    bool nativeEventFilter(const QByteArray&, void* message, qintptr*) override {
        const MSG* msg = static_cast<const MSG*>(message);
        if (msg->message != WM_ENDSESSION || !msg->wParam || ended_) return false;
        if (bound_ && !context_) return false;  // the window is gone already
        ended_ = true;
        while (!close_()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QCoreApplication::exit(0);
        return false;  // Qt goes on with its own handling (aboutToQuit)
    }

private:
    std::function<bool()> close_;
    QPointer<QObject> context_;
    bool bound_;
    bool ended_ = false;
};

}  // namespace

void closeOnTerminationSignals(std::function<bool()> closeWindow, QObject* context) {
    static EndSessionFilter* filter = nullptr;
    if (filter) return;
    filter = new EndSessionFilter(std::move(closeWindow), context);
    QCoreApplication::instance()->installNativeEventFilter(filter);
}

#endif

}  // namespace collector
