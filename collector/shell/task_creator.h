#pragma once
// submitSearch: turns a submitted keyword into a task. A keyword equal (byte
// for byte) to a stored table name is reloaded from its table; any other
// keyword is a new search with its table, view, page and worker thread.

#include <string>

namespace collector {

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
};

class TaskCreator {
public:
    TaskCreator(ProgramState& state, TaskTabs& tabs, TaskListModel& taskList,
                StatusTextsBar& statusBar);

    // `keyword` is GBK, already checked by the search window. Shows the
    // messages of a refusal or a failure itself.
    SubmitOutcome submitSearch(const std::string& keyword);

private:
    void reloadTask(const std::string& keyword);
    SubmitOutcome startNewSearch(const std::string& keyword);

    ProgramState& state_;
    TaskTabs& tabs_;
    TaskListModel& taskList_;
    StatusTextsBar& statusBar_;
};

}  // namespace collector
