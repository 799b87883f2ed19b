// up: the updater of collector. Everything it needs comes from up.ini in its
// own folder; it takes no arguments.
#include <QApplication>

#include "common/http_get.h"
#include "common/platform.h"
#include "common/settings.h"
#include "up/termination_signals.h"
#include "up/updater.h"
#include "up/updater_window.h"

int main(int argc, char** argv) {
    // Made first, so it goes last: libcurl is cleaned up only after the
    // updater has joined its download thread.
    collector::HttpGlobal http;
    QApplication app(argc, argv);
    int code = 0;
    {
        collector::up::Updater updater(collector::platform::runDirectory(),
                                       collector::settings().updatePubkey);
        QObject::connect(
            &updater, &collector::up::Updater::ended, &app,
            [](int c) { QCoreApplication::exit(c); }, Qt::QueuedConnection);
        collector::up::closeOnTerminationSignals(
            [&updater] { return updater.window() ? updater.window()->close() : true; });
        updater.start();
        code = app.exec();
    }
    return code;
}
