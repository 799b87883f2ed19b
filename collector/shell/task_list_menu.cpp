#include "task_list_menu.h"

#include <QMenu>

#include "main_window.h"
#include "shell_texts.h"

namespace collector {

void fillTaskListMenu(QMenu& menu, MainWindow& window, const QModelIndex& /*clicked*/) {
    // Every task, whichever row was clicked.
    menu.addAction(texts::exportAllCaption(), &window, &MainWindow::exportAllTasks);
}

}  // namespace collector
