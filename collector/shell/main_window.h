#pragma once
// The main window: toolbar, the task list in its group box, the tab control
// with the task views, and the status bar. Closing it (close box, Esc) or
// 退出 stops every task, waits for their threads and ends the program.

#include <QWidget>
#include <memory>

class QGroupBox;
class QPlainTextEdit;
class QTabWidget;
class QTableView;

namespace collector {

class ExportCommand;
class ProgramState;
class StatusTextsBar;
class StoreCommands;
class TaskCommands;
class LeadBook;
class LeadCommands;
class LiveRows;
class TaskCreator;
class TaskListModel;
class TaskTabs;
class Toolbar;

class MainWindow : public QWidget {
    Q_OBJECT
public:
    explicit MainWindow(ProgramState& state, QWidget* parent = nullptr);
    ~MainWindow() override;

    // The created step: database, mobile prefixes, notice and update check.
    void onMainWindowCreated();

    // Toolbar dispatch by the clicked button's caption.
    void onToolbarButton(int index);
    void openSearchWindow();
    void exportTaskToExcel();
    // 导出全部… of the task list's context menu.
    void exportAllTasks();
    // The task list's context menu at `pos` (viewport coordinates).
    void showTaskListMenu(const QPoint& pos);
    // The task list's context menu for row `row` (invalid: no row) at
    // `globalPos`: the commands on the row's task, then those on all tasks.
    void showTaskListMenuAt(const QModelIndex& row, const QPoint& globalPos);
    // The context menu of a task view's rows: 复制, 复制手机号码, then the
    // commands on the view's task.
    void showTaskViewMenu(QTableView* view, const QPoint& globalPos);
    // Ctrl+L: the keyboard goes to the filter bar of the task page shown.
    void focusFilter();
    // Stops every task, waits for them, and ends the event loop with `code`.
    void endProgram(int code);
    // True once endProgram has run (then the event loop must not start).
    bool ending() const { return ending_; }
    // True once the window has been closed (then the event loop must not
    // start either: no window would be left to end it).
    bool closed() const { return closed_; }

    ProgramState& state() { return state_; }
    Toolbar* toolbar() const { return toolbar_; }
    StatusTextsBar* statusBar() const { return statusBar_; }
    TaskTabs* tabs() const { return tabs_; }
    QTabWidget* tabControl() const;
    QPlainTextEdit* noticeBox() const;
    QTableView* taskList() const { return taskList_; }
    TaskListModel* taskListModel() const { return taskListModel_; }
    QGroupBox* taskGroup() const { return taskGroup_; }
    TaskCreator& taskCreator() { return *creator_; }
    TaskCommands& taskCommands() { return *commands_; }
    // Tasks of the database left unfinished by an earlier run (counted at
    // start-up).
    int unfinishedAtStart() const { return unfinishedAtStart_; }
    ExportCommand& exporter() { return *exporter_; }
    LiveRows& liveRows() { return *liveRows_; }
    // The team's leads shown in every task view, and what is done with them.
    LeadBook& leadBook() { return *leadBook_; }
    LeadCommands& leadCommands() { return *leadCommands_; }
    // 数据库设置… and 导入本地文件…, and the title naming the store.
    StoreCommands& storeCommands() { return *storeCommands_; }
    // Counts the store's unfinished tasks into the status bar (at start-up
    // and when another store was opened).
    void reportUnfinishedTasks();

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    ProgramState& state_;
    Toolbar* toolbar_;
    QGroupBox* taskGroup_;
    QTableView* taskList_;
    TaskListModel* taskListModel_;
    TaskTabs* tabs_;
    StatusTextsBar* statusBar_;
    std::unique_ptr<TaskCreator> creator_;
    TaskCommands* commands_;
    ExportCommand* exporter_;
    LiveRows* liveRows_;
    LeadBook* leadBook_;
    LeadCommands* leadCommands_;
    StoreCommands* storeCommands_;
    bool ending_ = false;
    bool closed_ = false;  // closed (or asked to end) before start-up finished
    int unfinishedAtStart_ = 0;

    void showRowCounts(QTableView* view);
};

}  // namespace collector
