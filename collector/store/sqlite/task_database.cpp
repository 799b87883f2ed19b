#include "store/sqlite/task_database.h"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "common/gbk_text.h"
#include "common/network_path.h"
#include "store/sqlite/task_database_impl.h"
#include "common/platform.h"
#include "store/text_codec.h"

namespace collector {
namespace fs = std::filesystem;

namespace store_detail {

// The twelve record fields in record order, as the table's column names.
std::string insertColumnList() {
    std::string list;
    for (const char* name : kContactColumnNamesUtf8) {
        if (!list.empty()) list += ',';
        list += '"';
        list += name;
        list += '"';
    }
    return list;
}

// A name as an SQL identifier: in double quotes, inner quotes doubled, so no
// keyword can end the name early or be read as SQL.
std::string quoteIdentifier(std::string_view utf8) {
    std::string out = "\"";
    for (char c : utf8) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

// A GBK table name as UTF-8; false when it is not GBK text or holds a zero
// byte (such a name could not be stored and listed back unchanged).
bool tableNameToUtf8(const std::string& gbkName, std::string& utf8) {
    if (gbkName.find('\0') != std::string::npos) return false;
    return store_text::gbkToUtf8(gbkName, utf8);
}

std::string trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(first, last - first + 1));
}

// Turns column definitions such as "编号 Memo, 地址 Memo" (UTF-8) into SQLite
// ones: names quoted, the long-text type Memo declared TEXT (a column
// declared Memo would get NUMERIC affinity and turn 012345 into 12345).
bool sqliteColumnDefinitions(const std::string& utf8Columns, std::string& out) {
    out.clear();
    std::size_t start = 0;
    while (start <= utf8Columns.size()) {
        std::size_t comma = utf8Columns.find(',', start);
        if (comma == std::string::npos) comma = utf8Columns.size();
        const std::string def = trim(std::string_view(utf8Columns).substr(start, comma - start));
        if (def.empty()) return false;
        std::string name = def;
        std::string type;
        const auto blank = def.find_last_of(" \t");
        if (blank != std::string::npos) {
            name = trim(std::string_view(def).substr(0, blank));
            type = def.substr(blank + 1);
        }
        for (char c : type)
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
        std::string lower = type;
        for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        if (lower == "memo" || lower == "text" || lower == "longtext") type = "TEXT";
        if (!out.empty()) out += ", ";
        out += quoteIdentifier(name);
        if (!type.empty()) out += " " + type;
        start = comma + 1;
    }
    return !out.empty();
}

std::string joinPath(const std::string& folder, const std::string& fileName) {
    if (folder.empty()) return fileName;
    const char last = folder.back();
    if (last == '/' || last == '\\') return folder + fileName;
    return folder + "/" + fileName;
}

bool createFolderFor(const std::string& path, std::string& why) {
    const fs::path parent = platform::toPath(path).parent_path();
    if (parent.empty()) return true;
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
        why = "cannot create the folder " + platform::fromPath(parent) + ": " + ec.message();
        return false;
    }
    return true;
}

bool samePath(const std::string& a, const std::string& b) {
    const fs::path pa = platform::toPath(a), pb = platform::toPath(b);
    if (pa.lexically_normal() == pb.lexically_normal()) return true;
    std::error_code ec;
    return fs::equivalent(pa, pb, ec) && !ec;
}

// Opens `path` read-write (creating it when `create`), tunes it for many small
// autocommit writes and checks that it is an SQLite database we can use.
sqlite3* openDatabase(const std::string& path, bool create, std::string& why) {
    sqlite3* db = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    if (create) flags |= SQLITE_OPEN_CREATE;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc == SQLITE_OK) {
        // Another process writing the file is waited for, not taken for a failure.
        sqlite3_busy_timeout(db, 30000);
        sqlite3_stmt* stmt = nullptr;
        // Reads the file header, so a file that is not a database fails here.
        rc = sqlite3_prepare_v2(db, "PRAGMA journal_mode=WAL", -1, &stmt, nullptr);
        if (rc == SQLITE_OK) {
            rc = sqlite3_step(stmt);
            if (rc == SQLITE_ROW) {
                const auto* mode = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
                rc = (mode && std::string_view(mode) == "wal") ? SQLITE_OK : SQLITE_CANTOPEN;
                if (rc != SQLITE_OK) why = "the file cannot be switched to WAL mode";
            }
        }
        sqlite3_finalize(stmt);
        if (rc == SQLITE_OK)
            rc = sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
        // Reads go through a memory map instead of a read() per page: a
        // reload of 100,000 rows reads every page of the keyword's table.
        if (rc == SQLITE_OK)
            sqlite3_exec(db, "PRAGMA mmap_size=1073741824", nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK)
            rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
        // SQLite quietly opens a file it may not write read-only.
        if (rc == SQLITE_OK && sqlite3_db_readonly(db, "main") != 0) {
            rc = SQLITE_READONLY;
            why = "the file is read-only";
        }
    }
    if (rc != SQLITE_OK) {
        if (why.empty()) why = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        return nullptr;
    }
    return db;
}

