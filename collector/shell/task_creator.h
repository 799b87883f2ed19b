#pragma once
// submitSearch: turns a submitted keyword into a task. A keyword equal (byte
// for byte) to a stored table name is reloaded from its table; any other
// keyword is a new search with its table, view, page and worker thread. A
// keyword that already has a task in this run is refused.

#include <string>
#include <vector>

#include "collect/task_plan.h"
#include "store/task_types.h"

namespace collector {

struct CollectionTask;
class ProgramState;
class StatusTextsBar;
class TaskListModel;
class TaskTabs;

enum class SubmitOutcome {
    Reloaded,          // page and view filled from the stored table
    Started,           // new search: page, view and collection thread
    StartedUnstored,   // new search while the database is unusable
    Failed,            // the table could not be prepared: "失败", nothing made
    TaskLimit,         // the 51st task: refused, nothing changes
    SearchLimit,       // the 11th new search: refused, nothing changes
    Duplicate,         // the keyword has a task already: refused
    Held,              // another program is collecting the keyword: refused
};

class TaskCreator {
public:
    TaskCreator(ProgramState& state, TaskTabs& tabs, TaskListModel& taskList,
                StatusTextsBar& statusBar);

    // `keyword` is GBK, already checked by the search window. Shows the
    // messages of a refusal or a failure itself.
    SubmitOutcome submitSearch(const std::string& keyword);

    // Starts a collection run of `task` (a new search, or the rest of a kept
    // one whose members are in `members`); it counts as a new search.
    void startRun(CollectionTask& task, TaskPlan plan, std::vector<MemberState> members = {});

    // Shows a task's kept state: its failed rows and, for a task left
    // unfinished, its row in the task list.
    void showStoredState(CollectionTask& task);

private:
    void reloadTask(const std::string& keyword);
    SubmitOutcome startNewSearch(const std::string& keyword);

    ProgramState& state_;
    TaskTabs& tabs_;
    TaskListModel& taskList_;
    StatusTextsBar& statusBar_;
};

}  // namespace collector
