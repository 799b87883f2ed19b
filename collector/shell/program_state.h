#pragma once
// The program-wide record of the desktop program: the tasks, the task views
// in order of creation, the stored table names and the database. Used on the
// UI thread; worker threads only reach their own task's event relay.

#include <memory>
#include <string>
#include <vector>

#include "common/non_copyable.h"
#include "store/store.h"
#include "store_watch.h"
#include "store/password_keeper.h"
#include "store/store_choice.h"

class QTableView;

namespace collector {

class ContactTableModel;
class LeadBook;
class HoldHeartbeat;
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
    std::unique_ptr<TaskEventRelay> events;  // tasks that ran in this run only
    std::unique_ptr<TaskRunner> runner;      // tasks that ran in this run only
    bool stopRequested = false;              // the user stopped the current run

    // A run is under way (stopping included).
    bool running() const;
};

class ProgramState : NonCopyable {
public:
    static constexpr int kMaxTasks = 50;

    // The team's leads shown in every task view (owned by the main window;
    // null without one). Filled when the store opens, then kept up to date.
    LeadBook* leadBook = nullptr;
    static constexpr int kMaxNewSearches = 10;

    explicit ProgramState(std::string runDirectory);
    ~ProgramState();

    const std::string& runDirectory() const { return runDirectory_; }
    // The store: the file beside the program, the server COLLECTOR_STORE
    // names, or the one the settings chose. Only after
    // prepareTemporaryDatabase() and while databaseUsable().
    Store& store() { return *store_; }

    // Start-up: opens the store configuredStoreTarget() names; for the file,
    // creates or opens run directory + "/date/lingshishuj.mdb".
    bool prepareTemporaryDatabase();
    bool databaseUsable() const { return databaseUsable_; }
    // Why the store could not be opened (UTF-8, no password), when it was not.
    const std::string& storeError() const { return storeError_; }

    // The store chosen: COLLECTOR_STORE when set, else the choice saved in
    // date/collector.ini, else the file beside the program.
    StoreTarget configuredStoreTarget() const;
    // The store open now (or last tried, while none is usable).
    const StoreTarget& storeTarget() const { return target_; }
    bool onTeamStore() const { return databaseUsable_ && target_.server; }
    std::string databaseFile() const;       // run directory + /date/lingshishuj.mdb
    std::string settingsFile() const;       // run directory + /date/collector.ini
    std::string passwordFile() const;       // run directory + /date/collector.pgpass
    // Where 记住密码 keeps a server's password (password_keeper.h): the
    // Credential Manager on Windows, else passwordFile().
    PasswordKeeper& passwordKeeper() const { return *passwords_; }

    // Opens the store of `target`; touches nothing of this state, so it may
    // run on another thread.
    std::unique_ptr<Store> openTarget(const StoreTarget& target, std::string& why) const;
    // Takes `store`, opened at `target`, in place of the one open now (whose
    // holds are given up). Only while no task runs; the caller has closed
    // the tasks' pages.
    void adoptStore(std::unique_ptr<Store> store, StoreTarget target);
    // A task of this window is collecting (or stopping).
    bool anyTaskRunning() const;

    // Rebuilds storedTableNames from the database (the search window's
    // created step).
    void loadStoredTableNames();

    // Tasks submitted since start (a deleted one still counts) and runs
    // started since start (new searches, resumed and re-collected tasks):
    // what the limits of 50 tasks and 10 new searches count.
    int taskCount() const { return tasksSubmitted_; }
    int newSearchCount() const { return runsStarted_; }
    void noteTaskSubmitted() { ++tasksSubmitted_; }
    void noteRunStarted() { ++runsStarted_; }

    // The task of `keyword` (GBK, ASCII letter case ignored) and its number,
    // or null.
    CollectionTask* findTask(const std::string& keyword, int* number = nullptr);
    // The task whose view is `view`, or null.
    CollectionTask* taskOfView(const QTableView* view);
    // Forgets a task whose run has ended; its view is the caller's to drop.
    void removeTask(const CollectionTask* task);

    // The pages follow what other workers write: `sink` gets the watch's
    // updates (on the watch's thread) while a store is open.
    void setWatchSink(StoreWatch::Sink sink);
    // The page of `keyword` holds what was written up to `mark`: it follows
    // the rows written from then on.
    void watchPage(const std::string& keyword, const ChangeMark& mark);
    // The task counts and workers of the watched keywords, in a moment.
    void countSoon();
    // Why the store cannot be reached (UTF-8), as last asked (never waits).
    std::string storeUnreachable() const;

    // Asks every running task to stop, then waits for all of them (each ends
    // within a second) and gives up this window's task holds. Safe to call
    // more than once.
    void stopAllTasks();

    // The destructor stops and clears the tasks (whose threads insert rows)
    // before the database goes.
    std::vector<std::unique_ptr<CollectionTask>> tasks;  // task k is tasks[k - 1]
    std::vector<QTableView*> taskViews;                 // view k is taskViews[k - 1]
    int shownViewNumber = 0;
    std::vector<std::string> storedTableNames;  // GBK

private:
    std::string runDirectory_;
    std::unique_ptr<PasswordKeeper> passwords_;
    bool databaseUsable_ = false;
    int tasksSubmitted_ = 0;
    int runsStarted_ = 0;
    std::string storeError_;
    StoreTarget target_;
    std::unique_ptr<Store> store_;
    std::unique_ptr<HoldHeartbeat> heartbeat_;  // renews this window's task holds
    StoreWatch::Sink watchSink_;
    std::int64_t leadMark_ = -1;  // the leads read when the store opened (-1: none)
    std::unique_ptr<StoreWatch> watch_;  // reads the store: goes before it

    // What follows the store: the team's host pacing, the holds' heartbeat.
    void startStoreServices();
    void stopStoreServices();
};

}  // namespace collector