// Opens `path` for reading only (a file on a network share): nothing is
// created, changed or switched to WAL mode; SQLite refuses every write. A
// file that does not exist reads as an empty database (in memory), so the
// program shows that nothing is stored there instead of failing to start.
sqlite3* openReadOnlyDatabase(const std::string& path, std::string& why) {
    std::error_code ec;
    const bool exists = fs::exists(platform::toPath(path), ec);
    sqlite3* db = nullptr;
    int rc = exists ? sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                                      nullptr)
                    : sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                                      nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(db, 30000);
        rc = sqlite3_exec(db, "PRAGMA query_only=1", nullptr, nullptr, nullptr);
        // Reads the file header, so a file that is not a database fails here.
        if (rc == SQLITE_OK)
            rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    }
    if (rc != SQLITE_OK) {
        why = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        return nullptr;
    }
    return db;
}

// Reads column `i` as GBK: text is converted from UTF-8, raw bytes (stored
// for values that were not GBK text) come back as they went in.
void readField(sqlite3_stmt* stmt, int i, std::string& out) {
    const int type = sqlite3_column_type(stmt, i);
    if (type == SQLITE_NULL) {
        out.clear();
        return;
    }
    const void* data = type == SQLITE_BLOB ? sqlite3_column_blob(stmt, i)
                                           : static_cast<const void*>(sqlite3_column_text(stmt, i));
    const std::string_view bytes(static_cast<const char*>(data),
                                 static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
    if (type == SQLITE_BLOB)
        out.assign(bytes);
    else
        store_text::utf8ToGbk(bytes, out);
}

bool readRowOrder(sqlite3* db, const std::string& utf8Table, const std::string& memberKey,
                  RowOrder& out) {
    out.rowids.clear();
    out.order.clear();
    // Two plain reads, each along an index, instead of one join: the join had
    // no index from a row to its member and looked through every member of
    // the keyword for each row.
    const std::string rowidSql = "SELECT rowid FROM " + quoteIdentifier(utf8Table) + " ORDER BY rowid";
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, rowidSql.c_str(), static_cast<int>(rowidSql.size()), &stmt, nullptr) !=
        SQLITE_OK) {
        sqlite3_finalize(stmt);
        return false;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) out.rowids.push_back(sqlite3_column_int64(stmt, 0));
    sqlite3_finalize(stmt);
    stmt = nullptr;

    std::vector<char> named(out.rowids.size(), 0);
    out.order.reserve(out.rowids.size());
    // A file without task state has no MSysMembers: table order.
    if (sqlite3_prepare_v2(db,
                           "SELECT row FROM MSysMembers WHERE keyword=?1 AND row IS NOT NULL "
                           "ORDER BY position",
                           -1, &stmt, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(stmt, 1, memberKey.data(), static_cast<int>(memberKey.size()), SQLITE_STATIC);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            const sqlite3_int64 row = sqlite3_column_int64(stmt, 0);
            const auto it = std::lower_bound(out.rowids.begin(), out.rowids.end(), row);
            if (it == out.rowids.end() || *it != row) continue;  // its row is gone
            const auto index = static_cast<std::size_t>(it - out.rowids.begin());
            named[index] = 1;
            out.order.push_back(index);
        }
    }
    sqlite3_finalize(stmt);
    for (std::size_t i = 0; i < named.size(); ++i)
        if (!named[i]) out.order.push_back(i);
    return true;
}

BoundRecord::BoundRecord(const ContactRecord& record) {
    for (std::size_t k = 0; k < kContactFieldCount; ++k) {
        asText[k] = store_text::gbkToUtf8(record[k], values[k]);
        if (!asText[k]) values[k] = record[k];  // not GBK text: keep the bytes
    }
}

