#pragma once
// The store on a team's PostgreSQL server: the same operations, with the same
// meaning, as the database file's (SqliteStore / TaskStateStore), over the
// tables of pg_schema.h in one schema. It fills every role of the store
// (store.h); the sections of the class list them.
//
// A task's hold is the keyword's holder (host, process ID, start mark,
// process space) with a lease that renewHolds() extends: a hold of a process
// of this process space (see process_identity.h) that no longer runs is free
// at once, any other holder's (another machine, boot or container, whatever
// its host name) once its lease ran out. Every write checks in its SQL that
// the task is still this process's, so a process whose hold was taken over
// cannot write the task any more.
//
// One connection per store, used by one thread at a time.
//
// A server restarted or out of reach for a while is waited for: each unit
// that is safe to run again (reads, renewals, releases, member claims, the
// writes of a running task: each is conditional on the claim and keyed by
// its place) is run again on a new session, with backoff, until the server
// answers or the lease has passed since it was first missed (by then this
// process's claims have run out anyway). A unit that is not safe to repeat is
// run again only when the loss came before any of it was sent. Meanwhile
// unreachable() says why; past the lease operations fail at once until the
// server answers again.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "store/store.h"
#include "store/web_users.h"

namespace collector {

namespace pg {
class PgConnection;
class PgError;
class PgLeadStore;
}

class PostgresStore final : public Store, public WebUserStore {
public:
    // Connects to `location` and makes (or brings up to date) the tables of
    // `schema`; see ok() and error().
    PostgresStore(const std::string& location, const std::string& schema,
                  ProcessIdentity self = ProcessIdentity::current());
    ~PostgresStore() override;

    bool ok() const { return ok_; }
    // Why the store could not be opened, or the last operation's failure
    // (one line, without a password).
    std::string error() const;
    const std::string& schema() const { return schema_; }

    // StoreIdentity
    std::string location() const override;
    const ProcessIdentity& self() const override { return self_; }
    bool shared() const override { return true; }
    std::string unreachable() const override;
    std::string refused() const override;
    StoreAccess access() const override;
    std::string login() const override { return login_; }
    std::vector<OperationRecord> operationLog() override;

    // StoredRows
    std::vector<std::string> keywords() override;
    std::string storedName(const std::string& keyword) override;
    std::vector<ContactRecord> rows(const std::string& keyword) override;
    std::size_t readRows(const std::string& keyword, RowSink& sink) override;
    RowsSince rowsSince(const std::string& keyword, const ChangeMark& mark) override;
    ChangeMark changeMark(const std::string& keyword) override;
    // A session of its own listening to the schema's channel of row writes.
    std::unique_ptr<ChangeWaiter> changeWaiter() override;

    // TaskClaims
    TaskClaim claimTask(const std::string& keyword, ClaimMode mode) override;
    std::optional<ProcessIdentity> holder(const std::string& keyword) override;
    bool release(const std::string& keyword) override;
    bool releaseAll() override;
    bool renewHolds() override;
    std::vector<WriteOutcome> write(const std::vector<StateWrite>& writes) override;
    TaskStatus status(const std::string& keyword) override;
    std::optional<StoredTask> load(const std::string& keyword) override;
    std::vector<RowState> rowStates(const std::string& keyword) override;
    TaskClaim clear(const std::string& keyword) override;
    TaskClaim remove(const std::string& keyword) override;
    std::vector<ClaimedMember> claimMembers(const std::string& keyword, std::size_t limit) override;
    std::vector<KeywordWorker> workers(const std::string& keyword) override;

    // KeywordQueue
    Enqueued enqueue(const std::string& keyword) override;
    std::optional<std::string> claimQueued() override;
    bool finishQueued(const std::string& keyword) override;
    QueueCounts queueCounts() override;

    // The team's leads, on a session of their own.
    LeadStore* leads() override;

    // HostSlots
    std::optional<std::chrono::milliseconds> reserveHostSlot(const std::string& host,
                                                             std::chrono::milliseconds gap) override;
    bool pauseHost(const std::string& host, std::chrono::milliseconds pause) override;

    // WebUserStore (pg_web_users.cpp): on a session of its own.
    bool webUserHash(const std::string& name, std::optional<std::string>& hash,
                     std::string& why) override;
    bool putWebUser(const std::string& name, const std::string& hash, std::string& why) override;
    bool removeWebUser(const std::string& name, bool& removed, std::string& why) override;

private:
    struct Keyword;
    // How a unit of work meets a lost connection.
    enum class Unit {
        Repeatable,     // run again on a new session, until the lease has passed
        StartsSafely,   // run again only when lost before any of it was sent
        Quick,          // never waited for (request pacing): fails at once
    };
    // Runs `work` under the lock as `unit` says; a database error is kept in
    // error() and `failed` returned instead.
    template <class Result, class Work>
    Result run(Unit unit, Result failed, Work&& work);
    template <class Result, class Work>
    Result guarded(Result failed, Work&& work) {
        return run(Unit::StartsSafely, std::move(failed), std::forward<Work>(work));
    }
    template <class Result, class Work>
    Result repeatable(Result failed, Work&& work) {
        return run(Unit::Repeatable, std::move(failed), std::forward<Work>(work));
    }
    // The connection was lost (under the lock): notes since when, and says
    // how long to wait before the next try, or nothing when the lease has
    // passed since the server was first missed.
    std::optional<std::chrono::milliseconds> missed(const pg::PgError& e, int tries);
    void answered();
    std::optional<ProcessIdentity> liveHolder(const Keyword& k) const;
    // Another live process holds `k`'s task: `claim` names it.
    bool heldElsewhere(const Keyword& k, TaskClaim& claim) const;
    TaskClaim changeTask(const std::string& keyword, bool drop);
    // Member writes [from, to) of `writes`: in one statement per run of
    // distinct members, each such run member by member when its statement
    // fails.
    std::vector<WriteOutcome> applyMembers(const std::vector<StateWrite>& writes, std::size_t from,
                                           std::size_t to);
    std::optional<std::vector<WriteOutcome>> applyMembersAtOnce(const std::vector<StateWrite>& writes,
                                                                std::size_t from, std::size_t to);
    std::vector<WriteOutcome> applyMembersOneByOne(const std::vector<StateWrite>& writes, std::size_t from,
                                                   std::size_t to);
    WriteOutcome applyOne(const StateWrite& w, bool again);
    std::optional<std::string> takeQueued(pg::PgConnection& c);
    // Writes a delete, emptying or re-collect of the keyword `keywordId` to
    // the team's log, with the rows it is about to remove.
    void logOperation(pg::PgConnection& c, const char* action, std::int64_t keywordId,
                      const std::string& name);

    std::string location_;  // as given, for the listening session
    std::unique_ptr<pg::PgConnection> connection_;
    std::unique_ptr<pg::PgLeadStore> leads_;  // the team's leads, on a session of their own
    std::string schema_;
    std::string s_;  // the quoted schema name
    ProcessIdentity self_;
    std::int64_t leaseMs_;
    bool ok_ = false;
    StoreAccess access_ = StoreAccess::Full;
    std::string login_;  // the session's login
    mutable std::mutex mutex_;
    std::string error_;
    // Since when the server has not answered, and why (own lock: asked while
    // another thread waits for the server).
    mutable std::mutex missedMutex_;
    std::optional<std::chrono::steady_clock::time_point> missedSince_;
    std::string missedWhy_;
    std::string refusedWhy_;  // the server refused this login when it connected again
    std::atomic<bool> away_{false};
};

}  // namespace collector
