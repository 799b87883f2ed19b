#pragma once
// The context menu of the task list (超级列表框1). Each command on tasks
// adds its entry in fillTaskListMenu, in the order the menu shows them.

#include <QModelIndex>

class QMenu;

namespace collector {

class MainWindow;

// Fills `menu` for a right click (or the menu key) on the task list;
// `clicked` is the row under the pointer, invalid on empty space.
void fillTaskListMenu(QMenu& menu, MainWindow& window, const QModelIndex& clicked);

}  // namespace collector
