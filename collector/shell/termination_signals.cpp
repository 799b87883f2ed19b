#include "termination_signals.h"

#include <QCoreApplication>
#include <QWidget>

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

void closeOnTerminationSignals(QWidget& window) {
    if (signalPipe[0] != -1) return;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return;
    auto* notifier = new QSocketNotifier(signalPipe[1], QSocketNotifier::Read, &window);
    QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window] {
        char byte = 0;
        [[maybe_unused]] const ssize_t n = ::read(signalPipe[1], &byte, 1);
        window.close();
        // Also ends a modal window's loop (the search window, a message box).
        QCoreApplication::exit(0);
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int s : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(s, &action, nullptr);
}

#else

namespace {

// Log-off and shut-down: the system sends WM_QUERYENDSESSION, then
// WM_ENDSESSION, and may end the process as soon as WM_ENDSESSION has been
// handled. So the window is closed right there, synchronously: its close
// stops and joins the tasks. (WM_CLOSE reaches the window's close as usual.)
class EndSessionFilter : public QAbstractNativeEventFilter {
public:
    explicit EndSessionFilter(QWidget& window) : window_(window) {}
    bool nativeEventFilter(const QByteArray&, void* message, qintptr*) override {
        const MSG* msg = static_cast<const MSG*>(message);
        if (msg->message == WM_ENDSESSION && msg->wParam && !ended_) {
            ended_ = true;
            window_.close();
            QCoreApplication::exit(0);
        }
        return false;  // Qt goes on with its own handling (aboutToQuit)
    }

private:
    QWidget& window_;
    bool ended_ = false;
};

}  // namespace

void closeOnTerminationSignals(QWidget& window) {
    static EndSessionFilter* filter = nullptr;
    if (filter) return;
    filter = new EndSessionFilter(window);
    QCoreApplication::instance()->installNativeEventFilter(filter);
}

#endif

}  // namespace collector
