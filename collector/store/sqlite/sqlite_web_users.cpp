// The file's users of the team's page: the table MSysWebUsers (name, hash),
// on a short connection of its own, so the task database's lock is not held
// while a page signs someone in. The listing of keywords skips MSys tables.

#include <sqlite3.h>

#include "store/sqlite/sqlite_store.h"

namespace collector {
namespace {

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

class Statement {
public:
    Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    sqlite3_stmt* get() const { return stmt_; }
    void bind(int i, const std::string& text) {
        sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

bool tableExists(sqlite3* db) {
    Statement s(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'MSysWebUsers'");
    return s.get() && sqlite3_step(s.get()) == SQLITE_ROW;
}

}  // namespace

bool SqliteStore::webUserHash(const std::string& name, std::optional<std::string>& hash,
                              std::string& why) {
    hash.reset();
    ShortConnection c(path_, false, why);
    if (!c.get()) return false;
    if (!tableExists(c.get())) return true;
    Statement s(c.get(), "SELECT hash FROM MSysWebUsers WHERE name = ?1");
    if (!s.get()) {
        why = "the users could not be read: " + c.error();
        return false;
    }
    s.bind(1, name);
    const int rc = sqlite3_step(s.get());
    if (rc == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0));
        hash = text ? std::string(text) : std::string();
        return true;
    }
    if (rc == SQLITE_DONE) return true;
    why = "the users could not be read: " + c.error();
    return false;
}

bool SqliteStore::putWebUser(const std::string& name, const std::string& hash, std::string& why) {
    if (readOnly()) {
        why = "the database file " + path_ + " lies on " + networkFileSystem() + " and is only read";
        return false;
    }
    ShortConnection c(path_, true, why);
    if (!c.get()) return false;
    if (sqlite3_exec(c.get(), kCreate, nullptr, nullptr, nullptr) != SQLITE_OK) {
        why = "the users could not be written: " + c.error();
        return false;
    }
    Statement s(c.get(),
                "INSERT INTO MSysWebUsers (name, hash) VALUES (?1, ?2) ON CONFLICT (name) DO UPDATE "
                "SET hash = excluded.hash, changed_at = excluded.changed_at");
    if (!s.get()) {
        why = "the users could not be written: " + c.error();
        return false;
    }
    s.bind(1, name);
    s.bind(2, hash);
    if (sqlite3_step(s.get()) != SQLITE_DONE) {
        why = "the users could not be written: " + c.error();
        return false;
    }
    return true;
}

bool SqliteStore::removeWebUser(const std::string& name, bool& removed, std::string& why) {
    removed = false;
    if (readOnly()) {
        why = "the database file " + path_ + " lies on " + networkFileSystem() + " and is only read";
        return false;
    }
    ShortConnection c(path_, true, why);
    if (!c.get()) return false;
    if (!tableExists(c.get())) return true;
    Statement s(c.get(), "DELETE FROM MSysWebUsers WHERE name = ?1");
    if (!s.get()) {
        why = "the users could not be written: " + c.error();
        return false;
    }
    s.bind(1, name);
    if (sqlite3_step(s.get()) != SQLITE_DONE) {
        why = "the users could not be written: " + c.error();
        return false;
    }
    removed = sqlite3_changes(c.get()) > 0;
    return true;
}

}  // namespace collector
