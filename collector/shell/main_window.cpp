/*
 * Builds the fixed-size main window: toolbar, task list, task tabs and status bar, plus the
 * helpers that do the work, all sharing ProgramState. The LeadBook is created and put into the
 * state before the tabs, since task views read it. onMainWindowCreated runs after show: it opens
 * the store, reports its state, then starts the notices. Exit, close and Escape all end in the
 * same order: transfers are cancelled and waited for, the watch stops, then the tasks stop. The
 * destructor stops the watch and the tasks again and clears the state's pointer to the book.
 */
#include "main_window.h"

#include "lead_book.h"
#include "lead_commands.h"
#include "live_rows.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QTableView>

#include "collect/mobile_number.h"
#include "contact_filter_model.h"
#include "export_command.h"
#include "message_box.h"
#include "program_state.h"
#include "read_only_store.h"
#include "search_window.h"
#include "shell_texts.h"
#include "startup_extras.h"
#include "store_commands.h"
#include "store_texts.h"
#include "status_texts_bar.h"
#include "task_commands.h"
#include "task_creator.h"
#include "task_filter_bar.h"
#include "task_list_menu.h"
#include "task_list_model.h"
#include "task_tabs.h"
#include "toolbar.h"
#include "view_copy.h"
#include "window_geometry.h"

namespace collector {

namespace {

// The store's error text arrives as UTF-8 bytes and is converted with its exact length.
QString fromDatabaseError(const std::string& utf8) {
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

}  // namespace

MainWindow::MainWindow(ProgramState& state, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      state_(state) {
    setObjectName(QStringLiteral("主窗口"));
    setWindowTitle(texts::mainWindowTitle());
    const QSize client = clientSizeFor(QSize(867, 544));
    // The window cannot be resized; every child below is placed at fixed coordinates inside this
    // size.
    setFixedSize(client);

    // Before any task view: each shows the leads.
    leadBook_ = new LeadBook(this);
    // The state's pointer does not own the book; the window does, as its parent.
    state_.leadBook = leadBook_;
    tabs_ = new TaskTabs(state_, this);

    taskGroup_ = new QGroupBox(texts::taskGroupCaption(), this);
    taskGroup_->setObjectName(QStringLiteral("分组框1"));
    taskGroup_->setGeometry(1, 64, 853, 96);
    taskGroup_->setAlignment(Qt::AlignLeft);

    taskListModel_ = new TaskListModel(this);
    taskList_ = new QTableView(taskGroup_);
    taskList_->setObjectName(QStringLiteral("超级列表框1"));
    taskList_->setModel(taskListModel_);
    taskList_->setGeometry(5, 16, 840, 72);
    taskList_->setShowGrid(false);
    taskList_->setSelectionBehavior(QAbstractItemView::SelectItems);
    taskList_->setSelectionMode(QAbstractItemView::SingleSelection);
    taskList_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    taskList_->verticalHeader()->hide();
    taskList_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    taskList_->verticalHeader()->setDefaultSectionSize(taskList_->fontMetrics().height() + 4);
    taskList_->horizontalHeader()->setSectionsClickable(false);
    taskList_->horizontalHeader()->setHighlightSections(false);
    taskList_->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // The first three columns get 100 pixels each.
    for (int c = 0; c < 3; ++c) taskList_->setColumnWidth(c, 100);
    taskList_->setColumnWidth(TaskListModel::kState, 80);
    taskList_->setColumnWidth(TaskListModel::kFailed, 70);
    QPalette palette = taskList_->palette();
    palette.setColor(QPalette::Base, Qt::white);
    palette.setColor(QPalette::Text, Qt::black);
    taskList_->setPalette(palette);
    taskList_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(taskList_, &QWidget::customContextMenuRequested, this, &MainWindow::showTaskListMenu);

    toolbar_ = new Toolbar(this);
    toolbar_->setGeometry(0, 0, client.width(), 60);
    connect(toolbar_, &Toolbar::buttonClicked, this, &MainWindow::onToolbarButton);

    statusBar_ = new StatusTextsBar(this);
    const int statusHeight = statusBar_->sizeHint().height();
    statusBar_->setGeometry(0, client.height() - statusHeight, client.width(), statusHeight);

    // The toolbar's buttons take no focus: 客服信息 is also Ctrl+F, so the
    // search window can be opened from the keyboard.
    auto* search = new QAction(this);
    search->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F));
    search->setShortcutContext(Qt::WindowShortcut);
    // Acts as a click on the button whose caption is the customer service caption; with no such
    // button nothing happens.
    connect(search, &QAction::triggered, this, [this] {
        for (int i = 0; i < toolbar_->buttonCount(); ++i)
            if (toolbar_->caption(i) == texts::customerServiceCaption()) onToolbarButton(i);
    });
    addAction(search);
    // Ctrl+L: to the filter of the task page shown.
    auto* filter = new QAction(this);
    filter->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_L));
    filter->setShortcutContext(Qt::WindowShortcut);
    connect(filter, &QAction::triggered, this, &MainWindow::focusFilter);
    addAction(filter);
    connect(tabs_, &TaskTabs::viewCountsChanged, this, &MainWindow::showRowCounts);
    connect(tabs_, &TaskTabs::viewMenuRequested, this, &MainWindow::showTaskViewMenu);
    leadCommands_ = new LeadCommands(state_, this);
    // Number keys in a task view arrive with the view and the status index; setStatus ignores an
    // index out of range.
    connect(tabs_, &TaskTabs::leadStatusKey, leadCommands_, &LeadCommands::setStatus);
    // The keyboard starts on the task list, where a task's menu opens with
    // the Menu key or Shift+F10.
    taskList_->setFocus();

    // TaskCommands takes the creator, so the creator is made first; the creator is held by
    // unique_ptr, while the later helpers are QObject children.
    creator_ = std::make_unique<TaskCreator>(state_, *tabs_, *taskListModel_, *statusBar_);
    commands_ = new TaskCommands(state_, *creator_, *tabs_, *taskListModel_, *taskList_, *this);
    connect(commands_, &TaskCommands::taskListMenuRequested, this, &MainWindow::showTaskListMenuAt);
    exporter_ = new ExportCommand(state_, *tabs_->tabControl(), this);
    storeCommands_ = new StoreCommands(*this);
    // Made last: its constructor installs the watch sink, so rounds can only arrive once the
    // models and status bar exist.
    liveRows_ = new LiveRows(state_, *taskListModel_, *statusBar_, this);
    centreOnScreen(this);
}

