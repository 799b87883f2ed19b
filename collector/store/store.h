#pragma once
// The store: where keywords, their rows and their tasks' progress live.
// Everything above it (the engine's event sinks, collector-cli, the window,
// the exports) talks to this interface; two backends stand behind it: the
// database file beside the program (sqlite/, the default) and a team's
// PostgreSQL server (postgres/). openStore() in open_store.h picks one.
//
// Keywords, member IDs and fields cross the interface as GBK. A keyword's
// identity is the same on both backends (keyword_identity.h): ASCII letter
// case is folded and names beginning with "MSys" are reserved.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/contact_record.h"
#include "common/process_identity.h"
#include "store/lead_store.h"
#include "store/row_sink.h"
#include "store/task_types.h"

namespace collector {

// Waits for writes of other connections to a store (its own connection:
// the file's second one, the server's LISTEN session), on one thread.
class ChangeWaiter {
public:
    virtual ~ChangeWaiter() = default;
    // Returns when something may have been written since the last call
    // (true), or after `timeout` (false). Spurious wake-ups are allowed.
    virtual bool wait(std::chrono::milliseconds timeout) = 0;
};

class Store {
public:
    virtual ~Store() = default;

    // Where the store is, for messages: the file's path, or the server's
    // address without its password.
    virtual std::string location() const = 0;
    // The process identity that holds tasks through this store.
    virtual const ProcessIdentity& self() const = 0;
    // Why the store cannot be reached right now (UTF-8, one line, without a
    // password); empty while it answers. A server's operations wait for it
    // and try again meanwhile, up to the lease; after that they fail at once
    // until it answers again.
    virtual std::string unreachable() const { return {}; }
    // Why the server refused this login when it connected again (the login
    // was taken away, its password changed, its certificate does not check
    // out); empty otherwise. unreachable() says the same meanwhile.
    virtual std::string refused() const { return {}; }
    // A store several machines share (a team's server), not one program's file.
    virtual bool shared() const { return false; }
    // The network file system or share the store's file lies on ("NFS",
    // "SMB", "network drive", ...), when it does: such a file is only read
    // (SQLite's WAL mode needs memory shared on one machine, and several
    // machines writing one file over a share can corrupt it), so every write
    // fails. Empty for a store that takes writes.
    virtual std::string networkFileSystem() const { return {}; }
    bool readOnly() const { return !networkFileSystem().empty(); }
    // What this login may do with a team's store (the server enforces it
    // too): Full for a file, the team's admin and logins outside the team's
    // roles; Worker collects, joins, refreshes, imports and exports but does
    // not delete, empty or re-collect keywords; Viewer only reads.
    virtual StoreAccess access() const { return StoreAccess::Full; }
    // The server's login of this session (empty for a file).
    virtual std::string login() const { return {}; }
    // The team's log of deletes, emptyings and re-collects, oldest first
    // (empty for a file).
    virtual std::vector<OperationRecord> operationLog() { return {}; }
    // The team's leads (lead_store.h); null for a store that keeps none.
    virtual LeadStore* leads() { return nullptr; }

    // --- Keywords and rows -------------------------------------------------
    // The stored keywords in the order they were made.
    virtual std::vector<std::string> keywords() = 0;
    // The name `keyword` is stored under: the stored keyword it means (ASCII
    // letter case folded), else the keyword itself.
    virtual std::string storedName(const std::string& keyword) = 0;
    // The keyword's rows in queue order; empty when it is not stored.
    virtual std::vector<ContactRecord> rows(const std::string& keyword) = 0;
    // The same rows handed to `sink` one by one (see RowSink); returns how
    // many. A store that reads them one by one anyway keeps no copy of all.
    virtual std::size_t readRows(const std::string& keyword, RowSink& sink);

    // The rows of `keyword` written (by any worker) after `mark`, in queue
    // order, with the mark to ask from next time; every row from a default
    // mark. Rows come again when written again, so a reader placing them by
    // position never doubles one.
    virtual RowsSince rowsSince(const std::string& keyword, const ChangeMark& mark) = 0;
    // The mark of `keyword`'s writes now, without reading rows: taken before
    // a page is filled with rows(), so nothing written meanwhile is missed.
    virtual ChangeMark changeMark(const std::string& keyword) = 0;
    // Something to wait on for other workers' writes; null when the store
    // cannot tell (then poll rowsSince).
    virtual std::unique_ptr<ChangeWaiter> changeWaiter() { return nullptr; }
    // The live processes working on `keyword` now: the task's holder and the
    // claimers of its pending members (this process included), each once.
    virtual std::vector<KeywordWorker> workers(const std::string& keyword) = 0;

