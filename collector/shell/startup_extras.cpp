#include "startup_extras.h"

#include "main_window.h"

namespace collector {

void runStartNoticeAndUpdateCheck(MainWindow& window) {
    // The update module plugs in here: showStartNotice writes the notice
    // into window.noticeBox() (版本框), then checkForUpdate runs and, when
    // it hands over to the updater, ends the program with window.endProgram(0).
    (void)window;
}

}  // namespace collector
