// up: the updater of collector. Everything it needs comes from up.ini in its
// own folder; it takes no arguments (--help only prints what it does).
#include <QApplication>

#include <iostream>
#include <string>
#include <vector>

#include "common/http_get.h"
#include "common/platform.h"
#include "common/settings.h"
#include "common/qt/termination_signals.h"
#include "up/updater.h"
#include "up/updater_window.h"

namespace {

constexpr const char* kUsage =
    "usage: up\n"
    "  The updater of collector. collector starts it from the folder \"up\" beside\n"
    "  itself after writing up.ini there; up takes no arguments. It reads up.ini\n"
    "  from its own folder, downloads the announced collector, checks it against\n"
    "  the signed manifest at the download address + \".sig\", puts it in place of\n"
    "  the old one and starts it; or says why not and starts the old one again.\n"
    "  Without up.ini it says so; with a mark other than 1 it ends at once.\n"
    "Environment:\n"
    "  COLLECTOR_UPDATE_PUBKEY          update signing public key (a built-in key wins)\n"
    "  COLLECTOR_UPDATE_MAX_BYTES       largest download (536870912)\n"
    "  COLLECTOR_UPDATE_MIN_SPEED       lowest average speed, bytes/s (1024)\n"
    "  COLLECTOR_UPDATE_SPEED_GRACE_MS  time before the speed counts, ms (60000)\n";

// Asked for help: answered before any window system is needed.
bool wantsHelp(int argc, char** argv) {
    for (const std::string& a : collector::platform::commandLineArguments(argc, argv))
        if (a == "--help" || a == "-h") return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (wantsHelp(argc, argv)) {
        std::cout << kUsage;
        std::cout.flush();
        return std::cout.good() ? 0 : 1;
    }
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
        collector::closeOnTerminationSignals(
            [&updater] { return updater.window() ? updater.window()->close() : true; });
        updater.start();
        code = app.exec();
    }
    return code;
}
