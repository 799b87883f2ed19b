/*
 * Provides the per-task commands stop, resume, re-collect, delete and refresh, as main-window
 * shortcuts and as a context menu over the task list and the task tabs, and settles runs once they
 * end. A command takes its keyword from the menu that opened it, or else from the focused list row
 * or the current tab. It refuses with a message when the task is running, the database is unusable
 * or read-only, the search limit is reached or another program holds the task, then claims the
 * task in the store and starts a run through the task creator. Every command that starts or stops
 * a run starts a 100 ms timer. The timer polls the runners and, for ended ones, drains their
 * events, releases a stopped task's hold and rewrites its status texts, then stops once no runner
 * is still going.
 */
#include "task_commands.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>

#include "collect/task_runner.h"
#include "contact_table_model.h"
#include "message_box.h"
#include "program_state.h"
#include "read_only_store.h"
#include "shell_texts.h"
#include "status_texts_bar.h"
#include "task_creator.h"
#include "task_event_relay.h"
#include "task_list_model.h"
#include "task_menu.h"
#include "task_tabs.h"

namespace collector {

namespace {

// How often settleEndedRuns() checks whether runs have finished.
constexpr int kWatchIntervalMs = 100;

// A task without a model counts as having no rows in the confirmation questions.
int rowCountOf(const CollectionTask& task) { return task.model ? task.model->rowCount() : 0; }

}  // namespace

TaskCommands::TaskCommands(ProgramState& state, TaskCreator& creator, TaskTabs& tabs,
                           TaskListModel& taskListModel, QTableView& taskList, QWidget& window)
    : QObject(&window),
      state_(state),
      creator_(creator),
      tabs_(tabs),
      taskListModel_(taskListModel),
      taskList_(taskList),
      window_(window) {
    // The menu and the shortcuts share these actions, so both run through the same lambda in
    // makeAction().
    stop_ =
        makeAction(texts::stopCommand(), QKeySequence(Qt::CTRL | Qt::Key_T), &TaskCommands::stop);
    resume_ = makeAction(texts::resumeCommand(), QKeySequence(Qt::CTRL | Qt::Key_R),
                         &TaskCommands::resume);
    recollect_ =
        makeAction(texts::recollectCommand(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R),
                   &TaskCommands::recollect);
    remove_ =
        makeAction(texts::deleteCommand(), QKeySequence(Qt::Key_Delete), &TaskCommands::remove);
    refresh_ =
        makeAction(texts::refreshCommand(), QKeySequence(Qt::Key_F5), &TaskCommands::refresh);
    menu_ = createTaskMenu(actions(), &window_);

    // The viewport is filtered too: mouse context-menu events arrive there, not on the view
    // itself.
    taskList_.installEventFilter(this);
    taskList_.viewport()->installEventFilter(this);
    tabs_.tabControl()->tabBar()->installEventFilter(this);

    watch_ = new QTimer(this);
    watch_->setInterval(kWatchIntervalMs);
    connect(watch_, &QTimer::timeout, this, &TaskCommands::settleEndedRuns);
}

QAction* TaskCommands::makeAction(const QString& text, const QKeySequence& key,
                                  Result (TaskCommands::*command)(const std::string&)) {
    auto* action = new QAction(text, &window_);
    action->setShortcut(key);
    action->setShortcutContext(Qt::WindowShortcut);
    action->setShortcutVisibleInContextMenu(true);
    // On the main window, so the shortcut works wherever its focus is.
    window_.addAction(action);
    // A keyword set by execMenu() wins over the focused task. It is cleared before the command
    // runs, so a later shortcut does not reuse it. The command's Result is dropped here.
    connect(action, &QAction::triggered, this, [this, command] {
        const std::string target = menuTarget_.empty() ? currentTask() : menuTarget_;
        menuTarget_.clear();
        if (!target.empty()) (this->*command)(target);
    });
    return action;
}

std::string TaskCommands::currentTask() const {
    // The focused list's current row wins. Otherwise tab page n shows taskViews[n-1], since page 0
    // is not a task page. For example, page 3 is taskViews[2].
    if (taskList_.hasFocus() && taskList_.currentIndex().isValid()) {
        const std::string k = taskListModel_.keywordAt(taskList_.currentIndex().row());
        if (!k.empty()) return k;
    }
    const int page = tabs_.tabControl()->currentIndex();
    if (page >= 1 && page <= static_cast<int>(state_.taskViews.size()))
        if (const CollectionTask* t =
                state_.taskOfView(state_.taskViews[static_cast<std::size_t>(page - 1)]))
            return t->keyword;
    return {};
}

void TaskCommands::showMenu(const std::string& keyword, const QPoint& globalPos) {
    // Keywords with no task open no menu.
    if (keyword.empty() || !state_.findTask(keyword)) return;
    execMenu(*menu_, keyword, globalPos);
}

void TaskCommands::execMenu(QMenu& menu, const std::string& keyword, const QPoint& globalPos) {
    // menu.exec() runs a modal loop; a triggered action reads menuTarget_ inside it, before it is
    // cleared here.
    menuTarget_ = keyword;
    menu.exec(globalPos);
    menuTarget_.clear();
}

void TaskCommands::requestRowMenuFromKeyboard() {
    // The current row, below its cell (the first row when none is current).
    QModelIndex index = taskList_.currentIndex();
    // With no current row, the first row is made current, so the keyboard menu always has a target
    // when the list has rows.
    if (!index.isValid() && taskListModel_.rowCount() > 0) {
        index = taskListModel_.index(0, 0);
        taskList_.setCurrentIndex(index);
    }
    // Cell coordinates are viewport coordinates, so the point is mapped from the viewport.
    const QPoint at = index.isValid() ? taskList_.visualRect(index).bottomLeft() : QPoint(0, 0);
    emit taskListMenuRequested(index, taskList_.viewport()->mapToGlobal(at));
}

bool TaskCommands::eventFilter(QObject* watched, QEvent* event) {
#ifndef Q_OS_WIN
    // Shift+F10 opens the menu as the Menu key does (Windows turns both
    // into a context-menu request itself; X11 only the Menu key).
    if (watched == &taskList_ && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // Only Shift alone counts: Ctrl+Shift+F10 passes through.
        if (key->key() == Qt::Key_F10 && key->modifiers() == Qt::ShiftModifier) {
            requestRowMenuFromKeyboard();
            return true;
        }
    }
#endif
    // Everything except context-menu requests goes on unchanged.
    if (event->type() != QEvent::ContextMenu) return QObject::eventFilter(watched, event);
    auto* e = static_cast<QContextMenuEvent*>(event);
    QTabBar* tabBar = tabs_.tabControl()->tabBar();
    if (watched == tabBar) {
        const int page = tabBar->tabAt(e->pos());
        // Every context-menu request on the tab bar is consumed here, including requests outside
        // task tabs, which open nothing.
        if (page < 1 || page > static_cast<int>(state_.taskViews.size())) return true;
        if (const CollectionTask* t =
                state_.taskOfView(state_.taskViews[static_cast<std::size_t>(page - 1)]))
            showMenu(t->keyword, e->globalPos());
        return true;
    }
    if (watched == &taskList_ || watched == taskList_.viewport()) {
        if (e->reason() == QContextMenuEvent::Keyboard) {
            requestRowMenuFromKeyboard();
            return true;
        }
        // An event on the view itself carries view coordinates; indexAt() needs viewport ones.
        const QPoint inViewport =
            watched == &taskList_ ? taskList_.viewport()->mapFrom(&taskList_, e->pos()) : e->pos();
        const QModelIndex index = taskList_.indexAt(inViewport);
        if (index.isValid()) taskList_.setCurrentIndex(index);
        // This is emitted even for empty space (an invalid index); the receiver decides what to
        // show.
        emit taskListMenuRequested(index, e->globalPos());
        return true;
    }
    return QObject::eventFilter(watched, event);
}

bool TaskCommands::refuseWithoutDatabase() {
    if (state_.databaseUsable()) return false;
    showInfo(texts::needsDatabaseText());
    return true;
}

// Returns null for an unknown task silently, and for a running one after the message.
CollectionTask* TaskCommands::idleTask(const std::string& keyword, const QString& whileRunning) {
    CollectionTask* task = state_.findTask(keyword);
    if (task && task->running()) {
        showInfo(whileRunning);
        return nullptr;
    }
    return task;
}

bool TaskCommands::refuseHeld(const TaskClaim& claim, const QString& name) {
    if (claim.outcome != TaskClaim::Held) return false;
    showInfo(texts::heldElsewhereText(name, QString::fromStdString(claim.holder.describe())));
    return true;
}

bool TaskCommands::refuseAtSearchLimit() {
    if (state_.newSearchCount() < ProgramState::kMaxNewSearches) return false;
    showInfo(texts::searchLimitText(ProgramState::kMaxNewSearches));
    return true;
}

TaskCommands::Result TaskCommands::stop(const std::string& keyword) {
    CollectionTask* task = state_.findTask(keyword);
    if (!task) return Result::Refused;
    // A run already asked to stop counts as not running, so a second stop is refused.
    if (!task->running() || task->stopRequested) {
        showInfo(texts::notRunningText(fromGbk(keyword)));
        return Result::Refused;
    }
    // The transfer under way is aborted; rows already stored stay, and the
    // members not reached stay pending for a later 继续采集.
    task->stopRequested = true;
    task->runner->requestStop();
    const int row = taskListModel_.ensureTask(keyword);
    taskListModel_.setState(row, texts::stateStopping());
    watchRuns();
    return Result::Done;
}

TaskCommands::Result TaskCommands::resume(const std::string& keyword) {
    const QString name = fromGbk(keyword);
    CollectionTask* task = idleTask(keyword, texts::alreadyRunningText(name));
    if (!task) return Result::Refused;
    if (refuseWithoutDatabase()) return Result::Refused;
    Store& store = state_.store();
    const TaskStatus status = store.status(keyword);
    // A task with no table, or one that is complete, has nothing left to resume.
    if (!status.exists || status.complete()) {
        showInfo(texts::alreadyCompleteText(name));
        return Result::Refused;
    }
    if (refuseOnReadOnlyStore(state_, texts::resumeCommand())) return Result::Refused;
    if (refuseAtSearchLimit()) return Result::Refused;

    // The task becomes this window's; while another program works on it,
    // this window joins it and shares its members.
    const TaskClaim claim = store.claimTask(keyword, ClaimMode::Resume);
    // Held elsewhere: the page is refilled from the store and this window joins the other
    // program's run instead of refusing.
    if (claim.outcome == TaskClaim::Held) {
        creator_.fillPage(*task);
        creator_.startJoinedRun(*task);
        const int row = taskListModel_.ensureTask(keyword);
        taskListModel_.setState(row, texts::stateCollecting());
        state_.countSoon();
        watchRuns();
        return Result::Done;
    }
    // Any other failed claim ends here; Held was handled above.
    if (!claim) {
        showInfo(texts::commandFailedText(texts::resumeCommand(), name));
        return Result::Failed;
    }
    if (claim.searchAgain) {
        // The search never gave a queue: it is made again.
        if (task->model) task->model->setRows({});
        // An empty mark makes the watch read the page again from the start.
        state_.watchPage(keyword, {});
        creator_.startRun(*task, TaskPlan::newSearch());
    } else {
        std::optional<StoredTask> kept = store.load(keyword);
        if (!kept) {
            // The claim succeeded, so its hold is given back before reporting the failure.
            store.release(keyword);
            showInfo(texts::stateUnreadableText(name));
            return Result::Failed;
        }
        // The view must hold one row per member worked so far, in queue
        // order, so that a retried member's row is replaced where it stands.
        std::size_t worked = 0;
        // Counts every member not pending. For example, states Done, Failed, Pending, Pending give
        // 2, and a page of any other size is refilled.
        for (MemberState s : kept->states)
            if (s != MemberState::Pending) ++worked;
        if (task->model && static_cast<std::size_t>(task->model->rowCount()) != worked)
            creator_.fillPage(*task);
        std::vector<std::size_t> positions = kept->positionsToResume();
        creator_.startRun(*task, TaskPlan::resume(std::move(kept->queue), std::move(positions)),
                          std::move(kept->states));
    }
    const int row = taskListModel_.ensureTask(keyword);
    taskListModel_.setState(row, texts::stateCollecting());
    watchRuns();
    return Result::Done;
}

TaskCommands::Result TaskCommands::recollect(const std::string& keyword) {
    const QString name = fromGbk(keyword);
    CollectionTask* task = idleTask(keyword, texts::stopFirstText(name, texts::recollectCommand()));
    if (!task) return Result::Refused;
    if (refuseWithoutDatabase()) return Result::Refused;
    if (refuseOnReadOnlyStore(state_, texts::recollectCommand(), StoreUse::Discard))
        return Result::Refused;
    if (refuseAtSearchLimit()) return Result::Refused;
    // The question shows how many rows the page holds now.
    if (!askYesNo(texts::recollectQuestion(name, rowCountOf(*task)))) return Result::Cancelled;
    // Emptied and begun again in one step, unless another program holds it.
    const TaskClaim claim = state_.store().claimTask(keyword, ClaimMode::Restart);
    // A refused claim has changed nothing, so the page still holds its rows.
    if (refuseHeld(claim, name)) return Result::Refused;
    if (!claim) {
        showInfo(texts::commandFailedText(texts::recollectCommand(), name));
        return Result::Failed;
    }
    // The page and the list's counters start from zero to match the emptied table.
    if (task->model) task->model->setRows({});
    state_.watchPage(keyword, {});
    const int row = taskListModel_.ensureTask(keyword);
    taskListModel_.setTotal(row, 0);
    taskListModel_.setDone(row, 0);
    taskListModel_.setFailed(row, 0);
    taskListModel_.setState(row, texts::stateCollecting());
    creator_.startRun(*task, TaskPlan::newSearch());
    watchRuns();
    return Result::Done;
}

TaskCommands::Result TaskCommands::remove(const std::string& keyword) {
    const QString name = fromGbk(keyword);
    CollectionTask* task = idleTask(keyword, texts::stopFirstText(name, texts::deleteCommand()));
    if (!task) return Result::Refused;
    if (refuseOnReadOnlyStore(state_, texts::deleteCommand(), StoreUse::Discard))
        return Result::Refused;
    if (!askYesNo(texts::deleteQuestion(name, rowCountOf(*task)))) return Result::Cancelled;
    // Without a database nothing was stored: only the page goes.
    if (state_.databaseUsable()) {
        const TaskClaim removed = state_.store().remove(keyword);
        if (refuseHeld(removed, name)) return Result::Refused;
        // A table another program removed already is gone all the same.
        if (!removed && removed.outcome != TaskClaim::Missing) {
            showInfo(texts::commandFailedText(texts::deleteCommand(), name));
            return Result::Failed;
        }
    }
    taskListModel_.removeTask(keyword);
    // The status texts of a deleted task would talk about a task that is gone.
    if (StatusTextsBar* bar = statusBar()) {
        bar->setCollecting(keyword, false);
        // Part 0 falls back to the collecting text while other tasks still collect, else to the
        // start text.
        if (bar->partOwner(0) == keyword)
            bar->setPartText(0, bar->othersCollecting(keyword) ? texts::statusCollecting()
                                                               : texts::statusAtStart());
        if (bar->partOwner(1) == keyword) bar->setPartText(1, texts::deletedTaskText(name));
    }
    // Done before removeTask(), which would leave `task` unusable.
    tabs_.removeTaskPage(tabs_.pageOfView(task->listView));
    std::erase(state_.storedTableNames, keyword);
    state_.removeTask(task);  // its run has ended: nothing waits here
    return Result::Done;
}

TaskCommands::Result TaskCommands::refresh(const std::string& keyword) {
    const QString name = fromGbk(keyword);
    CollectionTask* task = idleTask(keyword, texts::refreshWhileRunningText(name));
    if (!task) return Result::Refused;
    if (refuseWithoutDatabase()) return Result::Refused;
    Store& store = state_.store();
    const TaskStatus status = store.status(keyword);
    // A task with no table passes here; the claim decides its case.
    if (status.exists && !status.complete()) {
        showInfo(texts::refreshIncompleteText(name));
        return Result::Refused;
    }
    if (refuseOnReadOnlyStore(state_, texts::refreshCommand())) return Result::Refused;
    if (refuseAtSearchLimit()) return Result::Refused;
    // Taken in one step with the check that it is complete (a table of an
    // older build gets its members from its rows).
    const TaskClaim claim = store.claimTask(keyword, ClaimMode::Refresh);
    if (refuseHeld(claim, name)) return Result::Refused;
    if (claim.outcome == TaskClaim::Incomplete) {
        showInfo(texts::refreshIncompleteText(name));
        return Result::Refused;
    }
    if (!claim) {
        showInfo(texts::commandFailedText(texts::refreshCommand(), name));
        return Result::Failed;
    }
    // After a successful claim, every failure below releases the hold before returning.
    std::optional<StoredTask> kept = store.load(keyword);
    if (!kept) {
        store.release(keyword);
        showInfo(texts::stateUnreadableText(name));
        return Result::Failed;
    }
    // New rows go after one row per kept member; the marks of the last
    // refresh go.
    if (task->model) {
        // The page must hold exactly one row per queued member before new rows are appended.
        if (static_cast<std::size_t>(task->model->rowCount()) != kept->queue.size())
            creator_.fillPage(*task);
        task->model->clearNewRows();
    }
    std::vector<MemberState> states = std::move(kept->states);
    creator_.startRun(*task, TaskPlan::refreshOf(std::move(kept->queue)), std::move(states));
    const int row = taskListModel_.ensureTask(keyword);
    taskListModel_.setAdded(row, 0);
    taskListModel_.setState(row, texts::stateCollecting());
    // Marks this run for settleEndedRuns(), which shows the stored state once the refresh ends.
    refreshing_.insert(keyword);
    watchRuns();
    return Result::Done;
}

void TaskCommands::watchRuns() {
    // Starting only when idle keeps the interval from being reset by each command.
    if (!watch_->isActive()) watch_->start();
}

void TaskCommands::settleEndedRuns() {
    bool anyRunning = false;
    for (auto& t : state_.tasks) {
        if (!t->runner) continue;
        if (!t->runner->finished()) {
            anyRunning = true;
            continue;
        }
        // erase() returns 1 only for a refresh run; the keyword goes back in while its end report
        // has not yet been shown.
        if (refreshing_.erase(t->keyword)) {
            // A refresh that ended (or was stopped): its new rows are marked
            // and counted once everything it reported is shown.
            t->events->drain();
            // A stopped refresh, or one whose end or search failure is shown, is settled now. Any
            // other waits for the next tick.
            if (!t->stopRequested && !t->events->finishShown() &&
                !t->events->searchFailedShown()) {
                refreshing_.insert(t->keyword);  // its end is still on its way
                anyRunning = true;
                continue;
            }
            creator_.showStoredState(*t);
        }
        // A run that ended by itself reported its end and released its hold already.
        if (!t->stopRequested) continue;
        // A stopped run ends without reporting its end: its last writes are
        // made and its hold goes here.
        t->events->flushWrites();
        if (state_.databaseUsable()) state_.store().release(t->keyword);
        // Everything the run reported is shown before its end is.
        t->events->drain();
        // Cleared so that later ticks skip this run.
        t->stopRequested = false;
        // The run reported its end or a failed search before the stop took effect, so those texts
        // stay.
        if (t->events->finishShown() || t->events->searchFailedShown()) continue;
        const int row = taskListModel_.ensureTask(t->keyword);
        taskListModel_.setState(row, texts::stateStopped());
        // The texts the run wrote last ("正在分析用户7/20位的信息") would say
        // it still goes on: they now say where it stopped.
        if (StatusTextsBar* bar = statusBar()) {
            // Still the task's texts: a later delete replaces them too.
            bar->setCollecting(t->keyword, false);
            if (bar->partOwner(0) == t->keyword)
                bar->setPartText(0,
                                 bar->othersCollecting(t->keyword) ? texts::statusCollecting()
                                                                   : texts::statusStopped(),
                                 StatusTextsBar::issueTicket(), t->keyword);
            if (bar->partOwner(1) == t->keyword) {
                // For example, 20 queued with 13 pending gives 7 of 20. With nothing queued, the
                // part is emptied.
                const std::size_t total = t->events->queued();
                bar->setPartText(1,
                                 total > 0 ? texts::stoppedProgressText(
                                                 total - t->events->pendingMembers(), total)
                                           : QString(),
                                 StatusTextsBar::issueTicket(), t->keyword);
            }
        }
    }
    // Nothing left to settle; watchRuns() starts the timer again.
    if (!anyRunning) watch_->stop();
}

StatusTextsBar* TaskCommands::statusBar() const {
    // Only a direct child of the window is taken as its status bar; null when there is none.
    return window_.findChild<StatusTextsBar*>(QString(), Qt::FindDirectChildrenOnly);
}

}  // namespace collector
