#include "up/termination_signals.h"

#include <QCoreApplication>

#ifdef _WIN32
#include <QAbstractNativeEventFilter>
#include <windows.h>
#else
#include <QSocketNotifier>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace collector::up {

#ifndef _WIN32

namespace {

int signalPipe[2] = {-1, -1};

// Only what is safe in a signal handler: one write to the pipe.
void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[0], &byte, 1);
}

}  // namespace

void closeOnTerminationSignals(std::function<bool()> closeWindow) {
    if (signalPipe[0] != -1) return;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return;
    auto* notifier =
        new QSocketNotifier(signalPipe[1], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, [close = std::move(closeWindow)] {
        char byte = 0;
        [[maybe_unused]] const ssize_t n = ::read(signalPipe[1], &byte, 1);
        // A window that refuses (a replacement under way) ends up once the
        // replacement has finished; otherwise every loop ends now, a
        // message's included.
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

// Log-off or shutdown: Windows ends the process once WM_ENDSESSION has been
// answered, so a replacement under way is finished here before it returns.
// (WM_CLOSE reaches the window's close box handling through Qt itself.)
class EndSessionFilter : public QAbstractNativeEventFilter {
public:
    explicit EndSessionFilter(std::function<bool()> closeWindow) : close_(std::move(closeWindow)) {}
    bool nativeEventFilter(const QByteArray&, void* message, qintptr*) override {
        const MSG* msg = static_cast<const MSG*>(message);
        if (msg->message != WM_ENDSESSION || !msg->wParam || ended_) return false;
        ended_ = true;
        while (!close_()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QCoreApplication::exit(0);
        return false;
    }

private:
    std::function<bool()> close_;
    bool ended_ = false;
};

}  // namespace

void closeOnTerminationSignals(std::function<bool()> closeWindow) {
    static EndSessionFilter* filter = nullptr;
    if (filter) return;
    filter = new EndSessionFilter(std::move(closeWindow));
    QCoreApplication::instance()->installNativeEventFilter(filter);
}

#endif

}  // namespace collector::up
