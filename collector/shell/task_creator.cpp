#include "task_creator.h"

#include <QDateTime>
#include <QTableView>
#include <algorithm>
#include <atomic>
#include <memory>

#include "collect/task_runner.h"
#include "contact_table_model.h"
#include "message_box.h"
#include "program_state.h"
#include "read_only_store.h"
#include "shell_texts.h"
#include "store/keyword_identity.h"
#include "store/shared_task.h"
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
        // Its rows are still coming in elsewhere (its holder, or a worker
        // that joined it and goes on alone): this window joins them (a
        // store only read, or a viewer's login, shows its rows as they come).
        if (storeTakesWrites(state_) && otherWorker(state_.store(), keyword))
            return joinTask(keyword);
        reloadTask(keyword);
        return SubmitOutcome::Reloaded;
    }
    if (refuseOnReadOnlyStore(state_, texts::collectKeywordCommand(fromGbk(keyword))))
        return SubmitOutcome::ReadOnly;
    if (state_.newSearchCount() >= ProgramState::kMaxNewSearches) {
        showInfo(texts::searchLimitText(ProgramState::kMaxNewSearches));
        return SubmitOutcome::SearchLimit;
    }
    return startNewSearch(keyword);
}

CollectionTask& TaskCreator::reloadTask(const std::string& keyword) {
    auto task = std::make_unique<CollectionTask>();
    task->keyword = keyword;
    task->reloaded = true;
    tabs_.appendTaskTab(fromGbk(keyword));
    task->listView = tabs_.createTaskListView();
    task->model = TaskTabs::modelOf(task->listView);
    state_.noteTaskSubmitted();
    fillPage(*task);
    state_.tasks.push_back(std::move(task));
    return *state_.tasks.back();
}

void TaskCreator::fillPage(CollectionTask& task) {
    if (!task.model) return;
    if (!state_.databaseUsable()) return;
    Store& store = state_.store();
    const TaskStatus status = store.status(task.keyword);
    if (status.tracked && status.pending > 0) {
        // Members not worked yet have no rows: each row goes to its place.
        RowsSince all = store.rowsSince(task.keyword, {});
        std::vector<ContactTableModel::PlacedRow> rows;
        rows.reserve(all.rows.size());
        for (WrittenRow& r : all.rows)
            rows.push_back({r.position, std::move(r.record), r.failed,
                            QString::fromUtf8(r.error.data(),
                                              static_cast<qsizetype>(r.error.size()))});
        task.model->setPlacedRows(std::move(rows));
        state_.watchPage(task.keyword, all.mark);
    } else {
        // Every member has its row: positions 1..n. The mark comes first, so
        // a row written meanwhile is read again rather than missed.
        const ChangeMark mark = store.changeMark(task.keyword);
        task.model->reload(store, task.keyword);
        state_.watchPage(task.keyword, mark);
    }
    showStoredState(task);
}

SubmitOutcome TaskCreator::joinTask(const std::string& keyword) {
    if (state_.newSearchCount() >= ProgramState::kMaxNewSearches) {
        showInfo(texts::searchLimitText(ProgramState::kMaxNewSearches));
        return SubmitOutcome::SearchLimit;
    }
    startJoinedRun(reloadTask(keyword));
    const int row = taskList_.ensureTask(keyword);
    taskList_.setState(row, texts::stateCollecting());
    state_.countSoon();
    return SubmitOutcome::Joined;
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
            // Another program began it meanwhile: collected together.
            state_.storedTableNames.push_back(claim.keyword);
            return joinTask(claim.keyword);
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
    // Its rows, and those of programs that join it, from the start.
    if (storing) state_.watchPage(name, {});
    startRun(ref, TaskPlan::newSearch());
    return storing ? SubmitOutcome::Started : SubmitOutcome::StartedUnstored;
}

void TaskCreator::startRun(CollectionTask& task, TaskPlan plan, std::vector<MemberState> members) {
    startRunOf(task, std::move(plan), std::move(members), false);
}

void TaskCreator::startJoinedRun(CollectionTask& task) {
    startRunOf(task, TaskPlan{}, {}, true);
}

