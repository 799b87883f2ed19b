#pragma once
// The context menu of a task (its row in the task list, its tab): the task
// commands, each with its shortcut shown. Kept apart so other entries can be
// added to the menu in one place.

class QAction;
class QMenu;
class QWidget;

namespace collector {

struct TaskMenuActions {
    QAction* stop = nullptr;
    QAction* resume = nullptr;
    QAction* recollect = nullptr;
    QAction* remove = nullptr;
    QAction* refresh = nullptr;  // left out when null
};

// Adds the actions in the order a user meets them: stop, resume, refresh,
// then the two that ask first.
void addTaskActions(QMenu& menu, const TaskMenuActions& actions);

// A new menu (owned by `parent`) holding just the task's actions (the menu
// of a task's tab).
QMenu* createTaskMenu(const TaskMenuActions& actions, QWidget* parent);

}  // namespace collector
