#pragma once
// The store in the database file beside the program (run directory +
// "/date/lingshishuj.mdb"): one table per keyword, the task state in the
// MSys* tables beside them, as TaskDatabase and TaskStateStore keep them.
// It fills every role of the store (store.h); the sections below list them.

#include <memory>
#include <string>

#include "store/store.h"
#include "store/sqlite/lead_state.h"
#include "store/web_users.h"
#include "store/sqlite/task_database.h"
#include "store/sqlite/task_state.h"

namespace collector {

class SqliteStore final : public Store, public WebUserStore {
public:
    // Opens (creating when missing) the file at `path`; see ok() and error().
    explicit SqliteStore(const std::string& path, ProcessIdentity self = ProcessIdentity::current());

    bool ok() const { return database_.isOpen(); }
    std::string error() const { return database_.error(); }
    // The file's own connection (the exports' readers and the tests).
    TaskDatabase& database() { return database_; }
    TaskStateStore& state() { return state_; }
    // The file's leads (a connection of their own, opened on first use).
    SqliteLeadStore& leadState();
    LeadStore* leads() override { return &leadState(); }

    // StoreIdentity
    std::string location() const override { return path_; }
    std::string networkFileSystem() const override { return database_.networkFileSystem(); }
    const ProcessIdentity& self() const override { return state_.self(); }

    // StoredRows
    std::vector<std::string> keywords() override { return database_.loadStoredTableNames(); }
    std::string storedName(const std::string& k) override { return state_.storedName(k); }
    std::vector<ContactRecord> rows(const std::string& k) override {
        return database_.reloadTaskRows(k);
    }
    std::size_t readRows(const std::string& k, RowSink& sink) override {
        return database_.readTaskRows(k, sink);
    }
    RowsSince rowsSince(const std::string& k, const ChangeMark& mark) override {
        return state_.rowsSince(k, mark);
    }
    ChangeMark changeMark(const std::string& k) override { return state_.changeMark(k); }
    // A second connection to the file, asking SQLite's data version; null
    // (poll) when the file cannot be opened so (a file on a share that does
    // not exist).
    std::unique_ptr<ChangeWaiter> changeWaiter() override;

    // TaskClaims
    TaskClaim claimTask(const std::string& k, ClaimMode mode) override {
        return state_.claimTask(k, mode);
    }
    std::optional<ProcessIdentity> holder(const std::string& k) override { return state_.holder(k); }
    bool release(const std::string& k) override { return state_.release(k); }
    bool releaseAll() override { return state_.releaseAll(); }
    bool renewHolds() override { return state_.renewHolds(); }
    std::vector<WriteOutcome> write(const std::vector<StateWrite>& writes) override {
        return state_.write(writes);
    }
    TaskStatus status(const std::string& k) override { return state_.status(k); }
    std::optional<StoredTask> load(const std::string& k) override { return state_.load(k); }
    std::vector<RowState> rowStates(const std::string& k) override { return state_.rowStates(k); }
    TaskClaim clear(const std::string& k) override { return state_.clear(k); }
    TaskClaim remove(const std::string& k) override { return state_.remove(k); }
    std::vector<ClaimedMember> claimMembers(const std::string& k, std::size_t limit) override {
        return state_.claimMembers(k, limit);
    }
    std::vector<KeywordWorker> workers(const std::string& k) override { return state_.workers(k); }

    // KeywordQueue
    Enqueued enqueue(const std::string& k) override { return state_.enqueue(k); }
    std::optional<std::string> claimQueued() override { return state_.claimQueued(); }
    bool finishQueued(const std::string& k) override { return state_.finishQueued(k); }
    QueueCounts queueCounts() override { return state_.queueCounts(); }

    // HostSlots: the file's pacing is each process's own (the defaults).

    // WebUserStore (sqlite_web_users.cpp): on a connection of its own.
    bool webUserHash(const std::string& name, std::optional<std::string>& hash,
                     std::string& why) override;
    bool putWebUser(const std::string& name, const std::string& hash, std::string& why) override;
    bool removeWebUser(const std::string& name, bool& removed, std::string& why) override;

private:
    std::string path_;
    TaskDatabase database_;
    TaskStateStore state_;
    std::unique_ptr<SqliteLeadStore> leads_;
};

}  // namespace collector
