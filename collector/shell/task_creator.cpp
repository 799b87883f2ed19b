#include "task_creator.h"

#include <QDateTime>
#include <QTableView>
#include <algorithm>

#include "collect/task_runner.h"
#include "contact_table_model.h"
#include "message_box.h"
#include "program_state.h"
#include "shell_texts.h"
#include "store/keyword_identity.h"
#include "task_event_relay.h"
#include "task_list_model.h"
#include "task_tabs.h"

namespace collector {

TaskCreator::TaskCreator(ProgramState& state, TaskTabs& tabs, TaskListModel& taskList,
                         StatusTextsBar& statusBar)
    : state_(state), tabs_(tabs), taskList_(taskList), statusBar_(statusBar) {}

SubmitOutcome TaskCreator::submitSearch(const std::string& submitted) {
    // The keyword as the file stores it: led is the stored LED (the file
    // does not tell table names apart by ASCII letter case).
    const std::string* storedName = findStoredName(state_.storedTableNames, submitted);
    const bool stored = storedName != nullptr;
    const std::string keyword = stored ? *storedName : submitted;
    // A second task of one keyword would write every row into its table
    // twice, or show a stale copy beside a running task.
    int number = 0;
    if (state_.findTask(keyword, &number)) {
        showInfo(texts::duplicateTaskText(number, fromGbk(keyword)));
        return SubmitOutcome::Duplicate;
    }

    if (state_.taskCount() >= ProgramState::kMaxTasks) {
        showInfo(texts::taskLimitText(ProgramState::kMaxTasks));
        return SubmitOutcome::TaskLimit;
    }
    if (stored) {
        // Its rows are still coming in elsewhere: the other program's task.
        if (state_.databaseUsable()) {
            if (auto holder = state_.store().holder(keyword)) {
                showInfo(texts::heldElsewhereText(fromGbk(keyword),
                                                  QString::fromStdString(holder->describe())));
                return SubmitOutcome::Held;
            }
        }
        reloadTask(keyword);
        return SubmitOutcome::Reloaded;
    }
    if (state_.newSearchCount() >= ProgramState::kMaxNewSearches) {
        showInfo(texts::searchLimitText(ProgramState::kMaxNewSearches));
        return SubmitOutcome::SearchLimit;
    }
    return startNewSearch(keyword);
}

void TaskCreator::reloadTask(const std::string& keyword) {
    auto task = std::make_unique<CollectionTask>();
    task->keyword = keyword;
    task->reloaded = true;
    tabs_.appendTaskTab(fromGbk(keyword));
    task->listView = tabs_.createTaskListView();
    task->model = TaskTabs::modelOf(task->listView);
    task->model->reload(state_.store(), keyword);
    state_.noteTaskSubmitted();
    showStoredState(*task);
    state_.tasks.push_back(std::move(task));
}

void TaskCreator::showStoredState(CollectionTask& task) {
    if (!state_.databaseUsable()) return;
    Store& store = state_.store();
    const TaskStatus status = store.status(task.keyword);
    if (!status.exists || !status.tracked) return;  // an older table: complete
    // Only a task with failed members, or new ones of its last refresh, has
    // rows to mark (a big table of collected rows is not walked twice).
    if (task.model) task.model->clearNewRows();
    if (task.model && (status.failed > 0 || status.refreshAdded > 0)) {
        const std::vector<RowState> rows = store.rowStates(task.keyword);
        for (std::size_t r = 0; r < rows.size(); ++r) {
            if (rows[r].failed)
                task.model->setRowFailed(
                    r, true,
                    QString::fromUtf8(rows[r].error.data(),
                                      static_cast<qsizetype>(rows[r].error.size())));
            if (rows[r].fresh && rows[r].collectedAtMs > 0)
                task.model->setRowNew(
                    r, texts::newRowTip(QDateTime::fromMSecsSinceEpoch(rows[r].collectedAtMs)
                                            .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))));
        }
    }
    // A refreshed task shows in the task list what its last refresh added.
    if (status.refreshed) {
        const int row = taskList_.ensureTask(task.keyword);
        taskList_.setAdded(row, status.refreshAdded);
        taskList_.setTotal(row, status.queued);
        taskList_.setDone(row, status.collected + status.failed);
        taskList_.setFailed(row, status.failed);
        if (status.complete()) taskList_.setState(row, texts::stateComplete());
    }
    if (status.complete()) return;
    const int row = taskList_.ensureTask(task.keyword);
    taskList_.setTotal(row, status.queued);
    taskList_.setDone(row, status.collected + status.failed);
    taskList_.setFailed(row, status.failed);
    taskList_.setState(row, status.search == SearchState::Failed ? texts::stateSearchFailed()
                                                                 : texts::stateUnfinished());
}

SubmitOutcome TaskCreator::startNewSearch(const std::string& keyword) {
    // With an unusable database (the user was told at start-up) the task
    // still collects and shows its rows; they are just not stored.
    const bool storing = state_.databaseUsable();
    std::string name = keyword;
    if (storing) {
        // The table and the task's start in one step, decided on what the
        // file holds now: another program may have made the keyword since
        // the search window listed the stored names.
        const TaskClaim claim = state_.store().claimTask(keyword, ClaimMode::NewSearch);
        switch (claim.outcome) {
        case TaskClaim::Claimed: name = claim.keyword; break;
        case TaskClaim::Exists:
            state_.storedTableNames.push_back(claim.keyword);
            return submitSearch(claim.keyword);
        case TaskClaim::Held:
            showInfo(texts::heldElsewhereText(fromGbk(claim.keyword),
                                              QString::fromStdString(claim.holder.describe())));
            return SubmitOutcome::Held;
        case TaskClaim::Missing:
        case TaskClaim::Incomplete:
        case TaskClaim::Failed:
            // Without a table there is no view to fill either: no harvest.
            // The box has no icon, as the window design gives it none.
            showPlain(texts::failedText());
            return SubmitOutcome::Failed;
        }
    }
    auto task = std::make_unique<CollectionTask>();
    task->keyword = name;
    task->listView = tabs_.createTaskListView();
    task->model = TaskTabs::modelOf(task->listView);
    tabs_.appendTaskTab(fromGbk(name));
    state_.noteTaskSubmitted();
    CollectionTask& ref = *task;
    state_.tasks.push_back(std::move(task));
    startRun(ref, TaskPlan::newSearch());
    return storing ? SubmitOutcome::Started : SubmitOutcome::StartedUnstored;
}

void TaskCreator::startRun(CollectionTask& task, TaskPlan plan, std::vector<MemberState> members) {
    // A run that ended before is replaced (its thread is already done).
    task.runner.reset();
    task.events.reset();
    task.stopRequested = false;
    Store* store = state_.databaseUsable() ? &state_.store() : nullptr;
    task.events = std::make_unique<TaskEventRelay>(task.keyword, store, task.model, taskList_,
                                                   statusBar_, std::move(members));
    task.runner = std::make_unique<TaskRunner>(task.keyword, *task.events, std::move(plan));
    task.runner->start();
    state_.noteRunStarted();
}

}  // namespace collector
