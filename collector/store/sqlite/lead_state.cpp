/*
 * Keeps, per login ID, who owns a lead, its status, note and next date in MSysLeads, with one
 * history row for each change and a rules table for lead-days. Every public method takes the mutex
 * and opens the connection lazily. A write runs in an IMMEDIATE transaction: it first frees owned
 * leads left untouched for lead-days, then reads the current row, decides the new one and writes
 * it with a new version, a new seq and a history entry. seq is one counter for the whole table, so
 * leadsSince(mark) returns just the rows changed after a reader's mark. A read-only store creates
 * no tables and writes nothing.
 */
#include "store/sqlite/lead_state.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdlib>

#include "common/settings.h"
#include "store/sqlite/sqlite_statement.h"

namespace collector {
namespace {

using sqlite::Statement;

// The seq index serves leadsSince. The partial index on touched_at covers only owned leads, which
// are the ones lapse() looks for. The history index on (login_id, id) lets leadHistory read one
// lead's entries in order.
constexpr const char* kTables = R"SQL(
CREATE TABLE IF NOT EXISTS MSysLeads (
    login_id   BLOB PRIMARY KEY,
    owner      TEXT NOT NULL DEFAULT '',
    status     INTEGER NOT NULL DEFAULT 0,
    note       TEXT NOT NULL DEFAULT '',
    next_date  TEXT NOT NULL DEFAULT '',
    changed_at INTEGER NOT NULL DEFAULT 0,
    changed_by TEXT NOT NULL DEFAULT '',
    touched_at INTEGER NOT NULL DEFAULT 0,
    version    INTEGER NOT NULL DEFAULT 0,
    seq        INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS MSysLeadsSeq ON MSysLeads (seq);
CREATE INDEX IF NOT EXISTS MSysLeadsTouched ON MSysLeads (touched_at) WHERE owner <> '';
CREATE TABLE IF NOT EXISTS MSysLeadHistory (
    id          INTEGER PRIMARY KEY,
    login_id    BLOB NOT NULL,
    at          INTEGER NOT NULL,
    who         TEXT NOT NULL,
    action      TEXT NOT NULL,
    from_owner  TEXT NOT NULL,
    to_owner    TEXT NOT NULL,
    from_status INTEGER NOT NULL,
    to_status   INTEGER NOT NULL,
    from_next   TEXT NOT NULL,
    to_next     TEXT NOT NULL,
    note        TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS MSysLeadHistoryLogin ON MSysLeadHistory (login_id, id);
CREATE TABLE IF NOT EXISTS MSysLeadRules (name TEXT PRIMARY KEY, value INTEGER NOT NULL);
)SQL";

constexpr const char* kLeadColumns =
    "login_id, owner, status, note, next_date, changed_at, changed_by, version";

// 86,400,000 ms. With the default of 7 days, a lead lapses once its touched_at lies 604,800,000 ms
// behind now.
constexpr std::int64_t kDayMs = 24LL * 60 * 60 * 1000;

// A prepared statement, finalized at the end of its scope.
Lead readLead(const Statement& s) {
    Lead l;
    l.loginId = s.column(0);
    l.owner = s.column(1);
    const std::int64_t status = s.columnInt(2);
    // A stored value outside 0 to kLeadStatusCount − 1 is read as New instead of being cast to a
    // value the enum does not name.
    l.status = status >= 0 && status < kLeadStatusCount ? static_cast<LeadStatus>(status) : LeadStatus::New;
    l.note = s.column(3);
    l.nextDate = s.column(4);
    l.changedAtMs = s.columnInt(5);
    l.changedBy = s.column(6);
    l.version = s.columnInt(7);
    return l;
}

// Runs `sql`; false with SQLite's message in `error`.
bool exec(sqlite3* db, const char* sql, std::string& error) {
    char* message = nullptr;
    // sqlite3_exec's own message is copied and then freed. When it gave none, the connection's
    // last message is used.
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    error = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return false;
}

// Rolls back a write transaction that was not committed.
class WriteTransaction {
public:
    explicit WriteTransaction(sqlite3* db, std::string& error) : db_(db) {
        // IMMEDIATE takes the write lock at once, waiting up to the busy timeout. The lapse, the
        // read and the write that follow therefore see no other writer in between.
        begun_ = exec(db, "BEGIN IMMEDIATE", error);
    }
    ~WriteTransaction() {
        // Without a commit, every early return in change() or markCustomers() undoes what lapse()
        // and writeLead() wrote.
        if (begun_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    bool begun() const { return begun_; }
    bool commit(std::string& error) {
        if (!exec(db_, "COMMIT", error)) return false;
        begun_ = false;
        return true;
    }

private:
    sqlite3* db_;
    bool begun_ = false;
};

bool writeHistory(sqlite3* db, const Lead& before, const Lead& after, const std::string& who,
                  const char* action, std::int64_t at) {
    Statement s(db,
                "INSERT INTO MSysLeadHistory (login_id, at, who, action, from_owner, to_owner, "
                "from_status, to_status, from_next, to_next, note) VALUES (?,?,?,?,?,?,?,?,?,?,?)");
    s.blob(1, after.loginId).int64(2, at).text(3, who).text(4, action).text(5, before.owner);
    // The statuses go in as their enum integers. The note recorded is the one after the change.
    s.text(6, after.owner).int64(7, static_cast<int>(before.status)).int64(8, static_cast<int>(after.status));
    s.text(9, before.nextDate).text(10, after.nextDate).text(11, after.note);
    return s.step() == SQLITE_DONE;
}

// Writes `after` as the lead's next version and its history entry.
bool writeLead(sqlite3* db, const Lead& before, Lead& after, const std::string& who, const char* action,
               std::int64_t at, bool touched) {
    std::int64_t seq = 0;
    {
        // seq is one more than the table's largest, for example 41 → 42. Under the write lock it
        // is unique, and an updated row also moves past every mark handed out before.
        Statement s(db, "SELECT coalesce(max(seq), 0) + 1 FROM MSysLeads");
        if (s.step() != SQLITE_ROW) return false;
        seq = s.columnInt(0);
    }
    after.version = before.version + 1;
    after.changedAtMs = at;
    after.changedBy = who;
    // A new row always gets touched_at = at. An existing row keeps its touched_at unless ?11 is 1,
    // so lapses, releases and customer marks do not restart an owner's lead-days.
    Statement s(db,
                "INSERT INTO MSysLeads (login_id, owner, status, note, next_date, changed_at, changed_by, "
                "touched_at, version, seq) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10) "
                "ON CONFLICT (login_id) DO UPDATE SET owner=?2, status=?3, note=?4, next_date=?5, "
                "changed_at=?6, changed_by=?7, touched_at=CASE WHEN ?11 THEN ?8 ELSE touched_at END, "
                "version=?9, seq=?10");
    s.blob(1, after.loginId).text(2, after.owner).int64(3, static_cast<int>(after.status));
    s.text(4, after.note).text(5, after.nextDate).int64(6, at).text(7, who).int64(8, at);
    s.int64(9, after.version).int64(10, seq).int64(11, touched ? 1 : 0);
    return s.step() == SQLITE_DONE && writeHistory(db, before, after, who, action, at);
}

std::string systemUserName() {
    // Takes the first of these environment variables that is set and not empty. "me" is used when
    // none is.
    for (const char* name : {"USER", "USERNAME", "LOGNAME"})
        if (const char* v = std::getenv(name); v && *v) return v;
    return "me";
}

}  // namespace

SqliteLeadStore::SqliteLeadStore(std::string path, bool readOnly)
    : path_(std::move(path)), readOnly_(readOnly) {}

SqliteLeadStore::~SqliteLeadStore() {
    if (db_) sqlite3_close_v2(db_);
}

std::string SqliteLeadStore::me() const {
    // An explicit me_ comes first, then the configured lead owner, then the system user.
    if (!me_.empty()) return me_;
    if (!settings().leadOwner.empty()) return settings().leadOwner;
    return systemUserName();
}

std::string SqliteLeadStore::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

std::int64_t SqliteLeadStore::now() const {
    if (clock_) return clock_();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool SqliteLeadStore::open() {
    if (db_) return true;
    const int flags = readOnly_ ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // On failure the handle is closed and db_ cleared, so the next call tries to open again.
    if (sqlite3_open_v2(path_.c_str(), &db_, flags | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
        error_ = db_ ? sqlite3_errmsg(db_) : "cannot open " + path_;
        sqlite3_close_v2(db_);
        db_ = nullptr;
        return false;
    }
    sqlite3_busy_timeout(db_, 30'000);
    // As the file's own connection: in WAL, a commit is safe from a crash of
    // the program without a sync of its own.
    if (!readOnly_) sqlite3_exec(db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    // Only a writable store creates the tables. A read-only one uses them as they are.
    if (!readOnly_ && !exec(db_, kTables, error_)) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
        return false;
    }
    return true;
}

// Must run inside a write transaction. With days ≤ 0, leads never lapse. The matching leads are
// collected first, so the SELECT is finished before the writes. Each then loses its owner, with a
// "lapse" history entry that has an empty `who`.
bool SqliteLeadStore::lapse(std::int64_t at) {
    const int days = [&] {
        Statement s(db_, "SELECT value FROM MSysLeadRules WHERE name = 'lead-days'");
        return s.step() == SQLITE_ROW ? static_cast<int>(s.columnInt(0)) : 7;
    }();
    if (days <= 0) return true;
    std::vector<Lead> lapsed;
    {
        Statement s(db_, std::string("SELECT ") + kLeadColumns +
                             " FROM MSysLeads WHERE owner <> '' AND touched_at < ?");
        s.int64(1, at - days * kDayMs);
        int rc;
        while ((rc = s.step()) == SQLITE_ROW) lapsed.push_back(readLead(s));
        if (rc != SQLITE_DONE) return false;
    }
    for (const Lead& before : lapsed) {
        Lead after = before;
        after.owner.clear();
        if (!writeLead(db_, before, after, "", "lapse", at, false)) return false;
    }
    return true;
}

bool SqliteLeadStore::lapseIfDue() {
    if (readOnly_) return true;
    // Only when a lead is due: a read rarely writes.
    const int days = [&] {
        Statement s(db_, "SELECT value FROM MSysLeadRules WHERE name = 'lead-days'");
        return s.step() == SQLITE_ROW ? static_cast<int>(s.columnInt(0)) : 7;
    }();
    if (days <= 0) return true;
    const std::int64_t at = now();
    {
        Statement s(db_, "SELECT 1 FROM MSysLeads WHERE owner <> '' AND touched_at < ? LIMIT 1");
        s.int64(1, at - days * kDayMs);
        if (s.step() != SQLITE_ROW) return true;
    }
    WriteTransaction t(db_, error_);
    return t.begun() && lapse(at) && t.commit(error_);
}

std::optional<Lead> SqliteLeadStore::lead(const std::string& loginId) {
    std::lock_guard lock(mutex_);
    if (!open() || !lapseIfDue()) return std::nullopt;
    Statement s(db_, std::string("SELECT ") + kLeadColumns + " FROM MSysLeads WHERE login_id = ?");
    s.blob(1, loginId);
    const int rc = s.step();
    if (rc == SQLITE_ROW) return readLead(s);
    // A login ID without a row gives a Lead that holds only that ID, so a caller gets an unowned
    // lead at version 0 without a write.
    if (rc != SQLITE_DONE && !readOnly_) return std::nullopt;
    Lead fresh;
    fresh.loginId = loginId;
    return fresh;
}

std::vector<Lead> SqliteLeadStore::leads() { return leadsSince(0).leads; }

// mark starts as given, so an empty result hands the same mark back. Column 8 is seq. leads()
// passes 0, which returns every row, because seq starts at 1.
LeadsSince SqliteLeadStore::leadsSince(std::int64_t mark) {
    std::lock_guard lock(mutex_);
    LeadsSince out;
    out.mark = mark;
    if (!open() || !lapseIfDue()) return out;
    Statement s(db_, std::string("SELECT ") + kLeadColumns + ", seq FROM MSysLeads WHERE seq > ? ORDER BY seq");
    s.int64(1, mark);
    while (s.step() == SQLITE_ROW) {
        out.leads.push_back(readLead(s));
        out.mark = std::max(out.mark, s.columnInt(8));
    }
    return out;
}

std::vector<LeadChange> SqliteLeadStore::leadHistory(const std::string& loginId) {
    std::lock_guard lock(mutex_);
    std::vector<LeadChange> out;
    if (!open()) return out;
    Statement s(db_, "SELECT at, who, action, from_owner, to_owner, from_status, to_status, from_next, "
                     "to_next, note FROM MSysLeadHistory WHERE login_id = ? ORDER BY id");
    s.blob(1, loginId);
    while (s.step() == SQLITE_ROW) {
        LeadChange c;
        c.atMs = s.columnInt(0);
        c.who = s.column(1);
        c.action = s.column(2);
        c.fromOwner = s.column(3);
        c.toOwner = s.column(4);
        c.fromStatus = static_cast<LeadStatus>(s.columnInt(5));
        c.toStatus = static_cast<LeadStatus>(s.columnInt(6));
        c.fromNext = s.column(7);
        c.toNext = s.column(8);
        c.note = s.column(9);
        out.push_back(std::move(c));
    }
    return out;
}

LeadResult SqliteLeadStore::change(const std::string& loginId, const LeadAsk& ask) {
    std::lock_guard lock(mutex_);
    LeadResult failed;
    failed.outcome = LeadResult::Failed;
    if (readOnly_) {
        failed.error = "the database file lies on a network share and is only read: no lead is changed";
        return failed;
    }
    if (loginId.empty()) {
        failed.outcome = LeadResult::Invalid;
        failed.error = "a lead needs a login ID (用户账号)";
        return failed;
    }
    if (!open()) {
        failed.error = error_;
        return failed;
    }
    // The lapse runs first, so the decision sees owners that have already lapsed.
    WriteTransaction t(db_, error_);
    const std::int64_t at = now();
    if (!t.begun() || !lapse(at)) {
        failed.error = error_.empty() ? sqlite3_errmsg(db_) : error_;
        return failed;
    }
    // With no row, `current` is a blank lead with this ID, and the first write inserts it.
    Lead current;
    current.loginId = loginId;
    {
        Statement s(db_, std::string("SELECT ") + kLeadColumns + " FROM MSysLeads WHERE login_id = ?");
        s.blob(1, loginId);
        const int rc = s.step();
        if (rc == SQLITE_ROW) current = readLead(s);
        else if (rc != SQLITE_DONE) {
            failed.error = sqlite3_errmsg(db_);
            return failed;
        }
    }
    const std::string who = me();
    Lead next;
    bool changed = false;
    LeadResult r = decideLeadChange(current, ask, who, leadAdmin(), mayManageLeads(), next, changed);
    if (r.outcome == LeadResult::Done && changed) {
        // Only a release leaves touched_at alone. Every other change restarts the owner's
        // lead-days.
        const bool touched = ask.action != LeadAction::Release;
        if (!writeLead(db_, current, next, who, leadActionWord(ask.action), at, touched) ||
            !t.commit(error_)) {
            failed.error = error_.empty() ? sqlite3_errmsg(db_) : error_;
            return failed;
        }
        r.lead = next;
    } else if (!t.commit(error_)) {
        failed.error = error_;
        return failed;
    }
    return r;
}

LeadResult SqliteLeadStore::take(const std::string& loginId, const Lead* shown) {
    return change(loginId, {LeadAction::Take, shown, {}, {}});
}
LeadResult SqliteLeadStore::release(const std::string& loginId, const Lead* shown) {
    return change(loginId, {LeadAction::Release, shown, {}, {}});
}
LeadResult SqliteLeadStore::assign(const std::string& loginId, const std::string& owner, const Lead* shown) {
    return change(loginId, {LeadAction::Assign, shown, owner, {}});
}
LeadResult SqliteLeadStore::update(const std::string& loginId, const LeadEdit& edit, const Lead* shown) {
    return change(loginId, {LeadAction::Update, shown, {}, edit});
}

bool SqliteLeadStore::openForWriting(std::string& why) {
    if (readOnly_) {
        why = "the database file lies on a network share and is only read";
        return false;
    }
    if (!open()) {
        why = error_;
        return false;
    }
    return true;
}

bool SqliteLeadStore::markCustomers(const std::vector<std::string>& loginIds, std::string& why) {
    std::lock_guard lock(mutex_);
    if (!openForWriting(why)) return false;
    WriteTransaction t(db_, error_);
    const std::int64_t at = now();
    if (!t.begun() || !lapse(at)) {
        why = error_;
        return false;
    }
    const std::string who = me();
    // Runs in one transaction: if one write fails, the rollback leaves none of them written. Empty
    // IDs and leads that are already customers are skipped, so they get no history entry.
    for (const std::string& id : loginIds) {
        if (id.empty()) continue;
        Lead current;
        current.loginId = id;
        {
            Statement s(db_, std::string("SELECT ") + kLeadColumns + " FROM MSysLeads WHERE login_id = ?");
            s.blob(1, id);
            if (s.step() == SQLITE_ROW) current = readLead(s);
        }
        if (current.status == LeadStatus::Customer) continue;
        Lead next = current;
        next.status = LeadStatus::Customer;
        if (!writeLead(db_, current, next, who, "customer", at, false)) {
            why = sqlite3_errmsg(db_);
            return false;
        }
    }
    if (!t.commit(error_)) {
        why = error_;
        return false;
    }
    return true;
}

int SqliteLeadStore::leadDays() {
    std::lock_guard lock(mutex_);
    // 7, the same default as lapse(), when the file cannot be opened or no rule is stored.
    if (!open()) return 7;
    Statement s(db_, "SELECT value FROM MSysLeadRules WHERE name = 'lead-days'");
    return s.step() == SQLITE_ROW ? static_cast<int>(s.columnInt(0)) : 7;
}

bool SqliteLeadStore::setLeadDays(int days, std::string& why) {
    std::lock_guard lock(mutex_);
    // 0 turns lapsing off, because lapse() returns early for days ≤ 0.
    if (days < 0 || days > 3650) {
        why = "lead-days is a number of days from 0 (never) to 3650";
        return false;
    }
    if (!openForWriting(why)) return false;
    // Keeps a single lead-days row. The next read or write that checks for lapses picks up the new
    // value.
    Statement s(db_, "INSERT INTO MSysLeadRules (name, value) VALUES ('lead-days', ?) "
                     "ON CONFLICT (name) DO UPDATE SET value = excluded.value");
    s.int64(1, days);
    if (s.step() != SQLITE_DONE) {
        why = sqlite3_errmsg(db_);
        return false;
    }
    return true;
}

}  // namespace collector
