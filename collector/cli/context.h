#pragma once
// What every command of collector-cli shares: the store, the output streams,
// the progress display, the interrupts, the row writer, and the outcomes of
// the keywords collected, summed up at the end.

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "collect/task_plan.h"
#include "common/process_identity.h"
#include "export_files.h"
#include "interrupts.h"
#include "options.h"
#include "progress_display.h"
#include "store/row_writer.h"
#include "store/state_batch.h"
#include "store/hold_heartbeat.h"
#include "store/shared_task.h"
#include "store/store.h"
#include "tsv_output.h"

namespace collector::cli {

// The keyword as GBK, or an explanation why it cannot be searched.
bool toSearchKeyword(const std::string& utf8, std::string& gbkOut, std::string& why);

std::string utf8(const std::string& gbkText);

// One keyword of the run: a new search, the rest of a task cut short, or a
// stored keyword printed from the file.
struct Job {
    std::string keyword;  // GBK, as stored when it is stored
    TaskPlan plan;
    bool resumed = false;  // the rest of a kept task: printed whole at its end
    bool claimed = false;  // this process holds the task already
    bool refresh = false;  // only the members its search page names anew
    bool joined = false;   // another process holds the task: this one shares its members
    std::size_t pending = 0, failed = 0;  // what a resumed task works on
};

// What became of a keyword by the end of the run.
struct Outcome {
    std::string keyword;
    TaskStatus status;
    std::size_t collected = 0, failed = 0, retried = 0;
    bool refused = false;   // another process holds it: not touched
    bool unstored = false;  // rows were collected but not stored
    bool unreachable = false;  // the team store could not be reached to finish it
    bool refresh = false;
    bool searchFailed = false;  // a refresh's search page could not be fetched
    std::size_t added = 0;      // members a refresh queued
    bool said = false;          // its summary was printed when it ended (--follow)
};

class Context {
public:
    Context(const Options& o, const std::vector<std::string>& keywords);
    ~Context();

    // Opens the store (--store, --db, COLLECTOR_STORE, else the file); false
    // when it could not be opened, which is said on stderr.
    bool openStore();
    // The store named a server that could not be reached (or refused the login).
    bool serverUnreachable() const { return serverUnreachable_; }
    // Before any task is taken: the interrupts, the heartbeat of the holds,
    // the keywords as the store names them.
    void beginCollecting();
    // Prints the stored ones of `jobs` from the store, collects the rest,
    // writes the files asked for and sums up; the exit code.
    int runJobs(std::vector<Job> jobs);

    std::vector<std::string> storedKeywordNames() {
        return state_ ? state_->keywords() : std::vector<std::string>{};
    }
    std::vector<ContactRecord> rowsOf(const std::string& keyword) {
        return state_ ? state_->rows(keyword) : std::vector<ContactRecord>{};
    }
    std::vector<std::string> storedKeywords(const std::vector<std::string>& keywords);
    void refuseHeld(const std::string& keyword, const ProcessIdentity& holder);
    // The task of `keyword` could not be `what` ("taken up", "read"): said
    // on stderr, and the run ends incomplete.
    void taskNotTaken(const std::string& keyword, const char* what);
    void reload(const std::string& keyword);
    void collect(std::vector<Job>& jobs);
    void collectOne(Job& job);
    // Another live process holds `job`'s task: waits for its queue (or takes
    // the search over when that process lets it go) and sets the job up to
    // share the members; false when the keyword is left (said why).
    bool joinTask(Job& job, const ProcessIdentity& holder);
    // Claiming stopped for good: the store was away past the lease, or
    // refused this login; said once.
    void sayClaimingStopped(bool refused, const std::string& detail);
    void exportRows(const std::string& keyword, const std::vector<ContactRecord>& rows);
    void printRows(const std::string& keyword);
    void addOutcome(Outcome outcome);
    // The command that continues `keyword`'s task, for messages.
    std::string resumeCommand(const std::string& keyword) const;
    // The summary on stderr; the exit code.
    int finish();
    // The summary lines of one keyword; true when it did not end as asked.
    bool summary(const Outcome& o, bool interrupted, std::vector<std::string>& lines) const;

    // Where the store is: --store, --db, COLLECTOR_STORE, else the file.
    std::string storeLocation() const;

    const Options& o_;
    std::vector<std::string> keywords_;
    std::string dbPath_;
    std::unique_ptr<Store> state_;  // null: rows are not stored
    std::unique_ptr<StateBatch> batch_;
    ProgressDisplay progress_;
    LineWriter out_{stdout};
    // One thread stores and prints the rows of every task: requests never
    // wait on the disk, and writes never queue for the database's lock.
    RowWriter writer_;
    std::unique_ptr<ExportFiles> exports_;
    std::unique_ptr<Interrupts> interrupts_;
    std::unique_ptr<HoldHeartbeat> heartbeat_;
    std::mutex outcomesMutex_;
    std::vector<Outcome> outcomes_;
    std::vector<std::string> incomplete_;  // reloaded tasks that are not complete
    bool refused_ = false;                 // a keyword was left alone (held elsewhere)
    bool failedToClaim_ = false;           // a task could not be taken
    bool incompleteSaid_ = false;          // an outcome said as it ended was not complete
    bool serverUnreachable_ = false;
    // Once the store was gone for the lease, no task claims more.
    ClaimingStop claimingStop_{
        [this](bool refused, const std::string& detail) { sayClaimingStopped(refused, detail); }};
};

}  // namespace collector::cli
