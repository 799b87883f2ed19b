#pragma once
// What a task is, whichever backend keeps it: the search's and members'
// states, the counts the task list and --status show, the writes a running
// task makes, and the answers of claims. Keywords, member IDs and fields are
// GBK; error texts UTF-8.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/contact_record.h"
#include "common/process_identity.h"

namespace collector {

enum class SearchState { Pending = 0, Done = 1, Failed = 2 };

// What a login may do with a store (Store::access()).
enum class StoreAccess { Full, Worker, Viewer };

// One delete, emptying or re-collect of a keyword on a team's store.
struct OperationRecord {
    std::int64_t atMs = 0;  // when (ms since 1970, UTC)
    std::string who;        // the server's login
    std::string machine;    // the host name of the program that did it
    std::string action;     // "delete", "empty" or "recollect"
    std::string keyword;    // GBK
    std::size_t rowsRemoved = 0;
};
enum class MemberState { Pending = 0, Collected = 1, Failed = 2 };

// What --status and the task list show of a task.
struct TaskStatus {
    bool exists = false;   // the keyword has a table
    bool tracked = false;  // state is kept (false: an older file; counts as complete)
    SearchState search = SearchState::Done;
    std::string searchError;  // why the search failed (UTF-8), when it did
    std::size_t rows = 0;     // rows in the keyword table
    std::size_t queued = 0;
    std::size_t collected = 0;
    std::size_t failed = 0;
    std::size_t pending = 0;
    bool refreshed = false;        // the task was refreshed at least once
    std::size_t refreshAdded = 0;  // members the last refresh queued

    bool complete() const {
        return search == SearchState::Done && pending == 0 && failed == 0;
    }
    // "complete", "unfinished" (pending members or a search not done) or
    // "failed" (only failed members left).
    const char* word() const;
};

// A task's kept queue and the state of each member, in queue order.
struct StoredTask {
    SearchState search = SearchState::Pending;
    std::vector<std::string> queue;     // member IDs (GBK)
    std::vector<MemberState> states;    // one per queue entry
    std::vector<std::size_t> tries;     // requests' tries so far, per member

    // Positions (1-based) to work when resuming: pending ones, then failed.
    std::vector<std::size_t> positionsToResume() const;
};

// One row of a keyword table, as the views and exports need to know it.
struct RowState {
    bool failed = false;
    std::string error;  // why (UTF-8), for a failed row
    // When the row's member was first collected (ms since 1970, UTC); 0 when
    // not known (a row of an older build, a member not collected yet).
    std::int64_t collectedAtMs = 0;
    bool fresh = false;  // queued by the task's last refresh
};

// One write of the state, for apply().
struct StateWrite {
    // Queue: the search's whole queue, replacing any kept one. Extend: the
    // members a refresh found, queued after the `position` members the task
    // has (refused when it has another number); the task's last refresh.
    enum Kind { SearchFailed, Queue, Member, Extend } kind = Member;
    std::string keyword;                // GBK
    std::vector<std::string> queue;     // Queue, Extend
    std::size_t position = 0;           // Member; Extend: the queue's length before
    ContactRecord record;               // Member
    MemberState state = MemberState::Collected;
    std::size_t tries = 0;
    std::string error;                  // UTF-8 (SearchFailed, a failed Member)
    // Member: when it was collected (ms since 1970, UTC; 0: when written;
    // kCollectedAtUnknown: not known, kept so). Kept only the first time the
    // member is collected.
    std::int64_t collectedAtMs = 0;
    static constexpr std::int64_t kCollectedAtUnknown = -1;

