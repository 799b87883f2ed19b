#pragma once
// The last two steps of the main window's created step: the start-page
// notice and the update check.

namespace collector {

class MainWindow;

// Runs showStartNotice (fills 版本框) and then checkForUpdate, which may end
// the program (collector/update does the work).
void runStartNoticeAndUpdateCheck(MainWindow& window);

}  // namespace collector