    // --- Tasks -------------------------------------------------------------
    virtual TaskClaim claimTask(const std::string& keyword, ClaimMode mode) = 0;
    virtual std::optional<ProcessIdentity> holder(const std::string& keyword) = 0;
    virtual bool release(const std::string& keyword) = 0;
    virtual bool releaseAll() = 0;
    virtual bool renewHolds() = 0;

    // Writes of the task's holder (a member's: of its claimer), each undone
    // alone when it fails; says of each what became of it. A write refused
    // because another worker owns the task or the member now is not a loss:
    // that worker stores its own.
    virtual std::vector<WriteOutcome> write(const std::vector<StateWrite>& writes) = 0;
    // The same; true where stored.
    std::vector<bool> apply(const std::vector<StateWrite>& writes);

    virtual TaskStatus status(const std::string& keyword) = 0;
    virtual std::optional<StoredTask> load(const std::string& keyword) = 0;
    virtual std::vector<RowState> rowStates(const std::string& keyword) = 0;
    // Empties the keyword's rows and state / drops the keyword; refused
    // (Held) while another live process holds the task.
    virtual TaskClaim clear(const std::string& keyword) = 0;
    virtual TaskClaim remove(const std::string& keyword) = 0;

    // --- Workers sharing one keyword's members -----------------------------
    // Claims up to `limit` pending members of `keyword` for this process, in
    // queue order: members nobody claimed, or whose claimer is gone (a
    // process of this process space that no longer runs) or let its lease
    // run out.
    // Nothing while the search has not given the queue. A member claimed by
    // another live worker is written only by that worker (apply() refuses
    // anyone else); an unclaimed one by the task's holder. renewHolds()
    // renews these claims, release() and releaseAll() give up those of
    // members still pending.
    virtual std::vector<ClaimedMember> claimMembers(const std::string& keyword,
                                                    std::size_t limit) = 0;

    // --- The team's queue of keywords --------------------------------------
    // The unit a team shares out: any number of workers take keywords from
    // one queue, each keyword by one worker.
    virtual Enqueued enqueue(const std::string& keyword) = 0;
    // Takes the oldest queued keyword (or one whose worker is gone or whose
    // lease ran out) for this process; nothing when none is left.
    virtual std::optional<std::string> claimQueued() = 0;
    // The keyword's work ended (complete or not): it leaves the queue, while
    // it is still this process's.
    virtual bool finishQueued(const std::string& keyword) = 0;
    virtual QueueCounts queueCounts() = 0;

    // --- Politeness shared by a team ---------------------------------------
    // Takes the team's next request slot of `host`, `gap` after the team's
    // previous one, and says how long until it: the next allowed time moves
    // on by `gap` in one step, so workers reserving at once get slots `gap`
    // apart. Nothing when the store is not shared (the file) or the server
    // could not be asked: then each process paces alone.
    virtual std::optional<std::chrono::milliseconds> reserveHostSlot(const std::string& host,
                                                                     std::chrono::milliseconds gap) {
        (void)host;
        (void)gap;
        return std::nullopt;
    }
    // The host asked for a pause of `pause` from now: no slot of the team
    // before its end (a longer pause in force stays). False when not shared
    // or not told.
    virtual bool pauseHost(const std::string& host, std::chrono::milliseconds pause) {
        (void)host;
        (void)pause;
        return false;
    }

    // One write each, through apply().
    bool recordSearchFailed(const std::string& keyword, const std::string& errorUtf8);
    bool recordQueue(const std::string& keyword, const std::vector<std::string>& queue);
    bool recordMember(const std::string& keyword, std::size_t position, const ContactRecord& record,
                      MemberState state, std::size_t tries, const std::string& errorUtf8 = {});
};

// Shares the pacing of this process's requests (HostPacer::shared()) with the
// team through `store`, a store on a server; null: this process paces alone
// again. The store must outlive the sharing.
void shareHostPacing(Store* store);

}  // namespace collector