    // The writes a running task makes, one each.
    static StateWrite searchFailed(const std::string& keyword, const std::string& errorUtf8) {
        StateWrite w;
        w.kind = SearchFailed;
        w.keyword = keyword;
        w.error = errorUtf8;
        return w;
    }
    static StateWrite queueOf(const std::string& keyword, const std::vector<std::string>& queue) {
        StateWrite w;
        w.kind = Queue;
        w.keyword = keyword;
        w.queue = queue;
        return w;
    }
    static StateWrite extend(const std::string& keyword, std::size_t before,
                             const std::vector<std::string>& added) {
        StateWrite w;
        w.kind = Extend;
        w.keyword = keyword;
        w.position = before;
        w.queue = added;
        return w;
    }
    static StateWrite member(const std::string& keyword, std::size_t position,
                             const ContactRecord& record, MemberState state, std::size_t tries,
                             const std::string& errorUtf8) {
        StateWrite w;
        w.kind = Member;
        w.keyword = keyword;
        w.position = position;
        w.record = record;
        w.state = state;
        w.tries = tries;
        w.error = errorUtf8;
        return w;
    }
};

// What became of one write (Store::write).
enum class WriteOutcome {
    Stored,
    Refused,  // the task or the member is another's now (or a refresh's queue changed meanwhile)
    Failed,   // the store could not be written (not reached, busy past its wait, an error)
};

// How a process takes a task (claimTask).
enum class ClaimMode {
    NewSearch,  // create the table and begin the search, unless the keyword is stored
    Restart,    // empty the table (made when missing) and begin the search again
    Resume,     // continue a stored task; a search that never gave a queue is begun again
    Refresh,    // take a complete stored task to queue the new members of its search
                // page (a filled table of an older build gets its state from its rows)
};

// What became of a claim, a deletion or an emptying.
struct TaskClaim {
    enum Outcome {
        Claimed,  // the task is this process's now
        Exists,   // NewSearch: the keyword is stored and free; nothing changed
        Held,     // another live process holds it: `holder`; nothing changed
        Missing,  // no such stored task
        Incomplete,  // Refresh: the task is not complete (resume it first)
        Failed,   // the file could not be written (busy, full, unusable)
    } outcome = Failed;
    std::string keyword;       // the keyword as stored (GBK)
    ProcessIdentity holder;    // Held
    bool searchAgain = false;  // Claimed: the search is to be (re)made

    explicit operator bool() const { return outcome == Claimed; }
};

// A member a worker claimed (Store::claimMembers): its 1-based queue
// position, its login ID (GBK) and its requests' tries so far.
struct ClaimedMember {
    std::size_t position = 0;
    std::string member;
    std::size_t tries = 0;
};

// Where a reader of a keyword's rows got to (Store::rowsSince): the writes
// before it have been read. Opaque to callers; a default mark is before
// every write.
struct ChangeMark {
    bool valid = false;
    std::uint64_t next = 0;             // file: last change read; server: snapshot's end
    std::vector<std::uint64_t> open;    // server: transactions still open at the snapshot
};

// A row of a keyword as some worker wrote it: its member's 1-based queue
// position, the row, and whether the member failed (why, UTF-8).
struct WrittenRow {
    std::size_t position = 0;
    ContactRecord record;
    bool failed = false;
    std::string error;
};

// Rows written since a mark, and the mark to ask from next time. A row
// written again (a member retried) comes again; a row may come twice.
struct RowsSince {
    bool ok = false;  // false: could not be read (the store is unreachable)
    std::vector<WrittenRow> rows;  // in queue order
    ChangeMark mark;
};

// A live worker of a keyword (Store::workers): the task's holder and every
// process holding claims of its pending members.
struct KeywordWorker {
    ProcessIdentity who;
    bool holder = false;       // holds the task (its search, its unclaimed members)
    std::size_t claimed = 0;   // pending members it has claimed
};

// What became of a keyword given to the team's queue.
enum class Enqueued { Queued, AlreadyQueued, AlreadyRunning, AlreadyStored, Refused, Failed };

// The team's queue of keywords, counted.
struct QueueCounts {
    std::size_t queued = 0, running = 0, done = 0;
    // The first kWaitingListed queued keywords (GBK, as enqueued), oldest first.
    std::vector<std::string> waiting;
    static constexpr std::size_t kWaitingListed = 100;
};

}  // namespace collector