void TaskCreator::startRunOf(CollectionTask& task, TaskPlan plan,
                             std::vector<MemberState> members, bool join) {
    // A run that ended before is replaced (its thread is already done).
    task.runner.reset();
    task.events.reset();
    task.stopRequested = false;
    Store* store = state_.databaseUsable() ? &state_.store() : nullptr;
    std::vector<std::size_t> failed;
    if (store && !join && !plan.refresh && !plan.harvest) {
        // The rest of a kept task: its pending members are claimed like any
        // worker's, then its failed ones tried again (the holder's alone).
        for (std::size_t p : plan.positions)
            if (p >= 1 && p <= members.size() && members[p - 1] == MemberState::Failed)
                failed.push_back(p);
    }
    task.events = std::make_unique<TaskEventRelay>(task.keyword, store, task.model, taskList_,
                                                   statusBar_, std::move(members));
    // The claim loops wait while other workers hold members: they end when
    // the run is asked to stop, or when the store was away past the lease.
    auto runnerRef = std::make_shared<std::atomic<TaskRunner*>>(nullptr);
    StopAsked stopped = [runnerRef] {
        TaskRunner* r = runnerRef->load();
        return r && r->stopRequested();
    };
    auto gone = std::make_shared<ClaimingStop>();
    TaskEventRelay* relay = task.events.get();
    auto claimsOf = [store, relay, stopped, gone](const std::string& keyword,
                                                 std::vector<std::size_t> failedAtEnd) {
        MemberClaims::Hooks hooks;
        hooks.stopped = stopped;
        // What the run collected so far (and a harvest's queue) is stored
        // before it asks for more.
        hooks.beforeClaim = [relay] { relay->flushWrites(); };
        hooks.gone = gone.get();
        auto claims = std::make_shared<MemberClaims>(*store, keyword, std::move(hooks),
                                                     std::move(failedAtEnd));
        relay->setClaims(claims);
        return [claims, gone](std::size_t n) { return claims->next(n); };
    };
    if (store && join) {
        relay->setShared();
        plan = TaskPlan{};
        plan.harvest = false;
        plan.prepare = [store, relay, keyword = task.keyword, stopped, gone,
                        claimsOf](TaskPlan& p) {
            JoinedTask joined = joinSharedTask(*store, keyword, stopped, gone.get());
            switch (joined.outcome) {
            case JoinedTask::Share: {
                std::vector<MemberState> states = joined.task.states;
                p = TaskPlan::resume(std::move(joined.task.queue), {});
                p.nextPositions = claimsOf(joined.keyword, {});
                relay->joined(std::move(states));
                return true;
            }
            case JoinedTask::Search:
                // Its holder let it go unsearched: this window searches.
                p = TaskPlan::newSearch();
                p.nextPositions = claimsOf(joined.keyword, {});
                return true;
            case JoinedTask::Stopped:
            case JoinedTask::Failed: break;
            }
            return false;
        };
    } else if (store && !plan.refresh) {
        relay->setShared();
        if (!plan.harvest) plan.positions.clear();
        plan.nextPositions = claimsOf(task.keyword, std::move(failed));
    }
    // The members the run takes are its own: their rows come through its
    // relay, the page's live rows leave them to it.
    if (!store || plan.refresh) {
        relay->noteOwnsAll();
    } else if (join) {
        plan.prepare = [prepare = std::move(plan.prepare), relay](TaskPlan& p) {
            if (!prepare(p)) return false;
            if (p.harvest && !p.nextPositions) relay->noteOwnsAll();
            if (p.nextPositions)
                p.nextPositions = [next = std::move(p.nextPositions), relay](std::size_t n) {
                    std::vector<std::size_t> positions = next(n);
                    relay->noteOwnMembers(positions);
                    return positions;
                };
            return true;
        };
    } else {
        relay->noteOwnMembers(plan.positions);
        if (plan.nextPositions)
            plan.nextPositions = [next = std::move(plan.nextPositions), relay](std::size_t n) {
                std::vector<std::size_t> positions = next(n);
                relay->noteOwnMembers(positions);
                return positions;
            };
    }
    task.runner = std::make_unique<TaskRunner>(task.keyword, *task.events, std::move(plan));
    runnerRef->store(task.runner.get());
    task.runner->start();
    state_.noteRunStarted();
}

}  // namespace collector
