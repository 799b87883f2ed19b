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
#include <type_traits>
#include <vector>

#include "common/contact_record.h"
#include "common/process_identity.h"
#include "store/task_claims.h"
#include "store/task_types.h"

struct sqlite3;

namespace collector {

class TaskDatabase;

// The file's TaskClaims role (SqliteStore hands it on), and the rest of the
// state the file keeps in its MSys* tables.
class TaskStateStore final : public TaskClaims {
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
    TaskClaim claimTask(const std::string& keyword, ClaimMode mode) override;
    // The live process other than this one that holds `keyword`, if any.
    std::optional<ProcessIdentity> holder(const std::string& keyword) override;
    // Gives up this process's hold of `keyword` / of every task (keywords it
    // took from the queue go back to it).
    bool release(const std::string& keyword) override;
    bool releaseAll() override;
    // Renews the heartbeat of every task this process holds (and of every
    // keyword it took from the queue).
    bool renewHolds() override;

    // Claims up to `limit` pending members of `keyword` for this process
    // (see Store::claimMembers), in one transaction.
    std::vector<ClaimedMember> claimMembers(const std::string& keyword, std::size_t limit) override;

    // The queue of keywords that workers take one at a time (see Store).
    Enqueued enqueue(const std::string& keyword);
    std::optional<std::string> claimQueued();
    bool finishQueued(const std::string& keyword);
    QueueCounts queueCounts();

    // A new search (or a re-collection) of `keyword` begins: any kept state
    // of it is dropped, the search is marked pending and this process holds
    // the task. (The table must exist; claimTask does both in one step.)
    bool beginSearch(const std::string& keyword);
    // The writes of a search and its members (recordSearchFailed(),
    // recordQueue(), recordMember() and apply() of TaskClaims make them one
    // each): several in one transaction, in order, so a program that stores
    // many rows a second commits them together; a write that fails is undone
    // alone. A member's row is inserted (first time) or updated in place (a
    // retried member) with its state.
    // Says of each write what became of it: refused when this process does
    // not hold the task (or claim the member).
    std::vector<WriteOutcome> write(const std::vector<StateWrite>& writes) override;

    TaskStatus status(const std::string& keyword) override;
    // Empty when the keyword has no kept state.
    std::optional<StoredTask> load(const std::string& keyword) override;
    // The state of each row of the keyword table, in reloadTaskRows() order
    // (all collected, at an unknown time, for a table without state).
    std::vector<RowState> rowStates(const std::string& keyword) override;

    // The rows written after `mark` with their positions (see Store).
    RowsSince rowsSince(const std::string& keyword, const ChangeMark& mark);
    ChangeMark changeMark(const std::string& keyword);
    // The live holder and claimers of `keyword` (see Store).
    std::vector<KeywordWorker> workers(const std::string& keyword) override;

    // Empties the keyword's table and drops its state (re-collection).
    // Refused (Held) while another live process holds the task.
    TaskClaim clear(const std::string& keyword) override;
    // Drops the keyword's table and its state; refused (Held) the same way.
    TaskClaim remove(const std::string& keyword) override;

private:
    // Runs `body(db, key)` on the state connection under the file's lock,
    // `key` being the keyword as a UTF-8 table name (resolved against the
    // stored names by the body, in its own transaction where it writes);
    // `failed` when the keyword cannot name a table or the file is not open.
    template <class Body>
    std::invoke_result_t<Body, sqlite3*, std::string&> withKeyword(
        const std::string& keyword, std::invoke_result_t<Body, sqlite3*, std::string&> failed,
        Body&& body);
    // The same for work on no one keyword.
    template <class Body>
    std::invoke_result_t<Body, sqlite3*> withConnection(std::invoke_result_t<Body, sqlite3*> failed,
                                                        Body&& body);
    // Runs `change` on an existing keyword table in one transaction, unless
    // another live process holds the task.
    TaskClaim changeTask(const std::string& keyword,
                         const std::function<bool(sqlite3*, const std::string& utf8Key)>& change);

    TaskDatabase& database_;
    ProcessIdentity self_;
};

}  // namespace collector
