/*
 * Opens the file read-only and checks that it holds at least one of this program's tables. It then
 * copies the whole file with SQLite's backup API into a fresh file in the temporary folder and
 * opens that copy as a SqliteStore. The source connection is closed on every path, and the copy
 * belongs to the ImportSource. Its destructor closes the store before it deletes the copy together
 * with the files SQLite keeps beside it.
 */
#include "store/sqlite/import_source.h"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include "common/platform.h"
#include "common/process_identity.h"
#include "common/contact_record.h"
#include "store/keyword_identity.h"

namespace collector {
namespace {

// A table of this program's: the start table, the task state, or a keyword
// table (it has the login-ID column).
constexpr const char* kOwnTables =
    "SELECT count(*) FROM sqlite_master m WHERE m.type='table' AND ("
    " m.name=?1 OR substr(m.name,1,4)='MSys' OR"
    " EXISTS (SELECT 1 FROM pragma_table_info(m.name) c WHERE c.name=?2))";

// Closes the handle when the scope ends, so every early return in open() lets go of the source and
// of the copy. sqlite3_close on null does nothing.
struct Connection {
    sqlite3* db = nullptr;
    ~Connection() { sqlite3_close(db); }
};

// When opening failed before a handle existed, db is null and only the result code's generic text
// is left.
std::string message(sqlite3* db, int rc) {
    return db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
}

// A file name for the copy in the system's folder for temporary files.
std::string copyPathFor() {
    // The process ID, a steady-clock stamp and a counter together keep names apart, even for two
    // imports started in the same tick. If the temporary folder cannot be found, the current
    // folder is used.
    static std::atomic<unsigned> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    std::error_code ec;
    std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
    if (ec) folder = ".";
    const std::string name = "collector-import-" + std::to_string(ProcessIdentity::current().pid) +
                             "-" + std::to_string(stamp) + "-" + std::to_string(++counter) + ".mdb";
    return platform::fromPath(folder / name);
}

// Removes the write-ahead log, shared-memory and rollback-journal files that SQLite may leave next
// to the copy.
void removeCopy(const std::string& path) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        platform::removeFile(path + suffix);
}

}  // namespace

std::unique_ptr<ImportSource> ImportSource::open(const std::string& path, Problem& problem,
                                                 std::string& why) {
    // Set first, so that every failure below that is not turned into NotADatabase reports
    // Unreadable.
    problem = Problem::Unreadable;
    Connection source;
    int rc = sqlite3_open_v2(path.c_str(), &source.db, SQLITE_OPEN_READONLY, nullptr);
    if (rc == SQLITE_OK) {
        // A process writing the file is waited for, not taken for a failure.
        sqlite3_busy_timeout(source.db, 30000);
        sqlite3_stmt* count = nullptr;
        // A file that is not SQLite at all opens without error, and it fails here, at its first
        // read, with SQLITE_NOTADB.
        rc = sqlite3_prepare_v2(source.db, kOwnTables, -1, &count, nullptr);
        if (rc == SQLITE_OK) {
            sqlite3_bind_text(count, 1, kStartTableName.data(),
                              static_cast<int>(kStartTableName.size()), SQLITE_STATIC);
            sqlite3_bind_text(count, 2, kContactColumnNamesUtf8[kLoginId], -1, SQLITE_STATIC);
            rc = sqlite3_step(count);
            const bool own = rc == SQLITE_ROW && sqlite3_column_int64(count, 0) > 0;
            // A readable database with none of this program's tables is mapped to SQLITE_NOTADB,
            // so it takes the same path as a file that is no database.
            if (rc == SQLITE_ROW) rc = own ? SQLITE_OK : SQLITE_NOTADB;
        }
        sqlite3_finalize(count);
    }
    if (rc == SQLITE_NOTADB) {
        problem = Problem::NotADatabase;
        why = "it is no database file of this program";
        return nullptr;
    }
    if (rc != SQLITE_OK) {
        why = message(source.db, rc);
        return nullptr;
    }

    // From here on `out` owns the copy's name. Any later early return destroys it, which also
    // removes a partly written copy.
    std::unique_ptr<ImportSource> out(new ImportSource(copyPathFor()));
    {
        // Scoped, so the copy's own connection is closed before the SqliteStore opens the same
        // file.
        Connection copy;
        rc = sqlite3_open_v2(out->copyPath_.c_str(), &copy.db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        sqlite3_backup* backup =
            rc == SQLITE_OK ? sqlite3_backup_init(copy.db, "main", source.db, "main") : nullptr;
        if (!backup) {
            why = "cannot make a working copy: " + message(copy.db, rc);
            return nullptr;
        }
        // With -1, all pages are copied in one step; only SQLITE_DONE means the whole file was
        // read.
        rc = sqlite3_backup_step(backup, -1);
        sqlite3_backup_finish(backup);
        if (rc != SQLITE_DONE) {
            why = "cannot read it whole: " + std::string(sqlite3_errstr(rc));
            return nullptr;
        }
    }
    out->store_ = std::make_unique<SqliteStore>(out->copyPath_);
    if (!out->store_->ok()) {
        why = out->store_->error();
        return nullptr;
    }
    problem = Problem::None;
    why.clear();
    return out;
}

ImportSource::~ImportSource() {
    // The store's connection goes first, so the files are no longer held open when they are
    // removed.
    store_.reset();
    removeCopy(copyPath_);
}

}  // namespace collector
