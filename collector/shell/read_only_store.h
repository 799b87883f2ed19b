#pragma once
// The window on a store that is only read: a database file on a network
// file system or share (Store::networkFileSystem()). It is said once when
// the store is opened; the stored keywords can be shown and exported, and
// every command that would write (a new search, joining another program's
// collection, 继续采集, 刷新, 重新采集, 删除任务) is refused with the reason
// and the way to the team's store.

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
}  // namespace texts

// True when the open store is only read: then `command` is refused with a
// message (nothing else is done).
bool refuseOnReadOnlyStore(ProgramState& state, const QString& command);

// Says once that the open store is only read, when it is.
void explainReadOnlyStore(ProgramState& state);

}  // namespace collector
