#pragma once
// Inside the store: the task database's connection and the helpers that the
// store's modules share (the task-state store runs its statements on the same
// connection, under the same lock).

#include <sqlite3.h>

#include <array>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/non_copyable.h"
#include "store/keyword_identity.h"
#include "store/sqlite/task_database.h"

namespace collector {

namespace store_detail {
// The twelve record fields in record order, as the table's column names.
std::string insertColumnList();
// A name as an SQL identifier: in double quotes, inner quotes doubled.
std::string quoteIdentifier(std::string_view utf8);
// A GBK table name as UTF-8; false when it is not GBK text or holds a zero byte.
bool tableNameToUtf8(const std::string& gbkName, std::string& utf8);
// Reads column `i` as GBK (text converted from UTF-8, raw bytes as they are).
void readField(sqlite3_stmt* stmt, int i, std::string& out);
// The column definitions of a keyword table in SQLite's terms (UTF-8).
const std::string& taskTableDefinitions();

// The order a keyword table's rows are read in (reloadTaskRows, rowStates):
// queue order where the task state knows the rows' places (MSysMembers.row),
// then the rows of no member in table order. A row two members name comes
// twice; a member whose row is gone is left out.
struct RowOrder {
    std::vector<sqlite3_int64> rowids;  // the table's rowids, ascending
    std::vector<std::size_t> order;     // indexes into rowids, in reading order
};
// Reads it for table `utf8Table`, whose members are kept under `memberKey`
// (the name it is stored under); false when the table cannot be read. A file
// without task state gives table order.
bool readRowOrder(sqlite3* db, const std::string& utf8Table, const std::string& memberKey,
                  RowOrder& out);

// A read transaction while it lives, unless one is open already: statements
// inside it see the file as it was at their first read.
class ReadSnapshot : NonCopyable {
public:
    explicit ReadSnapshot(sqlite3* db)
        : db_(sqlite3_get_autocommit(db) &&
                      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK
                  ? db
                  : nullptr) {}
    ~ReadSnapshot() {
        if (db_) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    }

private:
    sqlite3* db_;
};

// A record's twelve values as the file stores them (UTF-8 text, or the raw
// bytes of a value that is not GBK text), ready to bind.
struct BoundRecord {
    explicit BoundRecord(const ContactRecord& record);
    // Binds the twelve values to parameters first .. first+11.
    void bind(sqlite3_stmt* stmt, int first) const;

    std::array<std::string, kContactFieldCount> values;
    std::array<bool, kContactFieldCount> asText{};
};
}  // namespace store_detail

struct TaskDatabase::Impl {
    // Guards everything below; every statement runs whole under it.
    mutable std::mutex mutex;
    sqlite3* db = nullptr;
    std::string path;
    std::string error;
    // The network file system the file lies on: then the connection only
    // reads (and stands for an empty file when there is none).
    std::string network;
    // Prepared INSERT per table (GBK name), built on the table's first row.
    std::unordered_map<std::string, sqlite3_stmt*> inserts;
    // The task-state tables exist on this connection (made on first use).
    bool stateTables = false;
    // Statements of the task-state store that run once per member.
    sqlite3_stmt* memberRow = nullptr;
    sqlite3_stmt* memberUpdate = nullptr;
    sqlite3_stmt* ownedTask = nullptr;  // is the task held by the writer?
    sqlite3_stmt* memberClaim = nullptr;  // who claimed the member?
    // Each write of a batch runs inside a savepoint of its own.
    sqlite3_stmt* savepoint = nullptr;
    sqlite3_stmt* releaseSavepoint = nullptr;
    sqlite3_stmt* rollbackSavepoint = nullptr;

    ~Impl() { close(); }

    void close() {
        for (auto& entry : inserts) sqlite3_finalize(entry.second);
        inserts.clear();
        sqlite3_finalize(memberRow);
        sqlite3_finalize(memberUpdate);
        sqlite3_finalize(ownedTask);
        sqlite3_finalize(memberClaim);
        sqlite3_finalize(savepoint);
        sqlite3_finalize(releaseSavepoint);
        sqlite3_finalize(rollbackSavepoint);
        memberRow = memberUpdate = ownedTask = memberClaim = nullptr;
        savepoint = releaseSavepoint = rollbackSavepoint = nullptr;
        stateTables = false;
        network.clear();
        if (db) sqlite3_close_v2(db);
        db = nullptr;
    }

    // Runs CREATE TABLE on `conn`; 0, or -3 when the table cannot be made.
    static int createTable(sqlite3* conn, const std::string& utf8Name,
                           const std::string& utf8Definitions) {
        const std::string sql = "CREATE TABLE IF NOT EXISTS " + store_detail::quoteIdentifier(utf8Name) + " (" +
                                utf8Definitions + ")";
        return sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK ? 0 : -3;
    }

    // Forgets the cached INSERTs of a table that is dropped (under any
    // spelling of its name).
    void forgetInsert(const std::string& gbkName) {
        for (auto it = inserts.begin(); it != inserts.end();) {
            if (sameKeyword(it->first, gbkName)) {
                sqlite3_finalize(it->second);
                it = inserts.erase(it);
            } else {
                ++it;
            }
        }
    }

    sqlite3_stmt* insertStatement(const std::string& gbkName) {
        using namespace store_detail;
        if (auto it = inserts.find(gbkName); it != inserts.end()) return it->second;
        std::string utf8Name;
        if (!tableNameToUtf8(gbkName, utf8Name)) return nullptr;
        static const std::string columns = insertColumnList();
        const std::string sql = "INSERT INTO " + quoteIdentifier(utf8Name) + " (" + columns +
                                ") VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)";
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()),
                               SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
            sqlite3_finalize(stmt);
            return nullptr;  // table missing: not cached, so a later CREATE helps
        }
        if (inserts.size() >= 256) {  // far more tables than tasks; start over
            for (auto& entry : inserts) sqlite3_finalize(entry.second);
            inserts.clear();
        }
        inserts.emplace(gbkName, stmt);
        return stmt;
    }
};


}  // namespace collector