MainWindow::~MainWindow() {
    // The store watch and the tasks' threads write into this window's
    // models: end them first.
    liveRows_->stop();
    state_.stopAllTasks();
    // The book is deleted later as a child of this window, so the state must stop pointing at it
    // here.
    state_.leadBook = nullptr;
}

QTabWidget* MainWindow::tabControl() const { return tabs_->tabControl(); }
QPlainTextEdit* MainWindow::noticeBox() const { return tabs_->noticeBox(); }

void MainWindow::onMainWindowCreated() {
    const bool opened = state_.prepareTemporaryDatabase();
    // Told about the store whether or not it opened.
    storeCommands_->storeChanged();
    if (!opened) {
        // Said once; collection goes on, rows are shown but not stored. A
        // server chosen in the settings can be changed there.
        // A server's failure in plain words, libpq's own behind 详细信息.
        const StoreTarget& target = state_.storeTarget();
        QString reason, details;
        // An invalid environment setting is reported first, then a server failure (with its
        // details), then a local database failure.
        if (!target.problem.empty()) {
            reason = texts::environmentStoreInvalidText();
        } else if (target.server) {
            reason = texts::connectionProblemText(state_.storeError());
            details = fromDatabaseError(state_.storeError());
        } else {
            reason = fromDatabaseError(state_.storeError());
        }
        // The settings hint is added only for a server chosen in the settings, not one set in the
        // environment.
        if (target.server && !target.fromEnvironment) reason += texts::storeSettingsHint();
        showInfo(texts::databaseUnusableText(reason), details);
    } else {
        reportUnfinishedTasks();
        explainReadOnlyStore(state_);
    }
    // Closed while the box was up (a termination request): start-up ends.
    if (closed_) return;
    loadMobilePrefixes();
    runStartNoticeAndUpdateCheck(*this);
}

void MainWindow::reportUnfinishedTasks() {
    unfinishedAtStart_ = 0;
    Store& store = state_.store();
    for (const std::string& name : state_.store().keywords()) {
        const TaskStatus s = store.status(name);
        // Only tracked tasks that are not complete count as unfinished.
        if (s.tracked && !s.complete()) ++unfinishedAtStart_;
    }
    // Part 1 is empty at start; 客服信息 clears it as it always does.
    if (unfinishedAtStart_ > 0)
        statusBar_->setPartText(1, texts::unfinishedAtStartText(unfinishedAtStart_));
}

void MainWindow::onToolbarButton(int index) {
    // By caption, read afresh for every comparison, in this order.
    if (toolbar_->caption(index) == texts::exitCaption()) {
        endProgram(0);
    } else if (toolbar_->caption(index) == texts::aboutCaption()) {
        showInfo(texts::aboutText());
    } else if (toolbar_->caption(index) == texts::helpCaption()) {
        showInfo(texts::helpText());
    } else if (toolbar_->caption(index) == texts::customerServiceCaption()) {
        openSearchWindow();
    } else if (toolbar_->caption(index) == texts::exportCaption()) {
        exportTaskToExcel();
    }
}

