// The file's users of the team's page: the table MSysWebUsers (name, hash),
// on a short connection of its own, so the task database's lock is not held
// while a page signs someone in. The listing of keywords skips MSys tables.

#include <sqlite3.h>

#include <functional>
#include <initializer_list>

#include "store/sqlite/sqlite_statement.h"
#include "store/sqlite/sqlite_store.h"

namespace collector {
namespace {

using sqlite::Statement;

constexpr const char* kCreate =
    "CREATE TABLE IF NOT EXISTS MSysWebUsers (name TEXT PRIMARY KEY, hash TEXT NOT NULL, "
    "changed_at INTEGER NOT NULL DEFAULT (CAST(strftime('%s','now') AS INTEGER)))";

// One connection for one call: closed at the end of the scope.
class ShortConnection {
public:
    ShortConnection(const std::string& path, bool write, std::string& why) {
        const int flags = write ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
        if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
            why = "the database file " + path + " could not be opened: " +
                  (db_ ? sqlite3_errmsg(db_) : "out of memory");
            close();
            return;
        }
        sqlite3_busy_timeout(db_, 5000);
    }
    ~ShortConnection() { close(); }
    ShortConnection(const ShortConnection&) = delete;
    ShortConnection& operator=(const ShortConnection&) = delete;
    sqlite3* get() const { return db_; }
    std::string error() const { return db_ ? sqlite3_errmsg(db_) : "not open"; }

private:
    void close() {
        if (db_) sqlite3_close(db_);
        db_ = nullptr;
    }
    sqlite3* db_ = nullptr;
};

bool tableExists(sqlite3* db) {
    Statement s(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'MSysWebUsers'");
    return s.step() == SQLITE_ROW;
}

// Runs `sql` with `params` bound (?1, ?2, ...) on a short connection of the
// file at `path`; `row` sees a result row. A read of a file without users
// finds none; a write makes the table first.
bool onUsers(const std::string& path, bool write, const char* sql,
             std::initializer_list<std::string> params, std::string& why,
             const std::function<void(const Statement&)>& row = {}) {
    ShortConnection c(path, write, why);
    if (!c.get()) return false;
    const char* failed = write ? "the users could not be written: " : "the users could not be read: ";
    if (write ? sqlite3_exec(c.get(), kCreate, nullptr, nullptr, nullptr) != SQLITE_OK
              : !tableExists(c.get())) {
        if (!write) return true;
        why = failed + c.error();
        return false;
    }
    Statement s(c.get(), sql);
    if (!s.ok()) {
        why = failed + c.error();
        return false;
    }
    int i = 0;
    for (const std::string& p : params) s.text(++i, p);
    int rc;
    while ((rc = s.step()) == SQLITE_ROW)
        if (row) row(s);
    if (rc != SQLITE_DONE) {
        why = failed + c.error();
        return false;
    }
    return true;
}

}  // namespace

bool SqliteStore::webUserHash(const std::string& name, std::optional<std::string>& hash,
                              std::string& why) {
    hash.reset();
    return onUsers(path_, false, "SELECT hash FROM MSysWebUsers WHERE name = ?1", {name}, why,
                   [&](const Statement& s) { hash = s.column(0); });
}

bool SqliteStore::putWebUser(const std::string& name, const std::string& hash, std::string& why) {
    if (readOnly()) {
        why = "the database file " + path_ + " lies on " + networkFileSystem() + " and is only read";
        return false;
    }
    return onUsers(path_, true,
                   "INSERT INTO MSysWebUsers (name, hash) VALUES (?1, ?2) ON CONFLICT (name) DO UPDATE "
                   "SET hash = excluded.hash, changed_at = excluded.changed_at",
                   {name, hash}, why);
}

bool SqliteStore::removeWebUser(const std::string& name, bool& removed, std::string& why) {
    removed = false;
    if (readOnly()) {
        why = "the database file " + path_ + " lies on " + networkFileSystem() + " and is only read";
        return false;
    }
    // RETURNING: the row removed, if there was one.
    return onUsers(path_, true, "DELETE FROM MSysWebUsers WHERE name = ?1 RETURNING name", {name}, why,
                   [&](const Statement&) { removed = true; });
}

}  // namespace collector
