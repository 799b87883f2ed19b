#include <QTabWidget>

#include "main_window.h"
#include "message_box.h"

namespace collector {

void MainWindow::exportTaskToExcel() {
    // Replaced by the workbook export once the writer is in the store.
    showInfo(QStringLiteral("导出尚未接上。"));
}

}  // namespace collector
