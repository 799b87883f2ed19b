/*
 * Builds the Chinese messages for a store that may not be written, and decides from the
 * ProgramState's open store whether a command may go ahead. refuseOnReadOnlyStore tests, in order,
 * a store opened read-only, a viewer login, and a worker login asked to discard rows. The first
 * test that matches shows its message and returns true. storeTakesWrites applies the first two
 * tests without a message, and explainReadOnlyStore shows the read-only text alone. None of them
 * refuses or says anything while the database is not usable.
 */
#include "read_only_store.h"

#include "message_box.h"
#include "program_state.h"

namespace collector {
namespace texts {
namespace {

// The file system as the user knows it.
QString fileSystemName(const QString& name) {
    // Only these two English names are translated; any other file system name is shown as given.
    if (name == QLatin1String("network drive")) return QStringLiteral("网络驱动器");
    if (name == QLatin1String("UNC path")) return QStringLiteral("网络共享路径");
    return name;
}

}  // namespace

QString readOnlyStoreText(const QString& path, const QString& fileSystem) {
    return QStringLiteral(
               "数据库文件 %1 在网络共享上（%2），只能只读打开：程序的数据库（SQLite 的 WAL 模式）要靠"
               "同一台电脑上的共享内存协调写入，几台电脑通过共享文件夹同时写一个文件，文件可能损坏。\r\n"
               "现在可以查看和导出已有的数据，但不能采集、继续采集、刷新、重新采集或删除任务。\r\n"
               "几台电脑一起采集，请用团队数据库：在“数据库设置…”（Ctrl+,）里选择团队数据库，"
               "再用“导入本地文件…”把这个文件里的数据搬过去。")
        .arg(path, fileSystemName(fileSystem));
}

QString readOnlyRefusedText(const QString& command, const QString& path,
                            const QString& fileSystem) {
    // The refusal is the command's prefix followed by the whole explanation, e.g. command 采集“灯具”
    // gives 不能采集“灯具”： and then the text above.
    return QStringLiteral("不能%1：").arg(command) + readOnlyStoreText(path, fileSystem);
}

QString collectKeywordCommand(const QString& keyword) {
    return QStringLiteral("采集“%1”").arg(keyword);
}

QString readOnlyTitleMark() { return QStringLiteral("（只读）"); }

QString viewerRefusedText(const QString& command, const QString& login) {
    // Both placeholders are filled in one arg call, so a command or login that itself contains %2
    // is not replaced a second time.
    return QStringLiteral("只读账号不能%1：你登录用的“%2”是团队数据库的只读账号，只能查看和导出数据。"
                          "要采集，请向团队的管理员要一个采集账号。")
        .arg(command, login);
}

QString adminNeededText(const QString& command, const QString& login) {
    return QStringLiteral("需要管理员账号才能%1：你登录用的“%2”是团队数据库的采集账号，可以采集、"
                          "继续采集和刷新，但不能删除或清空团队的关键字。请让团队的管理员来做。")
        .arg(command, login);
}

}  // namespace texts

namespace {

QString fromUtf8(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

}  // namespace

bool refuseOnReadOnlyStore(ProgramState& state, const QString& command, StoreUse use) {
    if (!state.databaseUsable()) return false;
    Store& store = state.store();
    if (store.readOnly()) {
        showInfo(texts::readOnlyRefusedText(command, fromUtf8(store.location()),
                                            fromUtf8(store.networkFileSystem())));
        return true;
    }
    const StoreAccess access = store.access();
    if (access == StoreAccess::Viewer) {
        showInfo(texts::viewerRefusedText(command, fromUtf8(store.login())));
        return true;
    }
    // A worker may write but not discard, so only StoreUse::Discard is refused for it; every other
    // access and use falls through to false.
    if (access == StoreAccess::Worker && use == StoreUse::Discard) {
        showInfo(texts::adminNeededText(command, fromUtf8(store.login())));
        return true;
    }
    return false;
}

bool storeTakesWrites(ProgramState& state) {
    return state.databaseUsable() && !state.store().readOnly() &&
           state.store().access() != StoreAccess::Viewer;
}

void explainReadOnlyStore(ProgramState& state) {
    if (!state.databaseUsable() || !state.store().readOnly()) return;
    showInfo(texts::readOnlyStoreText(fromUtf8(state.store().location()),
                                      fromUtf8(state.store().networkFileSystem())));
}

}  // namespace collector
