#pragma once
// The task database: one SQLite file (run directory + "/date/lingshishuj.mdb"),
// one table per search keyword, one connection for the whole program, safe to
// use from many threads (every statement runs whole under one lock).
//
// Texts cross this interface as GBK; the file stores them as UTF-8 so it reads
// correctly in any SQLite tool. Table names are quoted identifiers and values
// are bound parameters: no keyword or value can change what a statement does.

#include <memory>
#include <string>
#include <vector>

#include "common/contact_record.h"
#include "common/non_copyable.h"
#include "store/row_sink.h"

namespace collector {

// The column definitions every task table is created from (GBK), thirteen
// columns: 编号, 地址, 公司名称, 用户账号, 电话, 传真, 称呼, 移动电话, 职位,
// 联系人, 邮编, 部门, 网站.
const std::string& taskTableColumns();

// run directory + "/date/lingshishuj.mdb"
std::string databasePath(const std::string& runDirectory);

class TaskDatabase : NonCopyable {
public:
    TaskDatabase();
    ~TaskDatabase();

    // Start-up: creates the "date" folder when missing; when the file is
    // absent, creates it with the table "123"; then opens the connection.
    // A file on a network file system is only opened, read-only.
    // False when the file cannot be created or opened; error() says why, and
    // every later call fails quietly (rows are not stored).
    bool prepareTemporaryDatabase(const std::string& path);

    bool isOpen() const;
    std::string error() const;  // UTF-8, empty when none
    // The network file system or share the file lies on ("NFS", "SMB",
    // "network drive", ...); empty for a file of this machine. A file there
    // is opened read-only: every write fails, nothing is created (a missing
    // file reads as an empty one).
    std::string networkFileSystem() const;

    // Creates table `tableName` (GBK) in folder + fileName from `columnText`
    // (GBK, as taskTableColumns()). 0 on success or when the table exists
    // already; -1 when the database cannot be created or opened; -3 when the
    // table cannot be made (a name SQLite reserves, such as sqlite_x, or one
    // that is not GBK text).
    int createTaskTable(const std::string& folder, const std::string& fileName,
                        const std::string& tableName, const std::string& columnText);

    // The stored table names (GBK) in creation order, without names whose
    // first four bytes are "MSys" and without SQLite's own tables.
    std::vector<std::string> loadStoredTableNames();

    // Stores one record in table `keyword`; false when it was not stored.
    bool insertContactRow(const std::string& keyword, const ContactRecord& record);

    // The rows of table `keyword` in insertion order; empty when the table is
    // missing or the database is not open.
    std::vector<ContactRecord> reloadTaskRows(const std::string& keyword);
    // The same rows handed to `sink` as they are read (in queue order where
    // the task state knows the rows' places, rows of no member after them);
    // returns how many.
    std::size_t readTaskRows(const std::string& keyword, RowSink& sink);

    // The connection; defined inside the store (task_database_impl.h).
    struct Impl;

private:
    friend class TaskStateStore;  // runs its statements on this connection
    std::unique_ptr<Impl> impl_;
};

}  // namespace collector
