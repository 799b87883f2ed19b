#pragma once
// The program-wide record of the desktop program: the tasks, the task views
// in order of creation, the stored table names and the database. Used on the
// UI thread; worker threads only reach their own task's event relay.

#include <memory>
#include <string>
#include <vector>

#include "store/task_database.h"

class QTableView;

namespace collector {

class ContactTableModel;
class TaskEventRelay;
class TaskRunner;

// One submitted keyword.
struct CollectionTask {
    CollectionTask();
    ~CollectionTask();  // stops and joins the runner before the relay goes

    std::string keyword;                   // GBK, as submitted
    bool reloaded = false;
    QTableView* listView = nullptr;        // owned by the main window
    ContactTableModel* model = nullptr;    // owned by listView
    std::unique_ptr<TaskEventRelay> events;  // new searches only
    std::unique_ptr<TaskRunner> runner;      // new searches only
};

class ProgramState {
public:
    static constexpr int kMaxTasks = 50;
    static constexpr int kMaxNewSearches = 10;

    explicit ProgramState(std::string runDirectory);
    ~ProgramState();
    ProgramState(const ProgramState&) = delete;
    ProgramState& operator=(const ProgramState&) = delete;

    const std::string& runDirectory() const { return runDirectory_; }
    TaskDatabase& database() { return database_; }

    // Start-up: creates or opens run directory + "/date/lingshishuj.mdb".
    bool prepareTemporaryDatabase();
    bool databaseUsable() const { return databaseUsable_; }

    // Rebuilds storedTableNames from the database (the search window's
    // created step).
    void loadStoredTableNames();

    int taskCount() const { return static_cast<int>(tasks.size()); }
    int newSearchCount() const;

    // Asks every running task to stop, then waits for all of them; each
    // ends within a second. Safe to call more than once.
    void stopAllTasks();

    // The destructor stops and clears the tasks (whose threads insert rows)
    // before the database goes.
    std::vector<std::unique_ptr<CollectionTask>> tasks;  // task k is tasks[k - 1]
    std::vector<QTableView*> taskViews;                 // view k is taskViews[k - 1]
    int shownViewNumber = 0;
    std::vector<std::string> storedTableNames;  // GBK

private:
    std::string runDirectory_;
    bool databaseUsable_ = false;
    TaskDatabase database_;
};

}  // namespace collector
