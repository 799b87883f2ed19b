/*
 * These are the shared helpers of the store tests. gbkText and numberedRecord build test values:
 * GBK bytes from a UTF-8 literal, and records whose fields carry their own index. RawDatabase owns
 * one SQLite connection, opened in its constructor and closed in its destructor, and remembers the
 * last error message for lastError. runInChild forks, runs the check in the child, and passes the
 * child's string back through a pipe, which the parent reads until end of file before it waits for
 * the child.
 */
#include "store_test_support.h"

#include <sqlite3.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstring>

#include "common/gbk_text.h"

namespace collector::testing {

std::string gbkText(const char* utf8) { return gbk::fromUtf8(utf8); }

ContactRecord numberedRecord(const std::string& prefix) {
    ContactRecord r;
    // Each field k reads prefix-k; numberedRecord("a") gives "a-0", "a-1" and so on up to the last
    // field.
    for (std::size_t k = 0; k < kContactFieldCount; ++k) r[k] = prefix + "-" + std::to_string(k);
    return r;
}

RawDatabase::RawDatabase(const std::string& path, bool writable) {
    // Without SQLITE_OPEN_CREATE, a missing file fails to open, so callers that need a new
    // database create the file first.
    const int flags = writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        // On failure SQLite may still hand back a handle that carries the message. It is closed
        // and nulled so that ok() reports false.
        error_ = db_ ? sqlite3_errmsg(db_) : "cannot open";
        sqlite3_close(db_);
        db_ = nullptr;
    }
}

RawDatabase::~RawDatabase() { sqlite3_close(db_); }

bool RawDatabase::execute(const std::string& sql) {
    if (!db_) return false;
    // sqlite3_exec runs every semicolon-separated statement in turn, which lets one call create
    // several tables.
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    error_ = sqlite3_errmsg(db_);
    return false;
}

std::vector<RawDatabase::Row> RawDatabase::query(const std::string& sql) {
    std::vector<Row> rows;
    if (!db_) return rows;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        error_ = sqlite3_errmsg(db_);
        return rows;
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        Row row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            if (sqlite3_column_type(stmt, i) == SQLITE_NULL) {
                row.emplace_back();
            } else {
                // Values are read as bytes with their exact length, so GBK text and embedded zero
                // bytes come back unchanged. A zero-length value may give a null pointer, and it
                // becomes "".
                const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
                row.emplace_back(std::string(p ? p : "", sqlite3_column_bytes(stmt, i)));
            }
        }
        rows.push_back(std::move(row));
    }
    // If stepping stopped on an error rather than finishing, the message is kept and the rows read
    // so far are still returned.
    if (rc != SQLITE_DONE) error_ = sqlite3_errmsg(db_);
    sqlite3_finalize(stmt);
    return rows;
}

#ifndef _WIN32  // fork: its users are POSIX-only tests
std::string runInChild(const std::function<std::string()>& check, bool dropPrivileges) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    const pid_t pid = fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        close(fds[0]);
        std::string result;
        // Privileges are dropped only when running as root, and the group is changed before the
        // user because a process that is no longer root cannot change its group.
        if (dropPrivileges && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            result = "cannot become the user nobody";
        else
            result = check();
        // write may send only part of the string, so the loop continues from where the last write
        // stopped.
        std::size_t done = 0;
        while (done < result.size()) {
            const ssize_t n = write(fds[1], result.data() + done, result.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        // _exit ends the child without running the exit handlers and destructors it shares with
        // the parent.
        _exit(0);
    }
    // The parent closes its write end so that the read loop sees end of file once the child has
    // exited.
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal wrote nothing more, so the signal number is appended to whatever
    // text did arrive.
    if (WIFSIGNALED(status))
        return out + " [child died of signal " + std::to_string(WTERMSIG(status)) + "]";
    return out;
}
#endif

}  // namespace collector::testing
