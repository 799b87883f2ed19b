#pragma once
// The tab control 选择夹1 with its start page (the notice box 版本框) and the
// task views: one page per task, the page's view (under its filter bar) laid
// over the page area of the tab control and shown only while its page is
// current. A view shows its task's rows through a ContactFilterModel: the
// filter bar and clicks on the column titles change what it shows, never
// the task's rows.

#include <QObject>
#include <QPoint>
#include <QString>

class QPlainTextEdit;
class QTabWidget;
class QTableView;
class QWidget;

namespace collector {

class ContactFilterModel;
class ContactTableModel;
class ProgramState;
class TaskFilterBar;

class TaskTabs : public QObject {
    Q_OBJECT
public:
    // Creates 选择夹1 and 版本框 on `window`.
    TaskTabs(ProgramState& state, QWidget* window);

    QTabWidget* tabControl() const { return tabs_; }
    QPlainTextEdit* noticeBox() const { return notice_; }

    // Makes the view of the task being submitted (hidden, over the page area)
    // and appends it to the program's task views. Returns the new view.
    QTableView* createTaskListView();
    // Appends a page captioned with `keyword` after the last one; the current
    // page stays current.
    void appendTaskTab(const QString& keyword);

    // Closes page `page` (from 1) and drops its view: the pages and views
    // after it move up by one.
    void removeTaskPage(int page);
    // The page (from 1) whose view is `view`, or 0.
    int pageOfView(const QTableView* view) const;

    // Handler of the user's page change: hides the view shown last, shows the
    // view of the current page (none for the start page).
    void showTaskView();

    // The task's rows behind a task view, what the view shows of them, and
    // its filter bar.
    static ContactTableModel* modelOf(QTableView* view);
    static ContactFilterModel* filterOf(const QTableView* view);
    static TaskFilterBar* filterBarOf(const QTableView* view);
    // The view of the current page, or null (the start page).
    QTableView* currentView() const;

signals:
    // What `view` shows has changed: rows came, or its filter or sort did.
    void viewCountsChanged(QTableView* view);
    // The context menu of a task view's rows is asked for at `globalPos`.
    void viewMenuRequested(QTableView* view, const QPoint& globalPos);
    // Key 1-7 in a task view: the selected rows' leads get status `status`.
    void leadStatusKey(QTableView* view, int status);

protected:
    // Ctrl+C in a task view copies its selected rows.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    ProgramState& state_;
    QWidget* window_;
    QTabWidget* tabs_;
    QPlainTextEdit* notice_;
};

}  // namespace collector
