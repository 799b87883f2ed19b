#pragma once
// A database file to import from, read without writing to it. The file is
// opened read-only and SQLite's backup API copies a consistent picture of it
// (its write-ahead log included, so a process collecting into it meanwhile is
// seen as it is) into a temporary file; that copy is opened as a store and
// removed afterwards. An older build's file is thus read without being
// upgraded, and a file of another program gets no tables.

#include <memory>
#include <string>

#include "common/non_copyable.h"
#include "store/sqlite/sqlite_store.h"

namespace collector {

class ImportSource : NonCopyable {
public:
    enum class Problem {
        None,
        NotADatabase,  // not an SQLite database, or one without this program's tables
        Unreadable,    // it could not be read or copied (why says how)
    };

    // The source at `path`, or null with `problem` and `why` (UTF-8, one line).
    static std::unique_ptr<ImportSource> open(const std::string& path, Problem& problem,
                                              std::string& why);
    ~ImportSource();

    SqliteStore& store() { return *store_; }

private:
    explicit ImportSource(std::string copyPath) : copyPath_(std::move(copyPath)) {}

    std::string copyPath_;
    std::unique_ptr<SqliteStore> store_;
};

}  // namespace collector
