#pragma once
// The store on a team's PostgreSQL server: the same operations, with the same
// meaning, as the database file's (SqliteStore / TaskStateStore), over the
// tables of pg_schema.h in one schema.
//
// A task's hold is the keyword's holder (host, process ID, start mark) with a
// lease that renewHolds() extends: a hold of a process of this machine that
// no longer runs is free at once, one of another machine once its lease ran
// out. Every write checks in its SQL that the task is still this process's,
// so a process whose hold was taken over cannot write the task any more.
//
// One connection per store, used by one thread at a time.

#include <memory>
#include <mutex>
#include <string>

#include "store/store.h"

namespace collector {

namespace pg {
class PgClaims;
class PgConnection;
}

class PostgresStore final : public Store {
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

    std::string location() const override;
    const ProcessIdentity& self() const override { return self_; }
    bool shared() const override { return true; }

    std::vector<std::string> keywords() override;
    std::string storedName(const std::string& keyword) override;
    std::vector<ContactRecord> rows(const std::string& keyword) override;

    RowsSince rowsSince(const std::string& keyword, const ChangeMark& mark) override;
    ChangeMark changeMark(const std::string& keyword) override;
    // A session of its own listening to the schema's channel of row writes.
    std::unique_ptr<ChangeWaiter> changeWaiter() override;
    std::vector<KeywordWorker> workers(const std::string& keyword) override;

    TaskClaim claimTask(const std::string& keyword, ClaimMode mode) override;
    std::optional<ProcessIdentity> holder(const std::string& keyword) override;
    bool release(const std::string& keyword) override;
    bool releaseAll() override;
    bool renewHolds() override;
    std::vector<bool> apply(const std::vector<StateWrite>& writes) override;

    TaskStatus status(const std::string& keyword) override;
    std::optional<StoredTask> load(const std::string& keyword) override;
    std::vector<RowState> rowStates(const std::string& keyword) override;
    TaskClaim clear(const std::string& keyword) override;
    TaskClaim remove(const std::string& keyword) override;

    Enqueued enqueue(const std::string& keyword) override;
    std::optional<std::string> claimQueued() override;
    bool finishQueued(const std::string& keyword) override;
    QueueCounts queueCounts() override;
    std::vector<ClaimedMember> claimMembers(const std::string& keyword, std::size_t limit) override;

    std::optional<std::chrono::milliseconds> reserveHostSlot(const std::string& host,
                                                             std::chrono::milliseconds gap) override;
    bool pauseHost(const std::string& host, std::chrono::milliseconds pause) override;

private:
    struct Keyword;
    // Runs `work` under the lock; a database error is kept in error() and
    // `failed` returned instead.
    template <class Result, class Work>
    Result guarded(Result failed, Work&& work);
    // The same for a unit that is safe to repeat (a read, a renewal, a
    // release): run again on a new connection when the server dropped the
    // old one.
    template <class Result, class Work>
    Result repeatable(Result failed, Work&& work);
    std::optional<ProcessIdentity> liveHolder(const Keyword& k) const;
    TaskClaim changeTask(const std::string& keyword, bool drop);
    std::vector<bool> applyMembers(const std::vector<StateWrite>& writes, std::size_t from,
                                   std::size_t to);
    bool applyOne(const StateWrite& w);

    std::string location_;  // as given, for the listening session
    std::unique_ptr<pg::PgConnection> connection_;
    std::unique_ptr<pg::PgClaims> claims_;  // the team's statements, on the same connection
    std::string schema_;
    std::string s_;  // the quoted schema name
    ProcessIdentity self_;
    std::int64_t leaseMs_;
    bool ok_ = false;
    mutable std::mutex mutex_;
    std::string error_;
};

}  // namespace collector
