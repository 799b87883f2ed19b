#include "task_list_menu.h"

#include <QMenu>

#include "main_window.h"
#include "shell_texts.h"
#include "store_commands.h"
#include "task_commands.h"
#include "task_menu.h"

namespace collector {

void fillTaskListMenu(QMenu& menu, MainWindow& window, const QModelIndex& clicked) {
    // The commands on the task of the row.
    if (clicked.isValid()) {
        addTaskActions(menu, window.taskCommands().actions());
        menu.addSeparator();
    }
    // Every task, whichever row was clicked.
    menu.addAction(texts::exportAllCaption(), &window, &MainWindow::exportAllTasks);
    // The store: importing a local file into a team's store, the team's
    // log, and its settings.
    menu.addSeparator();
    menu.addAction(window.storeCommands().importAction());
    menu.addAction(window.storeCommands().operationLogAction());
    menu.addAction(window.storeCommands().settingsAction());
}

}  // namespace collector
