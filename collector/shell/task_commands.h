#pragma once
// The commands on a task: 停止采集, 继续采集, 刷新, 重新采集 and 删除任务, from the
// context menu of its task-list row or its tab, or by their shortcuts (which
// act on the task-list row that has the focus, else on the current page).
// Each refuses with a message where it makes no sense; the two that throw
// rows away ask first. A stopped task keeps its rows and can be resumed.

#include <QModelIndex>
#include <QObject>
#include <QPoint>
#include <set>
#include <string>

#include "task_menu.h"

class QAction;
class QMenu;
class QTableView;
class QTimer;
class QWidget;

namespace collector {

struct CollectionTask;
struct TaskClaim;
class ProgramState;
class StatusTextsBar;
class TaskCreator;
class TaskListModel;
class TaskTabs;

class TaskCommands : public QObject {
    Q_OBJECT
public:
    enum class Result { Done, Refused, Cancelled, Failed };

    TaskCommands(ProgramState& state, TaskCreator& creator, TaskTabs& tabs,
                 TaskListModel& taskListModel, QTableView& taskList, QWidget& window);

    Result stop(const std::string& keyword);
    Result resume(const std::string& keyword);
    Result recollect(const std::string& keyword);
    Result remove(const std::string& keyword);
    // Fetches a complete task's search page again and collects only the
    // members it does not hold yet; refused while it runs or is unfinished.
    Result refresh(const std::string& keyword);

    // The task the shortcuts act on (GBK keyword), empty when none.
    std::string currentTask() const;

    // Opens the task's menu at `globalPos`; its commands act on `keyword`.
    void showMenu(const std::string& keyword, const QPoint& globalPos);
    // Runs `menu` at `globalPos` with the commands acting on `keyword`.
    void execMenu(QMenu& menu, const std::string& keyword, const QPoint& globalPos);
    TaskMenuActions actions() const { return {stop_, resume_, recollect_, remove_, refresh_}; }
    QMenu* menu() const { return menu_; }
    QAction* stopAction() const { return stop_; }
    QAction* resumeAction() const { return resume_; }
    QAction* recollectAction() const { return recollect_; }
    QAction* removeAction() const { return remove_; }
    QAction* refreshAction() const { return refresh_; }

    // Shows the end of runs that have stopped (normally run by a timer).
    void settleEndedRuns();

signals:
    // The task list's menu is asked for (mouse, the Menu key or Shift+F10)
    // on row `row` (invalid: no row), to be shown at `globalPos`.
    void taskListMenuRequested(const QModelIndex& row, const QPoint& globalPos);

protected:
    // Context-menu requests on the task list (mouse or the Menu key,
    // Shift+F10) and on the tab bar (mouse).
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QAction* makeAction(const QString& text, const QKeySequence& key,
                        Result (TaskCommands::*command)(const std::string&));
    void requestRowMenuFromKeyboard();
    bool refuseWithoutDatabase();
    StatusTextsBar* statusBar() const;
    bool refuseAtSearchLimit();
    // The task of `keyword`, unless it runs (then `whileRunning` is said).
    CollectionTask* idleTask(const std::string& keyword, const QString& whileRunning);
    // Another program holds the task `claim` asked for: said; true.
    bool refuseHeld(const TaskClaim& claim, const QString& name);
    void watchRuns();

    ProgramState& state_;
    TaskCreator& creator_;
    TaskTabs& tabs_;
    TaskListModel& taskListModel_;
    QTableView& taskList_;
    QWidget& window_;
    QAction* stop_;
    QAction* resume_;
    QAction* recollect_;
    QAction* remove_;
    QAction* refresh_;
    QMenu* menu_;
    QTimer* watch_;
    std::string menuTarget_;  // set while the menu is open
    std::set<std::string> refreshing_;  // tasks whose refresh runs
};

}  // namespace collector
