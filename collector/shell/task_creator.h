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
    Joined,            // another program is collecting the keyword: page, view and
                       // a run that shares its members
    ReadOnly,          // a new search in a store that is only read: refused
};

class TaskCreator {
public:
    TaskCreator(ProgramState& state, TaskTabs& tabs, TaskListModel& taskList,
                StatusTextsBar& statusBar);

    // `keyword` is GBK, already checked by the search window. Shows the
    // messages of a refusal or a failure itself.
    SubmitOutcome submitSearch(const std::string& keyword);

    // Starts a collection run of `task` (a new search, or the rest of a kept
    // one whose members are in `members`); it counts as a new search. With a
    // store, the run claims its members a few at a time like any worker, so
    // other programs that join the keyword share them.
    void startRun(CollectionTask& task, TaskPlan plan, std::vector<MemberState> members = {});
    // Starts a run of `task` that joins the collection another program holds:
    // it waits for the search's queue (or makes the search when that program
    // lets it go unsearched) and claims members like any worker.
    void startJoinedRun(CollectionTask& task);

    // Fills the task's page with its stored rows, each in its queue place,
    // and has the page follow what other workers write from then on.
    void fillPage(CollectionTask& task);

    // Shows a task's kept state: its failed rows and, for a task left
    // unfinished, its row in the task list.
    void showStoredState(CollectionTask& task);

private:
    // A tab for a keyword the store holds, its page filled from there.
    CollectionTask& reloadTask(const std::string& keyword);
    SubmitOutcome startNewSearch(const std::string& keyword);
    SubmitOutcome joinTask(const std::string& keyword);
    void startRunOf(CollectionTask& task, TaskPlan plan, std::vector<MemberState> members,
                    bool join);

    ProgramState& state_;
    TaskTabs& tabs_;
    TaskListModel& taskList_;
    StatusTextsBar& statusBar_;
};

}  // namespace collector
