#pragma once
// Helpers shared by the store tests: GBK literals, records, a raw SQLite
// reader that looks at the file independently of TaskDatabase, and running a
// check in a child process.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/contact_record.h"

struct sqlite3;

namespace collector::testing {

// GBK bytes of a UTF-8 literal.
std::string gbkText(const char* utf8);

// A record whose field k reads prefix + "-" + k.
ContactRecord numberedRecord(const std::string& prefix);

// Reads (or, when `writable`, changes) the database file through a connection
// of its own, independent of TaskDatabase.
class RawDatabase {
public:
    explicit RawDatabase(const std::string& path, bool writable = false);
    ~RawDatabase();
    RawDatabase(const RawDatabase&) = delete;
    RawDatabase& operator=(const RawDatabase&) = delete;

    bool ok() const { return db_ != nullptr; }
    using Row = std::vector<std::optional<std::string>>;  // nullopt = NULL
    std::vector<Row> query(const std::string& sql);
    bool execute(const std::string& sql);
    std::string lastError() const { return error_; }

private:
    sqlite3* db_ = nullptr;
    std::string error_;
};

// Runs `check` in a child process (as the unprivileged user "nobody" when
// `dropPrivileges` and this process runs as root) and returns the text it
// returned; a crash of the child comes back as a description of the crash.
std::string runInChild(const std::function<std::string()>& check, bool dropPrivileges);

}  // namespace collector::testing
