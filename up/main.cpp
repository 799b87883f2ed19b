// up: the updater of collector. Everything it needs comes from up.ini in its
// own folder; it takes no arguments.
#include <QApplication>

#include "common/http_get.h"
#include "common/platform.h"
#include "common/settings.h"
#include "up/updater.h"

int main(int argc, char** argv) {
    collector::HttpGlobal http;
    QApplication app(argc, argv);
    collector::up::Updater updater(collector::platform::runDirectory(),
                                   collector::settings().updatePubkey);
    QObject::connect(
        &updater, &collector::up::Updater::ended, &app,
        [](int code) { QCoreApplication::exit(code); }, Qt::QueuedConnection);
    updater.start();
    return app.exec();
}
