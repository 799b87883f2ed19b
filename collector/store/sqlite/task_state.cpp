#include "store/sqlite/task_state.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <functional>
#include <memory>
#include <unordered_map>

#include "common/settings.h"

#include "store/sqlite/task_database.h"
#include "store/sqlite/task_database_impl.h"
#include "store/keyword_identity.h"
#include "store/text_codec.h"

namespace collector {
namespace {

using namespace store_detail;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS MSysTasks ("
    " keyword TEXT PRIMARY KEY,"
    " search INTEGER NOT NULL,"  // SearchState
    " error TEXT,"
    " queued INTEGER NOT NULL DEFAULT 0,"
    " owner_host TEXT,"       // the process that holds the task: its host,
    " owner_pid INTEGER,"     // process ID,
    " owner_start INTEGER,"   // start mark,
    " heartbeat INTEGER,"     // when it last said it works on (ms since 1970),
    " refresh_base INTEGER,"  // queue length before the last refresh (null: none)
    " owner_space TEXT);"     // and the holder's process space (null: not known)
    "CREATE TABLE IF NOT EXISTS MSysMembers ("
    " keyword TEXT NOT NULL,"
    " position INTEGER NOT NULL,"  // 1-based place in the queue
    " member BLOB NOT NULL,"       // the login ID as GBK bytes
    " state INTEGER NOT NULL,"     // MemberState
    " tries INTEGER NOT NULL DEFAULT 0,"
    " row INTEGER,"                // rowid of the member's row in the keyword table
    " error TEXT,"
    " collected INTEGER,"          // first collected (ms since 1970, UTC); null: not known
    " claim_host TEXT,"            // the worker that claimed the member: its host,
    " claim_pid INTEGER,"          // process ID,
    " claim_start INTEGER,"        // start mark,
    " claim_beat INTEGER,"         // its last heartbeat (ms since 1970),
    " claim_space TEXT,"           // and its process space (null: not known)
    " PRIMARY KEY (keyword, position)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS MSysQueue ("  // the keywords waiting for a worker
    " keyword TEXT NOT NULL UNIQUE COLLATE NOCASE,"
    " state INTEGER NOT NULL DEFAULT 0,"    // 0 queued, 1 running, 2 done
    " enqueued INTEGER NOT NULL,"           // ms since 1970
    " owner_host TEXT, owner_pid INTEGER, owner_start INTEGER, heartbeat INTEGER,"
    " owner_space TEXT);";

// A prepared statement that finalizes itself.
class Statement {
public:
    Statement(sqlite3* db, const std::string& sql) {
        if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
            SQLITE_OK) {
            sqlite3_finalize(stmt_);
            stmt_ = nullptr;
        }
    }
    // A statement prepared once for the connection and kept in `slot`: it
    // is reset after use, not finalized (parsing SQL per member costs more
    // than the write).
    Statement(sqlite3* db, sqlite3_stmt*& slot, const char* sql) : kept_(true) {
        if (!slot && sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &slot, nullptr) !=
                         SQLITE_OK) {
            sqlite3_finalize(slot);
            slot = nullptr;
        }
        stmt_ = slot;
    }
    ~Statement() {
        if (!kept_) {
            sqlite3_finalize(stmt_);
        } else if (stmt_) {
            sqlite3_reset(stmt_);
            sqlite3_clear_bindings(stmt_);
        }
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    explicit operator bool() const { return stmt_ != nullptr; }
    sqlite3_stmt* get() const { return stmt_; }

    // SQLite binds from 1.
    Statement& text(int i, const std::string& s) {
        sqlite3_bind_text(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& integer(int i, sqlite3_int64 v) {
        sqlite3_bind_int64(stmt_, i, v);
        return *this;
    }
    // `who` as parameters i..i+3: host, process ID, start mark, space.
    Statement& identity(int i, const ProcessIdentity& who) {
        return text(i, who.host).integer(i + 1, who.pid).integer(i + 2, who.start)
            .text(i + 3, who.space);
    }
    bool run() { return stmt_ && sqlite3_step(stmt_) == SQLITE_DONE; }
    bool row() { return stmt_ && sqlite3_step(stmt_) == SQLITE_ROW; }
    // 0-based, as SQLite reads columns.
    sqlite3_int64 column(int i) const { return sqlite3_column_int64(stmt_, i); }
    std::string columnText(int i) const {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)))
                 : std::string();
    }
    bool isNull(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }
    // The identity in columns i..i+3 (host, process ID, start mark, space).
    ProcessIdentity identityAt(int i) const {
        return {columnText(i), column(i + 1), column(i + 2), columnText(i + 3)};
    }

private:
    sqlite3_stmt* stmt_ = nullptr;
    bool kept_ = false;
};

// Runs a group of statements as one transaction: committed when the work
// says so, rolled back otherwise.
template <class Work>
bool transaction(sqlite3* db, Work&& work) {
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    if (work() && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
}

bool tableExists(sqlite3* db, const std::string& utf8Name) {
    Statement q(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1 COLLATE NOCASE");
    return q && q.text(1, utf8Name).row();
}

// The name a keyword is stored under (UTF-8): the table's name when one
// matches ignoring ASCII case (SQLite's own rule for table names), else the
// keyword of kept state, else the keyword as given. A byte-equal match wins.
std::string resolveKey(sqlite3* db, const std::string& utf8) {
    Statement table(db,
                    "SELECT name FROM sqlite_master WHERE type='table' AND name=?1 COLLATE NOCASE "
                    "ORDER BY name=?1 DESC LIMIT 1");
    if (table && table.text(1, utf8).row()) return table.columnText(0);
    Statement task(db,
                   "SELECT keyword FROM MSysTasks WHERE keyword=?1 COLLATE NOCASE "
                   "ORDER BY keyword=?1 DESC LIMIT 1");
    if (task && task.text(1, utf8).row()) return task.columnText(0);
    return utf8;
}

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The columns later builds added to the state tables of older files, each
// step's columns together: a step runs when its first column is missing.
struct ColumnStep {
    const char* table;
    const char* column;
    const char* sql;
};
constexpr ColumnStep kColumnSteps[] = {
    // Task holds.
    {"MSysTasks", "owner_pid",
     "ALTER TABLE MSysTasks ADD COLUMN owner_host TEXT;"
     "ALTER TABLE MSysTasks ADD COLUMN owner_pid INTEGER;"
     "ALTER TABLE MSysTasks ADD COLUMN owner_start INTEGER;"
     "ALTER TABLE MSysTasks ADD COLUMN heartbeat INTEGER;"},
    // Refreshes: the last refresh, and when each member was first collected
    // (unknown for the rows already there).
    {"MSysTasks", "refresh_base", "ALTER TABLE MSysTasks ADD COLUMN refresh_base INTEGER"},
    {"MSysMembers", "collected", "ALTER TABLE MSysMembers ADD COLUMN collected INTEGER"},
    // Member claims.
    {"MSysMembers", "claim_pid",
     "ALTER TABLE MSysMembers ADD COLUMN claim_host TEXT;"
     "ALTER TABLE MSysMembers ADD COLUMN claim_pid INTEGER;"
     "ALTER TABLE MSysMembers ADD COLUMN claim_start INTEGER;"
     "ALTER TABLE MSysMembers ADD COLUMN claim_beat INTEGER;"},
    // Live rows: the number of each member's last write (a keyword's writes
    // counted from 1), so readers ask for the rows written since the last
    // one they saw.
    {"MSysMembers", "seq", "ALTER TABLE MSysMembers ADD COLUMN seq INTEGER"},
    // Process spaces: where each holder's and claimer's process ID is
    // checked. Holds and claims of older builds have none: another machine's,
    // until their heartbeat is older than the lease.
    {"MSysTasks", "owner_space", "ALTER TABLE MSysTasks ADD COLUMN owner_space TEXT"},
    {"MSysMembers", "claim_space", "ALTER TABLE MSysMembers ADD COLUMN claim_space TEXT"},
    {"MSysQueue", "owner_space", "ALTER TABLE MSysQueue ADD COLUMN owner_space TEXT"},
};

bool hasColumn(sqlite3* db, const char* table, const char* column) {
    Statement info(db, "SELECT 1 FROM pragma_table_info(?1) WHERE name=?2");
    return info && info.text(1, table).text(2, column).row();
}

bool addMissingColumns(sqlite3* db) {
    for (const ColumnStep& step : kColumnSteps) {
        if (hasColumn(db, step.table, step.column)) continue;
        if (sqlite3_exec(db, step.sql, nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    }
    return sqlite3_exec(db,
                        "CREATE INDEX IF NOT EXISTS MSysMembersSeq ON MSysMembers (keyword, seq) "
                        "WHERE seq IS NOT NULL",
                        nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Whether the state tables have every column and index of this build (a
// read: a file that needs nothing is not written, and may be read-only).
bool stateTablesUpToDate(sqlite3* db) {
    for (const ColumnStep& step : kColumnSteps)
        if (!hasColumn(db, step.table, step.column)) return false;
    Statement index(db, "SELECT 1 FROM sqlite_master WHERE type='index' AND name='MSysMembersSeq'");
    return index && index.row();
}

// The live process other than `self` that columns 0..4 of `q` (host, pid,
// start, space, heartbeat) name, if any.
std::optional<ProcessIdentity> liveOwner(const Statement& q, const ProcessIdentity& self);

std::optional<ProcessIdentity> liveHolder(sqlite3* db, const std::string& key,
                                          const ProcessIdentity& self) {
    Statement q(db,
                "SELECT owner_host, owner_pid, owner_start, owner_space, heartbeat FROM MSysTasks "
                "WHERE keyword=?1 AND owner_pid IS NOT NULL");
    if (!q || !q.text(1, key).row()) return std::nullopt;
    return liveOwner(q, self);
}

std::optional<ProcessIdentity> liveOwner(const Statement& q, const ProcessIdentity& self) {
    if (q.isNull(1)) return std::nullopt;
    const ProcessIdentity who = q.identityAt(0);
    if (who == self) return std::nullopt;
    switch (processLiveness(who)) {
    case Liveness::Alive: return who;
    case Liveness::Gone: return std::nullopt;
    case Liveness::Unknown: break;
    }
    // A process of another space (another machine, boot or container):
    // held while its heartbeat is fresh.
    const std::int64_t leaseMs = leaseMilliseconds();
    if (!q.isNull(4) && nowMs() - q.column(4) < leaseMs) return who;
    return std::nullopt;
}

bool setOwner(sqlite3* db, const std::string& key, const ProcessIdentity& self) {
    Statement q(db,
                "UPDATE MSysTasks SET owner_host=?2, owner_pid=?3, owner_start=?4, "
                "owner_space=?5, heartbeat=?6 WHERE keyword=?1");
    return q && q.text(1, key).identity(2, self).integer(6, nowMs()).run() &&
           sqlite3_changes(db) == 1;
}

}  // namespace

const char* TaskStatus::word() const {
    if (complete()) return "complete";
    if (search == SearchState::Done && pending == 0) return "failed";
    return "unfinished";
}

std::vector<std::size_t> StoredTask::positionsToResume() const {
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < states.size(); ++i)
        if (states[i] == MemberState::Pending) positions.push_back(i + 1);
    for (std::size_t i = 0; i < states.size(); ++i)
        if (states[i] == MemberState::Failed) positions.push_back(i + 1);
    return positions;
}

TaskStateStore::TaskStateStore(TaskDatabase& database, ProcessIdentity self)
    : database_(database), self_(std::move(self)) {}

namespace {

// The connection with the state tables made, or null. Call under the lock.
sqlite3* stateConnection(TaskDatabase::Impl& impl) {
    if (!impl.db) return nullptr;
    // A file only read keeps the tables it has: the reads of tables or
    // columns it lacks find nothing. Any other is made, or brought up to
    // date, by one process at a time: two processes opening a new or older
    // file at once would otherwise both find a column missing, and the
    // second one's step would fail.
    if (!impl.stateTables)
        impl.stateTables = !impl.network.empty() || stateTablesUpToDate(impl.db) ||
                           transaction(impl.db, [&] {
                               return sqlite3_exec(impl.db, kSchema, nullptr, nullptr, nullptr) ==
                                          SQLITE_OK &&
                                      addMissingColumns(impl.db);
                           });
    return impl.stateTables ? impl.db : nullptr;
}

bool upsertTask(sqlite3* db, const std::string& key, SearchState search,
                const std::string& error, std::size_t queued) {
    Statement q(db,
                "INSERT INTO MSysTasks (keyword, search, error, queued) VALUES (?1,?2,?3,?4) "
                "ON CONFLICT (keyword) DO UPDATE SET search=?2, error=?3, queued=?4");
    if (!q) return false;
    q.text(1, key).integer(2, static_cast<int>(search)).integer(4, static_cast<sqlite3_int64>(queued));
    if (!error.empty()) q.text(3, error);
    return q.run();
}

// Drops the state of `key` under every spelling of it (files of older builds
// kept one keyword's state under several).
bool deleteState(sqlite3* db, const std::string& key) {
    Statement members(db, "DELETE FROM MSysMembers WHERE keyword=?1 COLLATE NOCASE");
    Statement task(db, "DELETE FROM MSysTasks WHERE keyword=?1 COLLATE NOCASE");
    return members && task && members.text(1, key).run() && task.text(1, key).run();
}

// Gives a keyword table without kept state its state from its rows: each row
// a collected member (its login ID from 用户账号) in table order, the search
// done. The number of rows, or -1 when it could not be written.
int adoptRows(sqlite3* db, const std::string& key) {
    Statement rows(db, "SELECT rowid, " + quoteIdentifier(kContactColumnNamesUtf8[2]) + " FROM " +
                           quoteIdentifier(key) + " ORDER BY rowid");
    Statement add(db,
                  "INSERT INTO MSysMembers (keyword, position, member, state, row) "
                  "VALUES (?1,?2,?3,1,?4)");
    if (!rows || !add) return -1;
    sqlite3_int64 n = 0;
    while (rows.row()) {
        std::string id;
        store_text::utf8ToGbk(rows.columnText(1), id);
        add.text(1, key).integer(2, ++n).integer(4, rows.column(0));
        sqlite3_bind_blob(add.get(), 3, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
        if (!add.run()) return -1;
        sqlite3_reset(add.get());
    }
    if (n == 0) return 0;
    return upsertTask(db, key, SearchState::Done, {}, static_cast<std::size_t>(n))
               ? static_cast<int>(n)
               : -1;
}

}  // namespace

template <class Body>
std::invoke_result_t<Body, sqlite3*, std::string&> TaskStateStore::withKeyword(
    const std::string& keyword, std::invoke_result_t<Body, sqlite3*, std::string&> failed,
    Body&& body) {
    std::string key;
    if (!tableNameToUtf8(keyword, key)) return failed;
    auto& impl = *database_.impl_;
    std::lock_guard lock(impl.mutex);
    sqlite3* db = stateConnection(impl);
    if (!db) return failed;
    return body(db, key);
}

template <class Body>
std::invoke_result_t<Body, sqlite3*> TaskStateStore::withConnection(
    std::invoke_result_t<Body, sqlite3*> failed, Body&& body) {
    auto& impl = *database_.impl_;
    std::lock_guard lock(impl.mutex);
    sqlite3* db = stateConnection(impl);
    if (!db) return failed;
    return body(db);
}

bool TaskStateStore::beginSearch(const std::string& keyword) {
    return withKeyword(keyword, false, [&](sqlite3* db, std::string& key) -> bool {
        return transaction(db, [&] {
            key = resolveKey(db, key);
            return !liveHolder(db, key, self_) && deleteState(db, key) &&
                   upsertTask(db, key, SearchState::Pending, {}, 0) && setOwner(db, key, self_);
        });
    });
}

std::string TaskStateStore::storedName(const std::string& keyword) {
    return withKeyword(keyword, keyword, [&](sqlite3* db, std::string& key) -> std::string {
        std::string gbk;
        store_text::utf8ToGbk(resolveKey(db, key), gbk);
        return gbk;
    });
}

TaskClaim TaskStateStore::claimTask(const std::string& keyword, ClaimMode mode) {
    TaskClaim claim;
    claim.keyword = keyword;
    if (isReservedName(keyword)) return claim;
    return withKeyword(keyword, claim, [&](sqlite3* db, std::string& key) -> TaskClaim {
        TaskClaim::Outcome outcome = TaskClaim::Failed;
        // The decision and its writes in one transaction: two processes that
        // ask at once are served one after the other, each seeing the other's
        // table and hold.
        const bool committed = transaction(db, [&] {
            key = resolveKey(db, key);
            const bool exists = tableExists(db, key);
            if (auto other = liveHolder(db, key, self_)) {
                claim.holder = *other;
                outcome = TaskClaim::Held;
                return true;
            }
            auto begin = [&] {
                claim.searchAgain = true;
                return deleteState(db, key) && upsertTask(db, key, SearchState::Pending, {}, 0);
            };
            bool ok = false;
            switch (mode) {
            case ClaimMode::NewSearch:
                if (exists) {
                    outcome = TaskClaim::Exists;
                    return true;
                }
                ok = TaskDatabase::Impl::createTable(db, key, taskTableDefinitions()) == 0 && begin();
                break;
            case ClaimMode::Restart: {
                ok = TaskDatabase::Impl::createTable(db, key, taskTableDefinitions()) == 0;
                Statement rows(db, "DELETE FROM " + quoteIdentifier(key));
                ok = ok && rows.run() && begin();
                break;
            }
            case ClaimMode::Refresh: {
                if (!exists || key == kStartTableName) {
                    outcome = TaskClaim::Missing;
                    return true;
                }
                Statement task(db, "SELECT search FROM MSysTasks WHERE keyword=?1");
                if (!task) return false;
                if (task.text(1, key).row()) {
                    Statement open(db,
                                   "SELECT count(*) FROM MSysMembers WHERE keyword=?1 AND state<>1");
                    if (!open || !open.text(1, key).row()) return false;
                    if (static_cast<SearchState>(task.column(0)) != SearchState::Done ||
                        open.column(0) != 0) {
                        outcome = TaskClaim::Incomplete;
                        return true;
                    }
                    ok = true;
                } else {
                    // No kept state: a filled table of an older build is complete;
                    // its rows become its collected members (login ID from 用户账号),
                    // collected at a time not known. An empty one never got its queue.
                    const int adopted = adoptRows(db, key);
                    if (adopted < 0) return false;
                    if (adopted == 0) {
                        outcome = TaskClaim::Incomplete;
                        return true;
                    }
                    ok = true;
                }
                break;
            }
            case ClaimMode::Resume: {
                if (!exists) {
                    outcome = TaskClaim::Missing;
                    return true;
                }
                Statement task(db, "SELECT search FROM MSysTasks WHERE keyword=?1");
                if (!task) return false;
                if (task.text(1, key).row()) {
                    ok = static_cast<SearchState>(task.column(0)) == SearchState::Done || begin();
                } else {
                    // No kept state: an empty table (its start cut short by an
                    // older build) is searched again; a filled one is complete.
                    Statement count(db, "SELECT count(*) FROM " + quoteIdentifier(key));
                    if (!count.row()) return false;
                    if (count.column(0) != 0 || key == kStartTableName) {
                        outcome = TaskClaim::Exists;
                        return true;
                    }
                    ok = begin();
                }
                break;
            }
            }
            if (!ok || !setOwner(db, key, self_)) return false;
            outcome = TaskClaim::Claimed;
            return true;
        });
        claim.outcome = committed ? outcome : TaskClaim::Failed;
        if (claim.outcome != TaskClaim::Claimed) claim.searchAgain = false;
        store_text::utf8ToGbk(key, claim.keyword);
        return claim;
    });
}

std::optional<ProcessIdentity> TaskStateStore::holder(const std::string& keyword) {
    return withKeyword(keyword, std::nullopt, [&](sqlite3* db, std::string& key) -> std::optional<ProcessIdentity> {
        return liveHolder(db, resolveKey(db, key), self_);
    });
}

bool TaskStateStore::release(const std::string& keyword) {
    return withKeyword(keyword, false, [&](sqlite3* db, std::string& key) -> bool {
        return transaction(db, [&] {
            key = resolveKey(db, key);
            Statement q(db,
                        "UPDATE MSysTasks SET owner_host=NULL, owner_pid=NULL, owner_start=NULL, "
                        "owner_space=NULL, heartbeat=NULL WHERE keyword=?1 AND owner_host=?2 AND "
                        "owner_pid=?3 AND owner_start=?4 AND owner_space=?5");
            // Claims of members still pending go; a written member keeps the name
            // of its claimer, so nobody else's late write lands on it.
            Statement members(db,
                              "UPDATE MSysMembers SET claim_host=NULL, claim_pid=NULL, "
                              "claim_start=NULL, claim_space=NULL, claim_beat=NULL WHERE keyword=?1 "
                              "AND state=0 AND claim_host=?2 AND claim_pid=?3 AND claim_start=?4 AND "
                              "claim_space=?5");
            return q && members && q.text(1, key).identity(2, self_).run() &&
                   members.text(1, key).identity(2, self_).run();
        });
    });
}

bool TaskStateStore::releaseAll() {
    return withConnection(false, [&](sqlite3* db) -> bool {
        // Tasks are let go; keywords taken from the queue go back to it.
        return transaction(db, [&] {
            Statement tasks(db,
                            "UPDATE MSysTasks SET owner_host=NULL, owner_pid=NULL, owner_start=NULL, "
                            "owner_space=NULL, heartbeat=NULL WHERE owner_host=?1 AND owner_pid=?2 "
                            "AND owner_start=?3 AND owner_space=?4");
            Statement queue(db,
                            "UPDATE MSysQueue SET state=0, owner_host=NULL, owner_pid=NULL, "
                            "owner_start=NULL, owner_space=NULL, heartbeat=NULL WHERE state=1 AND "
                            "owner_host=?1 AND owner_pid=?2 AND owner_start=?3 AND owner_space=?4");
            Statement members(db,
                              "UPDATE MSysMembers SET claim_host=NULL, claim_pid=NULL, "
                              "claim_start=NULL, claim_space=NULL, claim_beat=NULL WHERE state=0 AND "
                              "claim_host=?1 AND claim_pid=?2 AND claim_start=?3 AND claim_space=?4");
            return tasks && queue && members && tasks.identity(1, self_).run() &&
                   queue.identity(1, self_).run() && members.identity(1, self_).run();
        });
    });
}

bool TaskStateStore::renewHolds() {
    return withConnection(false, [&](sqlite3* db) -> bool {
        return transaction(db, [&] {
            bool ok = true;
            for (const char* table : {"MSysTasks", "MSysQueue", "MSysMembers"}) {
                const bool members = std::string(table) == "MSysMembers";
                Statement q(db, std::string("UPDATE ") + table +
                                    (members ? " SET claim_beat=?5 WHERE state=0 AND claim_host=?1 "
                                               "AND claim_pid=?2 AND claim_start=?3 AND claim_space=?4"
                                             : " SET heartbeat=?5 WHERE owner_host=?1 AND "
                                               "owner_pid=?2 AND owner_start=?3 AND owner_space=?4"));
                ok = ok && q && q.identity(1, self_).integer(5, nowMs()).run();
            }
            return ok;
        });
    });
}

std::vector<ClaimedMember> TaskStateStore::claimMembers(const std::string& keyword,
                                                        std::size_t limit) {
    std::vector<ClaimedMember> claimed;
    if (limit == 0) return claimed;
    return withKeyword(keyword, claimed, [&](sqlite3* db, std::string& key) -> std::vector<ClaimedMember> {
        // The choice and the claim in one transaction (BEGIN IMMEDIATE): two
        // processes that claim at once are served one after the other, the
        // second seeing the first's claims.
        const bool committed = transaction(db, [&] {
            claimed.clear();
            key = resolveKey(db, key);
            Statement task(db, "SELECT search FROM MSysTasks WHERE keyword=?1");
            if (!task) return false;
            if (!task.text(1, key).row() ||
                static_cast<SearchState>(task.column(0)) != SearchState::Done)
                return true;  // no queue yet
            Statement pending(db,
                              "SELECT claim_host, claim_pid, claim_start, claim_space, claim_beat, "
                              "position, member, tries FROM MSysMembers WHERE keyword=?1 AND state=0 "
                              "ORDER BY position");
            Statement take(db,
                           "UPDATE MSysMembers SET claim_host=?3, claim_pid=?4, claim_start=?5, "
                           "claim_space=?6, claim_beat=?7 WHERE keyword=?1 AND position=?2");
            // The claimer's own pending members of the keyword are renewed with
            // the claim.
            Statement renew(db,
                            "UPDATE MSysMembers SET claim_beat=?6 WHERE keyword=?1 AND state=0 AND "
                            "claim_host=?2 AND claim_pid=?3 AND claim_start=?4 AND claim_space=?5");
            if (!pending || !take || !renew) return false;
            const std::int64_t now = nowMs();
            if (!renew.text(1, key).identity(2, self_).integer(6, now).run()) return false;
            pending.text(1, key);
            while (claimed.size() < limit && pending.row()) {
                if (!pending.isNull(1)) {
                    const bool mine = pending.identityAt(0) == self_;
                    if (mine || liveOwner(pending, self_)) continue;  // being worked on
                }
                ClaimedMember m;
                m.position = static_cast<std::size_t>(pending.column(5));
                const void* bytes = sqlite3_column_blob(pending.get(), 6);
                m.member.assign(static_cast<const char*>(bytes),
                                static_cast<std::size_t>(sqlite3_column_bytes(pending.get(), 6)));
                m.tries = static_cast<std::size_t>(pending.column(7));
                take.text(1, key).integer(2, static_cast<sqlite3_int64>(m.position))
                    .identity(3, self_)
                    .integer(7, now);
                if (!take.run()) return false;
                sqlite3_reset(take.get());
                claimed.push_back(std::move(m));
            }
            return true;
        });
        if (!committed) claimed.clear();
        return claimed;
    });
}

Enqueued TaskStateStore::enqueue(const std::string& keyword) {
    if (isReservedName(keyword)) return Enqueued::Refused;
    if (std::string name; !tableNameToUtf8(keyword, name)) return Enqueued::Refused;
    return withKeyword(keyword, Enqueued::Failed, [&](sqlite3* db, std::string& key) -> Enqueued {
        Enqueued result = Enqueued::Failed;
        const bool ok = transaction(db, [&] {
            key = resolveKey(db, key);
            Statement queued(db, "SELECT state FROM MSysQueue WHERE keyword=?1");
            if (!queued) return false;
            if (queued.text(1, key).row()) {
                const auto state = queued.column(0);
                result = state == 0 ? Enqueued::AlreadyQueued
                         : state == 1 ? Enqueued::AlreadyRunning
                                      : Enqueued::AlreadyStored;
                return true;
            }
            if (tableExists(db, key)) {
                result = Enqueued::AlreadyStored;
                return true;
            }
            Statement add(db, "INSERT INTO MSysQueue (keyword, state, enqueued) VALUES (?1, 0, ?2)");
            if (!add || !add.text(1, key).integer(2, nowMs()).run()) return false;
            result = Enqueued::Queued;
            return true;
        });
        return ok ? result : Enqueued::Failed;
    });
}

std::optional<std::string> TaskStateStore::claimQueued() {
    return withConnection(std::nullopt, [&](sqlite3* db) -> std::optional<std::string> {
        std::optional<std::string> taken;
        transaction(db, [&] {
            // The oldest keyword nobody live works on: queued, or running under a
            // process that is gone or whose heartbeat stopped.
            Statement next(db,
                           "SELECT owner_host, owner_pid, owner_start, owner_space, heartbeat, "
                           "keyword, state FROM MSysQueue WHERE state IN (0, 1) "
                           "ORDER BY enqueued, rowid");
            if (!next) return false;
            std::string key;
            while (next.row()) {
                if (next.column(6) == 1) {
                    const bool mine = next.identityAt(0) == self_;
                    if (mine || liveOwner(next, self_)) continue;
                }
                key = next.columnText(5);
                break;
            }
            if (key.empty()) return true;
            Statement take(db,
                           "UPDATE MSysQueue SET state=1, owner_host=?2, owner_pid=?3, owner_start=?4, "
                           "owner_space=?5, heartbeat=?6 WHERE keyword=?1");
            if (!take || !take.text(1, key).identity(2, self_).integer(6, nowMs()).run())
                return false;
            std::string gbk;
            store_text::utf8ToGbk(key, gbk);
            taken = std::move(gbk);
            return true;
        });
        return taken;
    });
}

bool TaskStateStore::finishQueued(const std::string& keyword) {
    return withKeyword(keyword, false, [&](sqlite3* db, std::string& key) -> bool {
        Statement done(db,
                       "UPDATE MSysQueue SET state=2, owner_host=NULL, owner_pid=NULL, "
                       "owner_start=NULL, owner_space=NULL, heartbeat=NULL WHERE keyword=?1 AND "
                       "state=1 AND owner_host=?2 AND owner_pid=?3 AND owner_start=?4 AND "
                       "owner_space=?5");
        return done && done.text(1, key).identity(2, self_).run() && sqlite3_changes(db) == 1;
    });
}

QueueCounts TaskStateStore::queueCounts() {
    QueueCounts counts;
    return withConnection(counts, [&](sqlite3* db) -> QueueCounts {
        Statement q(db, "SELECT state, count(*) FROM MSysQueue GROUP BY state");
        while (q.row()) {
            const auto n = static_cast<std::size_t>(q.column(1));
            switch (q.column(0)) {
            case 0: counts.queued += n; break;
            case 1: counts.running += n; break;
            default: counts.done += n; break;
            }
        }
        Statement w(db, "SELECT keyword FROM MSysQueue WHERE state = 0 ORDER BY enqueued, rowid LIMIT " +
                            std::to_string(QueueCounts::kWaitingListed));
        while (w.row()) {
            std::string gbk;
            store_text::utf8ToGbk(w.columnText(0), gbk);
            counts.waiting.push_back(std::move(gbk));
        }
        return counts;
    });
}

namespace {

// The writes of the state, each run inside a transaction the caller holds,
// under the database's lock.

bool writeSearchFailed(sqlite3* db, const std::string& key, const std::string& errorUtf8) {
    return upsertTask(db, key, SearchState::Failed, errorUtf8.empty() ? "failed" : errorUtf8, 0);
}

bool writeQueue(sqlite3* db, const std::string& key, const std::vector<std::string>& queue) {
    Statement clear(db, "DELETE FROM MSysMembers WHERE keyword=?1");
    if (!clear || !clear.text(1, key).run()) return false;
    Statement add(db,
                  "INSERT INTO MSysMembers (keyword, position, member, state) "
                  "VALUES (?1,?2,?3,0)");
    if (!add) return false;
    for (std::size_t i = 0; i < queue.size(); ++i) {
        add.text(1, key).integer(2, static_cast<sqlite3_int64>(i + 1));
        sqlite3_bind_blob(add.get(), 3, queue[i].data(), static_cast<int>(queue[i].size()),
                          SQLITE_STATIC);
        if (!add.run()) return false;
        sqlite3_reset(add.get());
    }
    return upsertTask(db, key, SearchState::Done, {}, queue.size());
}

// A refresh's new members, queued after the `base` members the task has.
bool writeExtend(sqlite3* db, const std::string& key, std::size_t base,
                 const std::vector<std::string>& added) {
    Statement count(db, "SELECT count(*), coalesce(max(position),0) FROM MSysMembers WHERE keyword=?1");
    if (!count || !count.text(1, key).row()) return false;
    // The queue is as the refresh saw it when it was planned.
    if (static_cast<std::size_t>(count.column(0)) != base ||
        static_cast<std::size_t>(count.column(1)) != base)
        return false;
    Statement add(db,
                  "INSERT INTO MSysMembers (keyword, position, member, state) "
                  "VALUES (?1,?2,?3,0)");
    if (!add) return false;
    for (std::size_t i = 0; i < added.size(); ++i) {
        add.text(1, key).integer(2, static_cast<sqlite3_int64>(base + i + 1));
        sqlite3_bind_blob(add.get(), 3, added[i].data(), static_cast<int>(added[i].size()),
                          SQLITE_STATIC);
        if (!add.run()) return false;
        sqlite3_reset(add.get());
    }
    Statement task(db,
                   "UPDATE MSysTasks SET search=?2, error=NULL, queued=?3, refresh_base=?4 "
                   "WHERE keyword=?1");
    return task &&
           task.text(1, key)
               .integer(2, static_cast<int>(SearchState::Done))
               .integer(3, static_cast<sqlite3_int64>(base + added.size()))
               .integer(4, static_cast<sqlite3_int64>(base))
               .run() &&
           sqlite3_changes(db) == 1;
}

bool prepareMemberStatements(TaskDatabase::Impl& impl, sqlite3* db) {
    if (!impl.memberRow &&
        sqlite3_prepare_v3(db, "SELECT row FROM MSysMembers WHERE keyword=?1 AND position=?2", -1,
                           SQLITE_PREPARE_PERSISTENT, &impl.memberRow, nullptr) != SQLITE_OK)
        return false;
    if (!impl.memberUpdate &&
        sqlite3_prepare_v3(db,
                           "UPDATE MSysMembers SET state=?3, tries=tries+?4, row=?5, error=?6, "
                           "collected=coalesce(collected, CASE WHEN ?3=1 THEN ?7 END), "
                           "seq=(SELECT coalesce(max(seq), 0) + 1 FROM MSysMembers "
                           "WHERE keyword=?1 AND seq IS NOT NULL) "
                           "WHERE keyword=?1 AND position=?2",
                           -1, SQLITE_PREPARE_PERSISTENT, &impl.memberUpdate, nullptr) != SQLITE_OK)
        return false;
    return true;
}

// True when the task `key` is held by `self`: only its holder writes it.
bool heldBy(TaskDatabase::Impl& impl, sqlite3* db, const std::string& key,
            const ProcessIdentity& self) {
    if (!impl.ownedTask &&
        sqlite3_prepare_v3(db,
                           "SELECT 1 FROM MSysTasks WHERE keyword=?1 AND owner_host=?2 AND "
                           "owner_pid=?3 AND owner_start=?4 AND owner_space=?5",
                           -1, SQLITE_PREPARE_PERSISTENT, &impl.ownedTask, nullptr) != SQLITE_OK)
        return false;
    sqlite3_stmt* q = impl.ownedTask;
    sqlite3_bind_text(q, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_text(q, 2, self.host.data(), static_cast<int>(self.host.size()), SQLITE_STATIC);
    sqlite3_bind_int64(q, 3, self.pid);
    sqlite3_bind_int64(q, 4, self.start);
    sqlite3_bind_text(q, 5, self.space.data(), static_cast<int>(self.space.size()), SQLITE_STATIC);
    const bool held = sqlite3_step(q) == SQLITE_ROW;
    sqlite3_reset(q);
    sqlite3_clear_bindings(q);
    return held;
}

// True when `self` may write member `position` of the task `key`: the
// member is claimed by it, or nobody live claimed it and `self` holds the
// task. A worker whose claim was taken over cannot write over the new
// claimer's result.
bool memberWritable(TaskDatabase::Impl& impl, sqlite3* db, const std::string& key,
                    std::size_t position, const ProcessIdentity& self) {
    Statement claim(db, impl.memberClaim,
                    "SELECT claim_host, claim_pid, claim_start, claim_space, claim_beat "
                    "FROM MSysMembers WHERE keyword=?1 AND position=?2");
    if (!claim || !claim.text(1, key).integer(2, static_cast<sqlite3_int64>(position)).row())
        return false;
    if (!claim.isNull(1)) {
        if (claim.identityAt(0) == self) return true;
        if (liveOwner(claim, self)) return false;
    }
    return heldBy(impl, db, key, self);
}

bool writeMember(TaskDatabase::Impl& impl, sqlite3* db, const std::string& keyword,
                 const std::string& key, std::size_t position, const BoundRecord& values,
                 MemberState state, std::size_t tries, const std::string& errorUtf8,
                 std::int64_t collectedAtMs) {
    if (!prepareMemberStatements(impl, db)) return false;
    sqlite3_stmt* find = impl.memberRow;
    sqlite3_bind_text(find, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_int64(find, 2, static_cast<sqlite3_int64>(position));
    const int found = sqlite3_step(find);
    const bool tracked = found == SQLITE_ROW;
    const bool hasRow = tracked && sqlite3_column_type(find, 0) != SQLITE_NULL;
    sqlite3_int64 row = hasRow ? sqlite3_column_int64(find, 0) : 0;
    sqlite3_reset(find);
    if (found != SQLITE_ROW && found != SQLITE_DONE) return false;
    // A row is never written without its member's state.
    if (!tracked) return false;

    bool written = false;
    if (hasRow) {
        // A member tried again: its row keeps its place in the table.
        std::string sql = "UPDATE " + quoteIdentifier(key) + " SET ";
        for (std::size_t k = 0; k < kContactFieldCount; ++k) {
            if (k) sql += ',';
            sql += quoteIdentifier(kContactColumnNamesUtf8[k]) + "=?" + std::to_string(k + 1);
        }
        sql += " WHERE rowid=?13";
        Statement update(db, sql);
        if (!update) return false;
        values.bind(update.get(), 1);
        update.integer(13, row);
        if (!update.run()) return false;
        written = sqlite3_changes(db) == 1;
    }
    if (!written) {
        sqlite3_stmt* insert = impl.insertStatement(keyword);
        if (!insert) return false;
        values.bind(insert, 1);
        const int rc = sqlite3_step(insert);
        sqlite3_reset(insert);
        sqlite3_clear_bindings(insert);
        if (rc != SQLITE_DONE) return false;
        row = sqlite3_last_insert_rowid(db);
    }
    sqlite3_stmt* update = impl.memberUpdate;
    sqlite3_bind_text(update, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_int64(update, 2, static_cast<sqlite3_int64>(position));
    sqlite3_bind_int(update, 3, static_cast<int>(state));
    sqlite3_bind_int64(update, 4, static_cast<sqlite3_int64>(tries));
    sqlite3_bind_int64(update, 5, row);
    if (errorUtf8.empty())
        sqlite3_bind_null(update, 6);
    else
        sqlite3_bind_text(update, 6, errorUtf8.data(), static_cast<int>(errorUtf8.size()),
                          SQLITE_STATIC);
    if (collectedAtMs == StateWrite::kCollectedAtUnknown)
        sqlite3_bind_null(update, 7);
    else
        sqlite3_bind_int64(update, 7, collectedAtMs > 0 ? collectedAtMs : nowMs());
    const int rc = sqlite3_step(update);
    sqlite3_reset(update);
    sqlite3_clear_bindings(update);
    return rc == SQLITE_DONE;
}

}  // namespace

std::vector<WriteOutcome> TaskStateStore::write(const std::vector<StateWrite>& writes) {
    std::vector<WriteOutcome> done(writes.size(), WriteOutcome::Failed);
    // Text conversions before the lock, so threads only queue for the write.
    std::vector<std::string> keys(writes.size());
    std::vector<bool> named(writes.size());
    std::vector<std::unique_ptr<BoundRecord>> values(writes.size());
    for (std::size_t i = 0; i < writes.size(); ++i) {
        named[i] = tableNameToUtf8(writes[i].keyword, keys[i]);
        if (writes[i].kind == StateWrite::Member)
            values[i] = std::make_unique<BoundRecord>(writes[i].record);
    }

    auto& impl = *database_.impl_;
    return withConnection(done, [&](sqlite3* db) -> std::vector<WriteOutcome> {
        // One transaction for the batch, one savepoint per write: a write that
        // fails is undone alone, and the rest are committed together.
        const bool committed = transaction(db, [&] {
            for (std::size_t i = 0; i < writes.size(); ++i) {
                if (!named[i]) continue;
                if (!Statement(db, impl.savepoint, "SAVEPOINT w").run()) return false;
                const StateWrite& w = writes[i];
                bool ok = false;
                // Only the task's holder writes it (a member: its claimer, see
                // memberWritable): a process that lost its hold or its claim (or
                // never had it) cannot overwrite another's work.
                const bool mayWrite = w.kind == StateWrite::Member
                                          ? memberWritable(impl, db, keys[i], w.position, self_)
                                          : heldBy(impl, db, keys[i], self_);
                if (mayWrite) switch (w.kind) {
                case StateWrite::SearchFailed: ok = writeSearchFailed(db, keys[i], w.error); break;
                case StateWrite::Queue: ok = writeQueue(db, keys[i], w.queue); break;
                case StateWrite::Member:
                    ok = writeMember(impl, db, w.keyword, keys[i], w.position, *values[i], w.state,
                                     w.tries, w.error, w.collectedAtMs);
                    break;
                case StateWrite::Extend: ok = writeExtend(db, keys[i], w.position, w.queue); break;
                }
                if (!ok) Statement(db, impl.rollbackSavepoint, "ROLLBACK TO w").run();
                Statement(db, impl.releaseSavepoint, "RELEASE w").run();
                done[i] = ok        ? WriteOutcome::Stored
                          : mayWrite ? WriteOutcome::Failed
                                     : WriteOutcome::Refused;
            }
            return true;
        });
        if (!committed) std::fill(done.begin(), done.end(), WriteOutcome::Failed);  // nothing is stored
        return done;
    });
}

TaskStatus TaskStateStore::status(const std::string& keyword) {
    TaskStatus st;
    return withKeyword(keyword, st, [&](sqlite3* db, std::string& key) -> TaskStatus {
        key = resolveKey(db, key);
        st.exists = tableExists(db, key);
        if (st.exists) {
            Statement count(db, "SELECT count(*) FROM " + quoteIdentifier(key));
            if (count.row()) st.rows = static_cast<std::size_t>(count.column(0));
        }
        Statement task(db,
                       "SELECT search, error, refresh_base FROM MSysTasks WHERE keyword=?1 COLLATE "
                       "NOCASE ORDER BY keyword=?1 DESC LIMIT 1");
        if (!task || !task.text(1, key).row()) {
            // No kept state: a filled table from before states were kept is
            // complete; an empty one never got its queue (its search is made
            // again), unless it is the start table, which is no task.
            st.queued = st.collected = st.rows;
            if (st.exists && st.rows == 0 && key != kStartTableName) st.search = SearchState::Pending;
            return st;
        }
        st.tracked = true;
        st.search = static_cast<SearchState>(task.column(0));
        st.searchError = task.columnText(1);
        // Members under every spelling of the keyword: a file of an older build
        // may have kept one task's state under two, and the counts must be real.
        Statement members(db,
                          "SELECT state, count(*) FROM MSysMembers WHERE keyword=?1 COLLATE NOCASE "
                          "GROUP BY state");
        if (members) {
            members.text(1, key);
            while (members.row()) {
                const auto n = static_cast<std::size_t>(members.column(1));
                st.queued += n;
                switch (static_cast<MemberState>(members.column(0))) {
                case MemberState::Pending: st.pending += n; break;
                case MemberState::Collected: st.collected += n; break;
                case MemberState::Failed: st.failed += n; break;
                }
            }
        }
        if (!task.isNull(2)) {
            st.refreshed = true;
            const auto base = static_cast<std::size_t>(task.column(2));
            st.refreshAdded = st.queued > base ? st.queued - base : 0;
        }
        return st;
    });
}

std::optional<StoredTask> TaskStateStore::load(const std::string& keyword) {
    return withKeyword(keyword, std::nullopt, [&](sqlite3* db, std::string& key) -> std::optional<StoredTask> {
        key = resolveKey(db, key);
        Statement task(db, "SELECT search FROM MSysTasks WHERE keyword=?1");
        if (!task || !task.text(1, key).row()) return std::nullopt;
        StoredTask stored;
        stored.search = static_cast<SearchState>(task.column(0));
        Statement members(db,
                          "SELECT member, state, tries FROM MSysMembers WHERE keyword=?1 "
                          "ORDER BY position");
        if (!members) return std::nullopt;
        members.text(1, key);
        while (members.row()) {
            const void* bytes = sqlite3_column_blob(members.get(), 0);
            const int size = sqlite3_column_bytes(members.get(), 0);
            stored.queue.emplace_back(static_cast<const char*>(bytes), static_cast<std::size_t>(size));
            stored.states.push_back(static_cast<MemberState>(members.column(1)));
            stored.tries.push_back(static_cast<std::size_t>(members.column(2)));
        }
        return stored;
    });
}

std::vector<RowState> TaskStateStore::rowStates(const std::string& keyword) {
    std::vector<RowState> states;
    return withKeyword(keyword, states, [&](sqlite3* db, std::string& key) -> std::vector<RowState> {
        const ReadSnapshot snapshot(db);  // the states and the order of one moment
        key = resolveKey(db, key);
        if (!tableExists(db, key)) return states;
        // The members by their row: failed or collected, when first collected,
        // and whether the last refresh queued them. A row without a member (a
        // table of an older build) is collected at a time not known.
        sqlite3_int64 refreshBase = -1;
        Statement task(db, "SELECT refresh_base FROM MSysTasks WHERE keyword=?1");
        if (task && task.text(1, key).row() && !task.isNull(0)) refreshBase = task.column(0);
        std::unordered_map<sqlite3_int64, RowState> byRow;
        Statement members(db,
                          "SELECT row, state, error, collected, position FROM MSysMembers "
                          "WHERE keyword=?1 AND row IS NOT NULL");
        if (!members) return states;
        members.text(1, key);
        while (members.row()) {
            RowState s;
            if (static_cast<MemberState>(members.column(1)) == MemberState::Failed) {
                s.failed = true;
                s.error = members.columnText(2);
            }
            if (!members.isNull(3)) s.collectedAtMs = members.column(3);
            s.fresh = refreshBase >= 0 && members.column(4) > refreshBase;
            byRow.emplace(members.column(0), std::move(s));
        }
        // In reloadTaskRows() order: queue order, rows of no member after them.
        RowOrder order;
        if (!readRowOrder(db, key, key, order)) return states;
        states.reserve(order.order.size());
        for (const std::size_t i : order.order) {
            auto it = byRow.find(order.rowids[i]);
            states.push_back(it != byRow.end() ? it->second : RowState{});
        }
        return states;
    });
}

TaskClaim TaskStateStore::clear(const std::string& keyword) {
    return changeTask(keyword, [](sqlite3* db, const std::string& key) {
        Statement rows(db, "DELETE FROM " + quoteIdentifier(key));
        return rows.run() && deleteState(db, key);
    });
}

TaskClaim TaskStateStore::remove(const std::string& keyword) {
    return changeTask(keyword, [&](sqlite3* db, const std::string& key) {
        database_.impl_->forgetInsert(keyword);  // its cached INSERT goes with it
        Statement drop(db, "DROP TABLE " + quoteIdentifier(key));
        return drop.run() && deleteState(db, key);
    });
}

TaskClaim TaskStateStore::changeTask(const std::string& keyword,
                                     const std::function<bool(sqlite3*, const std::string&)>& change) {
    TaskClaim result;
    result.keyword = keyword;
    return withKeyword(keyword, result, [&](sqlite3* db, std::string& key) -> TaskClaim {
        TaskClaim::Outcome outcome = TaskClaim::Failed;
        const bool committed = transaction(db, [&] {
            key = resolveKey(db, key);
            if (!tableExists(db, key)) {
                outcome = TaskClaim::Missing;
                return true;
            }
            if (auto other = liveHolder(db, key, self_)) {
                result.holder = *other;
                outcome = TaskClaim::Held;
                return true;
            }
            if (!change(db, key)) return false;
            outcome = TaskClaim::Claimed;
            return true;
        });
        result.outcome = committed ? outcome : TaskClaim::Failed;
        store_text::utf8ToGbk(key, result.keyword);
        return result;
    });
}

RowsSince TaskStateStore::rowsSince(const std::string& keyword, const ChangeMark& mark) {
    RowsSince out;
    out.mark = mark;
    return withKeyword(keyword, out, [&](sqlite3* db, std::string& key) -> RowsSince {
        key = resolveKey(db, key);
        out.ok = true;
        if (!tableExists(db, key)) return out;
        Statement last(db, "SELECT max(seq) FROM MSysMembers WHERE keyword=?1 AND seq IS NOT NULL");
        if (!last || !last.text(1, key).row()) {
            out.ok = false;
            return out;
        }
        const sqlite3_int64 newest = last.isNull(0) ? 0 : last.column(0);
        // The keyword was emptied and begun again since the mark: everything.
        const bool all = !mark.valid || static_cast<std::uint64_t>(newest) < mark.next;
        static const std::string columns = [] {
            std::string list;
            for (const char* name : kContactColumnNamesUtf8) list += std::string(",t.\"") + name + '"';
            return list;
        }();
        // Every row: a row of no member (a table of an older build) takes the
        // next place after the rows before it.
        Statement q(db, all ? "SELECT m.position, m.state, m.error" + columns + " FROM " +
                                  quoteIdentifier(key) +
                                  " AS t LEFT JOIN MSysMembers AS m ON m.keyword=?1 AND m.row=t.rowid "
                                  "ORDER BY m.position IS NULL, m.position, t.rowid"
                            : "SELECT m.position, m.state, m.error" + columns +
                                  " FROM MSysMembers AS m JOIN " + quoteIdentifier(key) +
                                  " AS t ON t.rowid=m.row WHERE m.keyword=?1 AND m.row IS NOT NULL "
                                  "AND m.seq > ?2 AND m.seq <= ?3 ORDER BY m.position");
        if (!q) {
            out.ok = false;
            return out;
        }
        q.text(1, key);
        if (!all) q.integer(2, static_cast<sqlite3_int64>(mark.next)).integer(3, newest);
        while (q.row()) {
            const std::size_t before = out.rows.empty() ? 0 : out.rows.back().position;
            WrittenRow& r = out.rows.emplace_back();
            r.position = q.isNull(0) ? before + 1 : static_cast<std::size_t>(q.column(0));
            r.failed = static_cast<MemberState>(q.column(1)) == MemberState::Failed;
            if (r.failed) r.error = q.columnText(2);
            for (std::size_t k = 0; k < kContactFieldCount; ++k)
                readField(q.get(), static_cast<int>(k) + 3, r.record[k]);
        }
        out.mark.valid = true;
        out.mark.next = static_cast<std::uint64_t>(newest);
        return out;
    });
}

ChangeMark TaskStateStore::changeMark(const std::string& keyword) {
    ChangeMark mark;
    return withKeyword(keyword, mark, [&](sqlite3* db, std::string& key) -> ChangeMark {
        key = resolveKey(db, key);
        Statement last(db, "SELECT max(seq) FROM MSysMembers WHERE keyword=?1 AND seq IS NOT NULL");
        if (!last || !last.text(1, key).row()) return mark;
        mark.valid = true;
        mark.next = last.isNull(0) ? 0 : static_cast<std::uint64_t>(last.column(0));
        return mark;
    });
}

std::vector<KeywordWorker> TaskStateStore::workers(const std::string& keyword) {
    std::vector<KeywordWorker> out;
    return withKeyword(keyword, out, [&](sqlite3* db, std::string& key) -> std::vector<KeywordWorker> {
        key = resolveKey(db, key);
        // This process counts as live; any other as liveOwner() decides.
        auto live = [&](const Statement& q) -> std::optional<ProcessIdentity> {
            if (q.isNull(1)) return std::nullopt;
            ProcessIdentity who = q.identityAt(0);
            if (who == self_) return who;
            return liveOwner(q, self_);
        };
        Statement task(db,
                       "SELECT owner_host, owner_pid, owner_start, owner_space, heartbeat "
                       "FROM MSysTasks WHERE keyword=?1 AND owner_pid IS NOT NULL");
        if (task && task.text(1, key).row())
            if (auto who = live(task)) out.push_back({*who, true, 0});
        Statement claims(db,
                         "SELECT claim_host, claim_pid, claim_start, claim_space, max(claim_beat), "
                         "count(*) FROM MSysMembers WHERE keyword=?1 AND state=0 AND "
                         "claim_pid IS NOT NULL GROUP BY claim_host, claim_pid, claim_start, "
                         "claim_space");
        if (claims) {
            claims.text(1, key);
            while (claims.row()) {
                auto who = live(claims);
                if (!who) continue;
                const auto n = static_cast<std::size_t>(claims.column(5));
                auto it = std::find_if(out.begin(), out.end(),
                                       [&](const KeywordWorker& w) { return w.who == *who; });
                if (it != out.end())
                    it->claimed = n;
                else
                    out.push_back({*who, false, n});
            }
        }
        return out;
    });
}

}  // namespace collector