void MainWindow::openSearchWindow() {
    statusBar_->setPartText(0, texts::statusReadyToSearch());
    statusBar_->setPartText(1, QString());
    // Modal and on the stack; each keyword submitted from it becomes a task through the creator.
    SearchWindow window(state_, [this](const std::string& keyword) {
        creator_->submitSearch(keyword);
    }, this);
    window.exec();
    // The keyboard comes back to this window (also without a window manager).
    activateWindow();
}

void MainWindow::showTaskListMenu(const QPoint& pos) {
    showTaskListMenuAt(taskList_->indexAt(pos), taskList_->viewport()->mapToGlobal(pos));
}

void MainWindow::showTaskListMenuAt(const QModelIndex& row, const QPoint& globalPos) {
    QMenu menu(this);
    menu.setObjectName(QStringLiteral("任务菜单"));
    fillTaskListMenu(menu, *this, row);
    // A menu with no entries is not shown.
    if (menu.isEmpty()) return;
    commands_->execMenu(menu, row.isValid() ? taskListModel_->keywordAt(row.row()) : std::string(),
                        globalPos);
}

void MainWindow::showTaskViewMenu(QTableView* view, const QPoint& globalPos) {
    const CollectionTask* task = state_.taskOfView(view);
    if (!task) return;
    // The row under the mouse joins the rows the commands work on.
    const QModelIndex at = view->indexAt(view->viewport()->mapFromGlobal(globalPos));
    // Right-clicking a row that is not selected replaces the selection with that row;
    // right-clicking a selected row keeps a multi-row selection.
    if (at.isValid() && !view->selectionModel()->isRowSelected(at.row(), {}))
        view->selectionModel()->setCurrentIndex(
            at, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    const bool anySelected = !selectedViewRows(*view).empty();
    QMenu menu(this);
    menu.setObjectName(QStringLiteral("行菜单"));
    QAction* copy = menu.addAction(texts::copyCommand(), [view] { copySelectedRows(*view); });
    copy->setShortcut(QKeySequence::Copy);
    copy->setShortcutContext(Qt::WidgetShortcut);  // Ctrl+C itself is the view's
    copy->setShortcutVisibleInContextMenu(true);
    copy->setEnabled(anySelected);
    QAction* mobiles = menu.addAction(texts::copyMobileCommand(),
                                      [view] { copySelectedMobileNumbers(*view); });
    mobiles->setEnabled(anySelected);
    menu.addSeparator();
    leadCommands_->addToMenu(menu, view);
    menu.addSeparator();
    addTaskActions(menu, commands_->actions());
    commands_->execMenu(menu, task->keyword, globalPos);
}

void MainWindow::focusFilter() {
    if (TaskFilterBar* bar = TaskTabs::filterBarOf(tabs_->currentView())) {
        bar->textBox()->setFocus(Qt::ShortcutFocusReason);
        bar->textBox()->selectAll();
    }
}

void MainWindow::showRowCounts(QTableView* view) {
    QTableView* shown = tabs_->currentView();
    // A null view means refresh the page shown.
    if (view && view != shown) return;  // another page's view: not on screen
    const ContactFilterModel* model = TaskTabs::filterOf(shown);
    statusBar_->setRowCountText(
        model ? texts::rowCountText(static_cast<qulonglong>(model->rowCount()),
                                    static_cast<qulonglong>(model->totalRows()),
                                    model->filterActive())
              : QString());
}

void MainWindow::endProgram(int code) {
    // Set first, so main skips or leaves the event loop even if this runs during start-up.
    ending_ = true;
    closed_ = true;
    // Transfers are cancelled and waited for before the watch and the tasks stop, so no thread is
    // left writing.
    exporter_->cancelAndWait();
    storeCommands_->cancelAndWait();
    liveRows_->stop();
    state_.stopAllTasks();
    hide();
    // The code becomes the value main returns.
    QCoreApplication::exit(code);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // Stop the transfers, then wait: nothing is torn down under a thread. An
    // export under way is given up; the file it would replace stays as it was.
    exporter_->cancelAndWait();
    storeCommands_->cancelAndWait();
    liveRows_->stop();
    state_.stopAllTasks();
    closed_ = true;
    // Accepting lets the window close once every thread has been stopped.
    event->accept();
}

void MainWindow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        // Goes through closeEvent, so Escape stops everything as a close does.
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

}  // namespace collector
