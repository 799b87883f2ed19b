#include "task_creator.h"

#include <QTableView>
#include <algorithm>

#include "collect/task_runner.h"
#include "contact_table_model.h"
#include "message_box.h"
#include "program_state.h"
#include "shell_texts.h"
#include "task_event_relay.h"
#include "task_tabs.h"

namespace collector {

TaskCreator::TaskCreator(ProgramState& state, TaskTabs& tabs, TaskListModel& taskList,
                         StatusTextsBar& statusBar)
    : state_(state), tabs_(tabs), taskList_(taskList), statusBar_(statusBar) {}

SubmitOutcome TaskCreator::submitSearch(const std::string& keyword) {
    const auto& names = state_.storedTableNames;
    const bool stored = std::find(names.begin(), names.end(), keyword) != names.end();

    if (state_.taskCount() >= ProgramState::kMaxTasks) {
        showInfo(texts::taskLimitText(ProgramState::kMaxTasks));
        return SubmitOutcome::TaskLimit;
    }
    if (stored) {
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
    task->model->setRows(state_.database().reloadTaskRows(keyword));
    state_.tasks.push_back(std::move(task));
}

SubmitOutcome TaskCreator::startNewSearch(const std::string& keyword) {
    // With an unusable database (the user was told at start-up) the task
    // still collects and shows its rows; they are just not stored.
    const bool storing = state_.databaseUsable();
    if (storing) {
        const int result = state_.database().createTaskTable(
            state_.runDirectory() + "/date/", "lingshishuj.mdb", keyword, taskTableColumns());
        if (result != 0) {
            // Without a table there is no view to fill either: no harvest.
            showInfo(texts::failedText());
            return SubmitOutcome::Failed;
        }
    }
    auto task = std::make_unique<CollectionTask>();
    task->keyword = keyword;
    task->listView = tabs_.createTaskListView();
    task->model = TaskTabs::modelOf(task->listView);
    tabs_.appendTaskTab(fromGbk(keyword));
    task->events = std::make_unique<TaskEventRelay>(
        keyword, storing ? &state_.database() : nullptr, task->model, taskList_, statusBar_);
    task->runner = std::make_unique<TaskRunner>(keyword, *task->events);
    task->runner->start();
    state_.tasks.push_back(std::move(task));
    return storing ? SubmitOutcome::Started : SubmitOutcome::StartedUnstored;
}

}  // namespace collector
