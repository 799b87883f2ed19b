#pragma once
// The window on a store that is only read: a database file on a network
// file system or share (Store::networkFileSystem()). It is said once when
// the store is opened; the stored keywords can be shown and exported, and
// every command that would write (a new search, joining another program's
// collection, 继续采集, 刷新, 重新采集, 删除任务) is refused with the reason
// and the way to the team's store.
//
// The same place refuses what the login of a team's store may not do
// (Store::access(); the server refuses it too): a viewer login only reads
// (every write refused with 只读账号…), a worker login collects but does not
// delete or empty the team's keywords (删除任务 and 重新采集 refused with
// 需要管理员账号…).

#include <QString>

namespace collector {

class ProgramState;

namespace texts {
// Why the file at `path` on `fileSystem` is only read, and what to do.
QString readOnlyStoreText(const QString& path, const QString& fileSystem);
// `command` (e.g. 采集“灯具”) refused on such a file.
QString readOnlyRefusedText(const QString& command, const QString& path,
                            const QString& fileSystem);
// 采集“keyword”: a new search, as refusedText names it.
QString collectKeywordCommand(const QString& keyword);
// Appended to the store in the main window's title.
QString readOnlyTitleMark();  // （只读）
// `command` refused for a viewer login / a worker login named `login`.
QString viewerRefusedText(const QString& command, const QString& login);
QString adminNeededText(const QString& command, const QString& login);
}  // namespace texts

// What a command does to the store: writes rows and task states (collecting,
// joining, resuming, refreshing, importing), or also throws collected rows
// away (deleting or emptying a keyword: 删除任务, 重新采集).
enum class StoreUse { Write, Discard };

// True when the open store is only read, or its login may not do `use`:
// then `command` is refused with a message (nothing else is done).
bool refuseOnReadOnlyStore(ProgramState& state, const QString& command,
                           StoreUse use = StoreUse::Write);

// Whether this window writes into the open store at all: not a file only
// read, not a viewer's login.
bool storeTakesWrites(ProgramState& state);

// Says once that the open store is only read, when it is.
void explainReadOnlyStore(ProgramState& state);

}  // namespace collector
