/*
 * Fills menus with the task actions, so the tab's own menu and the task list's menu show them in
 * one order; refresh is the one action left out when null.
 */
#include "task_menu.h"

#include <QAction>
#include <QMenu>

namespace collector {

void addTaskActions(QMenu& menu, const TaskMenuActions& actions) {
    menu.addAction(actions.stop);
    menu.addAction(actions.resume);
    if (actions.refresh) menu.addAction(actions.refresh);
    menu.addSeparator();
    menu.addAction(actions.recollect);
    menu.addAction(actions.remove);
}

QMenu* createTaskMenu(const TaskMenuActions& actions, QWidget* parent) {
    auto* menu = new QMenu(parent);
    menu->setObjectName(QStringLiteral("任务菜单"));
    addTaskActions(*menu, actions);
    return menu;
}

}  // namespace collector
