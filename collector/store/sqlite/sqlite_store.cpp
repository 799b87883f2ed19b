#include "store/sqlite/sqlite_store.h"

#include <sqlite3.h>

#include <thread>

namespace collector {

namespace {

// Watches the file through a connection of its own: SQLite's data version
// changes when any other connection (another process, or this process's
// store) commits a write. Asking it costs no read of a table.
class FileChangeWaiter final : public ChangeWaiter {
public:
    explicit FileChangeWaiter(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                            nullptr) != SQLITE_OK) {
            sqlite3_close(db_);
            db_ = nullptr;
            return;
        }
        sqlite3_busy_timeout(db_, 200);
        if (sqlite3_prepare_v2(db_, "PRAGMA data_version", -1, &version_, nullptr) != SQLITE_OK)
            version_ = nullptr;
        last_ = current();
    }
    bool ok() const { return version_ != nullptr; }
    ~FileChangeWaiter() override {
        sqlite3_finalize(version_);
        sqlite3_close(db_);
    }

    bool wait(std::chrono::milliseconds timeout) override {
        constexpr auto kPoll = std::chrono::milliseconds(20);
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const long long now = current();
            if (now < 0 || now != last_) {
                last_ = now;
                return true;  // changed, or cannot tell: the caller reads
            }
            const auto left = end - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) return false;
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kPoll, left));
        }
    }

private:
    long long current() {
        if (!version_) return -1;
        long long v = -1;
        if (sqlite3_step(version_) == SQLITE_ROW) v = sqlite3_column_int64(version_, 0);
        sqlite3_reset(version_);
        return v;
    }

    sqlite3* db_ = nullptr;
    sqlite3_stmt* version_ = nullptr;
    long long last_ = -1;
};

}  // namespace

SqliteStore::SqliteStore(const std::string& path, ProcessIdentity self)
    : path_(path), state_(database_, std::move(self)) {
    database_.prepareTemporaryDatabase(path);
}

std::unique_ptr<ChangeWaiter> SqliteStore::changeWaiter() {
    auto waiter = std::make_unique<FileChangeWaiter>(path_);
    if (!waiter->ok()) return nullptr;  // it could only say "changed" at every call
    return waiter;
}

SqliteLeadStore& SqliteStore::leadState() {
    if (!leads_) leads_ = std::make_unique<SqliteLeadStore>(path_, readOnly());
    return *leads_;
}

}  // namespace collector