void BoundRecord::bind(sqlite3_stmt* stmt, int first) const {
    for (std::size_t k = 0; k < kContactFieldCount; ++k) {
        const int index = first + static_cast<int>(k);
        const int size = static_cast<int>(values[k].size());
        if (asText[k])
            sqlite3_bind_text(stmt, index, values[k].data(), size, SQLITE_STATIC);
        else
            sqlite3_bind_blob(stmt, index, values[k].data(), size, SQLITE_STATIC);
    }
}

const std::string& taskTableDefinitions() {
    static const std::string definitions = [] {
        std::string utf8Columns, out;
        store_text::gbkToUtf8(taskTableColumns(), utf8Columns);
        sqliteColumnDefinitions(utf8Columns, out);
        return out;
    }();
    return definitions;
}

}  // namespace store_detail

using namespace store_detail;

const std::string& taskTableColumns() {
    static const std::string columns = gbk::fromUtf8(
        "编号 Memo, 地址 Memo,公司名称 Memo,用户账号 Memo,电话 Memo,传真 Memo,称呼 Memo,"
        "移动电话 Memo,职位 Memo,联系人 Memo,邮编 Memo,部门 Memo,网站 Memo");
    return columns;
}

std::string databasePath(const std::string& runDirectory) {
    // In the system's own form, as the path is shown to the user.
#ifdef _WIN32
    return runDirectory + "\\date\\lingshishuj.mdb";
#else
    return runDirectory + "/date/lingshishuj.mdb";
#endif
}

TaskDatabase::TaskDatabase() : impl_(std::make_unique<Impl>()) {}

TaskDatabase::~TaskDatabase() = default;

bool TaskDatabase::prepareTemporaryDatabase(const std::string& path) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->close();
        impl_->path = path;
        impl_->error.clear();
    }
    std::string why;
    // On a network file system the file is only read (network_path.h).
    if (auto network = platform::networkFileSystem(path)) {
        std::lock_guard lock(impl_->mutex);
        impl_->db = openReadOnlyDatabase(path, why);
        if (!impl_->db) {
            impl_->error = "the database file " + path + " cannot be opened: " + why;
            return false;
        }
        impl_->network = *network;
        return true;
    }
    bool ok = createFolderFor(path, why);
    if (ok) {
        std::error_code ec;
        if (!fs::exists(platform::toPath(path), ec)) {
            const fs::path p = platform::toPath(path);
            createTaskTable(platform::fromPath(p.parent_path()), platform::fromPath(p.filename()), "123",
                            taskTableColumns());
        }
    }
    std::lock_guard lock(impl_->mutex);
    if (ok) impl_->db = openDatabase(path, false, why);
    if (!impl_->db) {
        impl_->error = "the database file " + path + " cannot be created or opened: " + why;
        return false;
    }
    return true;
}

bool TaskDatabase::isOpen() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->db != nullptr;
}

std::string TaskDatabase::error() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->error;
}

std::string TaskDatabase::networkFileSystem() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->network;
}

int TaskDatabase::createTaskTable(const std::string& folder, const std::string& fileName,
                                  const std::string& tableName, const std::string& columnText) {
    std::string utf8Name;
    std::string definitions;
    if (!tableNameToUtf8(tableName, utf8Name)) return -3;
    std::string utf8Columns;
    if (!store_text::gbkToUtf8(columnText, utf8Columns) ||
        !sqliteColumnDefinitions(utf8Columns, definitions))
        return -3;
    const std::string path = joinPath(folder, fileName);

    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->db && samePath(path, impl_->path))
            return Impl::createTable(impl_->db, utf8Name, definitions);
    }

    // Another file (or the program's file before its connection is open):
    // a connection of its own for this one statement.
    std::string why;
    if (!createFolderFor(path, why)) return -1;
    sqlite3* conn = openDatabase(path, true, why);
    if (!conn) return -1;
    const int result = Impl::createTable(conn, utf8Name, definitions);
    sqlite3_close_v2(conn);
    return result;
}

std::vector<std::string> TaskDatabase::loadStoredTableNames() {
    std::vector<std::string> names;
    std::lock_guard lock(impl_->mutex);
    if (!impl_->db) return names;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(impl_->db,
                           "SELECT name FROM sqlite_master WHERE type='table' ORDER BY rowid", -1,
                           &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return names;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::string name;
        readField(stmt, 0, name);
        if (name.rfind("sqlite_", 0) == 0) continue;  // SQLite's own tables
        if (name.size() >= 4 && name.compare(0, 4, "MSys") == 0) continue;
        names.push_back(std::move(name));
    }
    sqlite3_finalize(stmt);
    return names;
}

