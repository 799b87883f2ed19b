#pragma once
// The progress of every collection task, kept in the database file beside the
// keyword tables, so a task cut short anyhow (window closed, process killed,
// power cut) can be resumed without a duplicate or a gap.
//
// Two tables whose names begin with "MSys" (the stored-name listing skips
// them): MSysTasks, one row per task (the search's state), and MSysMembers,
// one row per queued member (its ID, its state, its tries, the rowid of its
// row in the keyword table, when it was first collected). A member's row and its new state are written in
// one transaction; the queue is written in one transaction after the harvest.
// A keyword table without state (a file written before states were kept)
// counts as a complete task, unless it is empty: then its search is repeated
// (the start table "123" excepted, which is no task).
//
// A complete task can be refreshed: its search page is fetched again and the
// members it names that the task does not know yet are queued after the
// others (ClaimMode::Refresh, StateWrite::Extend); nothing stored changes.
//
// A task has one owner at a time: the process that started or resumed it
// holds it (host, process ID, start mark, process space and a heartbeat in
// MSysTasks), and only the holder writes the task's queue, rows and member
// states. A hold of a process of this process space (see process_identity.h)
// that no longer runs is free at once; any other holder's (another machine,
// boot or container, whatever its host name) once its heartbeat is older
// than the lease. Keywords are compared as the file compares table names
// (see keyword_identity.h).
//
// Workers that meet on one keyword split its members: each claims a few
// pending members at a time (its identity and a heartbeat on the member's
// row in MSysMembers) and only the claimer writes a claimed member; the
// task's holder writes the members nobody claimed.
//
// Keywords and IDs cross this interface as GBK, like the task database's.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/contact_record.h"
#include "common/process_identity.h"
#include "store/task_types.h"

struct sqlite3;

namespace collector {

class TaskDatabase;

class TaskStateStore {
public:
    // `self`: the process identity that holds tasks through this object.
    explicit TaskStateStore(TaskDatabase& database,
                            ProcessIdentity self = ProcessIdentity::current());

    const ProcessIdentity& self() const { return self_; }

    // The name `keyword` (GBK) is stored under: the table's name when one
    // matches ignoring ASCII case, else the keyword of kept state, else the
    // keyword itself.
    std::string storedName(const std::string& keyword);

    // Takes `keyword`'s task for this process, in one transaction with what
    // `mode` asks (see ClaimMode). The claim's keyword is the stored name.
    TaskClaim claimTask(const std::string& keyword, ClaimMode mode);
    // The live process other than this one that holds `keyword`, if any.
    std::optional<ProcessIdentity> holder(const std::string& keyword);
    // Gives up this process's hold of `keyword` / of every task (keywords it
    // took from the queue go back to it).
    bool release(const std::string& keyword);
    bool releaseAll();
    // Renews the heartbeat of every task this process holds (and of every
    // keyword it took from the queue).
    bool renewHolds();

    // Claims up to `limit` pending members of `keyword` for this process
    // (see Store::claimMembers), in one transaction.
    std::vector<ClaimedMember> claimMembers(const std::string& keyword, std::size_t limit);

    // The queue of keywords that workers take one at a time (see Store).
    Enqueued enqueue(const std::string& keyword);
    std::optional<std::string> claimQueued();
    bool finishQueued(const std::string& keyword);
    QueueCounts queueCounts();

    // A new search (or a re-collection) of `keyword` begins: any kept state
    // of it is dropped, the search is marked pending and this process holds
    // the task. (The table must exist; claimTask does both in one step.)
    bool beginSearch(const std::string& keyword);
    // The search page could not be fetched.
    bool recordSearchFailed(const std::string& keyword, const std::string& errorUtf8);
    // The search page named `queue`: every member pending, the search done;
    // one transaction.
    bool recordQueue(const std::string& keyword, const std::vector<std::string>& queue);
    // Member `position` (1-based) was worked out: its row is inserted (first
    // time) or updated in place (a retried member), and its state set, in
    // one transaction. `tries` counts the requests made for it this time.
    bool recordMember(const std::string& keyword, std::size_t position,
                      const ContactRecord& record, MemberState state, std::size_t tries,
                      const std::string& errorUtf8 = {});

    // Several writes in one transaction, in order, each as the calls above
    // would make it (a program that stores many rows a second commits them
    // together). Says which writes were stored; a write that fails is
    // undone alone.
    std::vector<bool> apply(const std::vector<StateWrite>& writes);
    // The same, saying of each write what became of it: refused when this
    // process does not hold the task (or claim the member).
    std::vector<WriteOutcome> write(const std::vector<StateWrite>& writes);

    TaskStatus status(const std::string& keyword);
    // Empty when the keyword has no kept state.
    std::optional<StoredTask> load(const std::string& keyword);
    // The state of each row of the keyword table, in reloadTaskRows() order
    // (all collected, at an unknown time, for a table without state).
    std::vector<RowState> rowStates(const std::string& keyword);

    // The rows written after `mark` with their positions (see Store).
    RowsSince rowsSince(const std::string& keyword, const ChangeMark& mark);
    ChangeMark changeMark(const std::string& keyword);
    // The live holder and claimers of `keyword` (see Store).
    std::vector<KeywordWorker> workers(const std::string& keyword);

    // Empties the keyword's table and drops its state (re-collection).
    // Refused (Held) while another live process holds the task.
    TaskClaim clear(const std::string& keyword);
    // Drops the keyword's table and its state; refused (Held) the same way.
    TaskClaim remove(const std::string& keyword);

private:
    // Runs `change` on an existing keyword table in one transaction, unless
    // another live process holds the task.
    TaskClaim changeTask(const std::string& keyword,
                         const std::function<bool(sqlite3*, const std::string& utf8Key)>& change);

    TaskDatabase& database_;
    ProcessIdentity self_;
};

}  // namespace collector