bool TaskDatabase::insertContactRow(const std::string& keyword, const ContactRecord& record) {
    // Convert before taking the lock, so threads only queue for the write.
    const BoundRecord values(record);

    std::lock_guard lock(impl_->mutex);
    if (!impl_->db) return false;
    sqlite3_stmt* stmt = impl_->insertStatement(keyword);
    if (!stmt) return false;
    values.bind(stmt, 1);
    const int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return rc == SQLITE_DONE;
}

namespace {

// Hands the rows of table `utf8Name` to `sink` in RowOrder's order, each read
// into one reused record (no allocation per field once it has grown), and
// sets `count` to their number. False
// when the table changed between the reading of the order and of the rows
// (read again); a table that cannot be read gives no rows.
bool readRowsInOrder(sqlite3* db, const std::string& utf8Name, const std::string& memberKey,
                     RowSink& sink, std::size_t& count) {
    count = 0;
    RowOrder order;
    if (!readRowOrder(db, utf8Name, memberKey, order)) {  // no such table: no rows
        sink.begin(0);
        return true;
    }
    // Where each row goes; a row two members name goes to a second place too.
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::vector<std::size_t> place(order.rowids.size(), kNone);
    std::vector<std::pair<std::size_t, std::size_t>> more;  // rowid index, place
    for (std::size_t k = 0; k < order.order.size(); ++k) {
        std::size_t& p = place[order.order[k]];
        if (p == kNone)
            p = k;
        else
            more.emplace_back(order.order[k], k);
    }
    std::sort(more.begin(), more.end());
    static const std::string columns = insertColumnList();
    const std::string sql =
        "SELECT rowid, " + columns + " FROM " + quoteIdentifier(utf8Name) + " ORDER BY rowid";
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        sink.begin(0);
        return true;
    }
    sink.begin(order.order.size());
    ContactRecord record;
    std::size_t i = 0;
    auto next = more.begin();
    bool same = true;
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        if (i >= place.size() || sqlite3_column_int64(stmt, 0) != order.rowids[i]) {
            same = false;
            break;
        }
        for (std::size_t k = 0; k < kContactFieldCount; ++k)
            readField(stmt, static_cast<int>(k) + 1, record[k]);
        for (; next != more.end() && next->first == i; ++next) {
            ContactRecord copy = record;
            sink.row(next->second, copy);
        }
        sink.row(place[i++], record);
    }
    sqlite3_finalize(stmt);
    const bool changed = !same || (rc == SQLITE_DONE && i != place.size());
    if (changed || rc != SQLITE_DONE) {
        sink.begin(0);  // a read that failed (busy, I/O) is not tried again
        return !changed;
    }
    count = order.order.size();
    return true;
}

}  // namespace

std::vector<ContactRecord> TaskDatabase::reloadTaskRows(const std::string& keyword) {
    RowCollector rows;
    readTaskRows(keyword, rows);
    return std::move(rows.rows);
}

std::size_t TaskDatabase::readTaskRows(const std::string& keyword, RowSink& sink) {
    std::string utf8Name;
    std::lock_guard lock(impl_->mutex);
    sqlite3* db = impl_->db;
    if (!tableNameToUtf8(keyword, utf8Name) || !db) {
        sink.begin(0);
        return 0;
    }
    // The order and the rows as of one moment, whatever other processes write.
    const ReadSnapshot snapshot(db);
    // The task state keeps the members under the table's stored name.
    std::string memberKey;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT name FROM sqlite_master WHERE type='table' AND name=?1 COLLATE "
                           "NOCASE ORDER BY name=?1 DESC LIMIT 1",
                           -1, &stmt, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(stmt, 1, utf8Name.data(), static_cast<int>(utf8Name.size()), SQLITE_STATIC);
        if (sqlite3_step(stmt) == SQLITE_ROW)
            memberKey.assign(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                             static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
    }
    sqlite3_finalize(stmt);
    // Inside the snapshot the table cannot change between the reads; should
    // it all the same (no snapshot could be taken), it is read again.
    std::size_t count = 0;
    for (int attempt = 0; attempt < 3; ++attempt)
        if (readRowsInOrder(db, utf8Name, memberKey, sink, count)) return count;
    sink.begin(0);
    return 0;
}

}  // namespace collector
