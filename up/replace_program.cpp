/*
 * Decides whether a downloaded program replaces the old one in the run folder, and carries the
 * replacement out. replaceProgram() checks, in order: the names, the download's outcome and size,
 * the signed manifest fetched from the address + ".sig", the version and the file's size and hash.
 * Only then does it move the old program aside, rename the download into place, record the
 * installed version and start the new program. Each failure after the old program moves undoes the
 * moves. Every refusal goes through refuseUpdate(), which deletes the download, records the
 * refused version and may start the old program. A stop request ends it as Cancelled, with nothing
 * recorded.
 */
#include "up/replace_program.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "common/gbk_text.h"
#include "common/http_get.h"
#include "common/platform.h"
#include "common/program_start.h"
#include "common/version.h"
#include "update/update_manifest.h"

namespace collector::up {
namespace {

namespace fs = std::filesystem;

// Time each start through startProgramWaitReady has to report ready, for the new program and for
// the old one alike.
constexpr auto kStartWait = std::chrono::milliseconds(1000);

// Appended to every refusal message except the one for OldNotDeletable.
const char* kept() { return "本次更新已取消，原程序保持不变。"; }

// newPath is filled only for Replaced; oldProgramStarted is set later by refuseUpdate().
ReplaceResult result(ReplaceOutcome o, std::string newPath = {}) {
    return ReplaceResult{o, std::move(newPath), outcomeMessage(o), false};
}

// Errors are ignored, and an empty path is skipped.
void removeQuietly(const std::string& path) {
    std::error_code ec;
    if (!path.empty()) fs::remove(platform::toPath(path), ec);
}

// The folder of a run folder value ("/a/b/" -> "/a/b").
std::string folderOf(const std::string& runFolder) {
    // Trailing separators go, but a lone "/" stays because size must exceed 1.
    std::string f = runFolder;
    while (f.size() > 1 && (f.back() == '/' || f.back() == '\\')) f.pop_back();
    return f;
}

}  // namespace

// Texts are written in UTF-8 and returned in GBK. Replaced and Cancelled have none, which matches
// isRefusal().
std::string outcomeMessage(ReplaceOutcome o) {
    const auto g = [](const std::string& utf8) { return gbk::fromUtf8(utf8); };
    switch (o) {
        case ReplaceOutcome::Replaced:
        case ReplaceOutcome::Cancelled:
            return {};
        case ReplaceOutcome::Incomplete:
            return g(std::string("更新文件没有下载完整，") + kept());
        case ReplaceOutcome::TooLarge:
            return g(std::string("更新文件超过允许的大小，") + kept());
        case ReplaceOutcome::TooSlow:
            return g(std::string("更新文件下载太慢，服务器迟迟没有传完，") + kept());
        case ReplaceOutcome::NoKey:
            return g(std::string("本程序没有配置更新签名公钥，无法确认更新文件的来源，") + kept());
        case ReplaceOutcome::NoSignature:
            return g(std::string("没有取得更新文件的签名，无法确认更新文件的来源，") + kept());
        case ReplaceOutcome::BadSignature:
            return g(std::string("更新文件的签名不正确，文件可能已被篡改，") + kept());
        case ReplaceOutcome::WrongVersion:
            return g(std::string("更新文件的签名属于另一个版本，与公布的版本号不符，") + kept());
        case ReplaceOutcome::NotNewer:
            return g(std::string("公布的版本不比本程序的版本新，不能退回旧版本，") + kept());
        case ReplaceOutcome::BadFile:
            return g(std::string("更新文件的大小或校验值与签名不符，文件可能已被篡改，") + kept());
        case ReplaceOutcome::UnsafeName:
            return g(std::string("更新信息中的版本号或程序名称不能用作文件名，") + kept());
        case ReplaceOutcome::WrongFolder:
            return g(std::string("更新信息中的程序目录不是更新程序所在的目录，") + kept());
        case ReplaceOutcome::AlreadyInstalled:
            return g(std::string("公布的版本已经安装过，但安装后的程序报告的是另一个版本号"
                                 "（发布的程序版本号有误），不再重复安装，") +
                     kept());
        case ReplaceOutcome::CannotPlace:
            return g(std::string("无法保存更新文件，") + kept());
        case ReplaceOutcome::NotStartable:
            return g(std::string("新版本程序无法启动，已恢复原程序，") + kept());
        case ReplaceOutcome::OldNotDeletable:
            return g("真坑爹呀，怎么删除不了，草犸呢神兽出门了！");
    }
    // Reached only for a value outside the listed cases.
    return {};
}

std::string messageCaption() { return gbk::fromUtf8("霁隼采集器友情提示"); }

bool isRefusal(ReplaceOutcome o) {
    return o != ReplaceOutcome::Replaced && o != ReplaceOutcome::Cancelled;
}

std::string oldProgramPath(const handoff::HandOffValues& v) {
    return handoff::fromHandOffPath(v.runFolder + v.programName);
}

std::string newProgramPath(const handoff::HandOffValues& v) {
    // runFolder ends in a separator, so a plain join gives a name in that folder.
    return handoff::fromHandOffPath(v.runFolder + handoff::newExecutableName(v.version));
}

std::string temporaryDownloadPath(const handoff::HandOffValues& v) {
    return newProgramPath(v) + ".download";
}

std::string setAsidePath(const handoff::HandOffValues& v) { return oldProgramPath(v) + ".old"; }

std::string signatureAddress(const std::string& updateAddress) { return updateAddress + ".sig"; }

// True when a version is recorded and the announced one is not newer: recorded "2.1" and announced
// "2.1" gives true.
bool wasInstalledBefore(const std::string& handOffPath, const std::string& version) {
    const std::string installed = handoff::readInstalledVersion(handOffPath);
    return !installed.empty() && !isNewerVersion(version, installed);
}

bool namesAreSafe(const handoff::HandOffValues& v) {
    // The final names are checked again: what reaches a file operation is a
    // plain name in the run folder, whatever the rules above it let through.
    return handoff::isSafeVersion(v.version) && handoff::isPlainFileName(v.programName) &&
           handoff::isPlainFileName(handoff::newExecutableName(v.version)) &&
           handoff::isPlainFileName(v.programName + ".old");
}

// The folders are compared by filesystem identity, so two spellings of one folder match. Any error
// gives false.
bool isUpdatersParentFolder(const std::string& runFolder, const std::string& updaterRunDirectory) {
    if (runFolder.empty() || runFolder.back() != handoff::pathSeparator()) return false;
    std::error_code ec;
    const fs::path parent = platform::toPath(updaterRunDirectory).parent_path();
    const fs::path folder = platform::toPath(handoff::fromHandOffPath(folderOf(runFolder)));
    return fs::equivalent(folder, parent, ec) && !ec;
}

ReplaceResult refuseUpdate(const ReplaceRequest& r, ReplaceOutcome why, bool startOld) {
    removeQuietly(r.downloadedFile);
    // Remembered before the old program starts: it must find the refusal.
    if (!r.values.version.empty())
        handoff::writeRefusedVersion(r.handOffPath, r.values.version);
    ReplaceResult res = result(why);
    if (startOld) {
        const std::string old = oldProgramPath(r.values);
        std::error_code ec;
        if (fs::is_regular_file(platform::toPath(old), ec))
            res.oldProgramStarted = platform::startProgramWaitReady(old, kStartWait);
    }
    return res;
}

ReplaceResult replaceProgram(const ReplaceRequest& r, std::stop_token stop) {
    const handoff::HandOffValues& v = r.values;
    // With unsafe names, the old program is started only if its own name is plain.
    if (!namesAreSafe(v))
        return refuseUpdate(r, ReplaceOutcome::UnsafeName, handoff::isPlainFileName(v.programName));

    // The download itself.
    switch (r.failure) {
        case TaskFailure::TooLarge: return refuseUpdate(r, ReplaceOutcome::TooLarge);
        case TaskFailure::TooSlow: return refuseUpdate(r, ReplaceOutcome::TooSlow);
        default: break;
    }
    std::error_code ec;
    const auto onDisk = fs::file_size(platform::toPath(r.downloadedFile), ec);
    // Every count must equal the announced size. A negative announced size is refused.
    if (!r.downloadComplete || ec || r.announcedSize < 0 ||
        static_cast<std::int64_t>(onDisk) != r.announcedSize ||
        r.bytesReceived != r.announcedSize)
        return refuseUpdate(r, ReplaceOutcome::Incomplete);

    // The signed manifest.
    if (r.publicKey.empty()) return refuseUpdate(r, ReplaceOutcome::NoKey);
    // Cancellation is checked before the response, so a stopped fetch counts as Cancelled, not
    // NoSignature. Cancelled records no refusal and starts nothing.
    const HttpResponse sig = httpFetch(signatureAddress(r.sourceAddress), stop);
    if (stop.stop_requested()) {
        removeQuietly(r.downloadedFile);
        return result(ReplaceOutcome::Cancelled);
    }
    if (!sig.ok || sig.status != 200) return refuseUpdate(r, ReplaceOutcome::NoSignature);
    manifest::Manifest m;
    switch (manifest::verifyManifest(sig.body, r.publicKey, m)) {
        case manifest::Check::Valid: break;
        case manifest::Check::NoKey:
        case manifest::Check::BadKey: return refuseUpdate(r, ReplaceOutcome::NoKey);
        case manifest::Check::Malformed: return refuseUpdate(r, ReplaceOutcome::NoSignature);
        case manifest::Check::BadSignature: return refuseUpdate(r, ReplaceOutcome::BadSignature);
    }
    // A signed build of one version is never installed as another, and
    // never over a newer (or the same) one.
    if (m.version != v.version) return refuseUpdate(r, ReplaceOutcome::WrongVersion);
    if (!isNewerVersion(m.version, r.ownVersion)) return refuseUpdate(r, ReplaceOutcome::NotNewer);
    // A hash carried in from the download is used as given. Only without one is the file hashed
    // again, and that may update size.
    std::int64_t size = static_cast<std::int64_t>(onDisk);
    std::string hash = r.sha256;
    const bool hashed = !hash.empty() ||
                        manifest::hashFile(r.downloadedFile, size, hash,
                                           [&] { return !stop.stop_requested(); });
    if (stop.stop_requested()) {
        removeQuietly(r.downloadedFile);
        return result(ReplaceOutcome::Cancelled);
    }
    if (!hashed) return refuseUpdate(r, ReplaceOutcome::Incomplete);
    if (size != m.size || hash != m.sha256) return refuseUpdate(r, ReplaceOutcome::BadFile);

    // From here on every step is carried to its end, or undone.
    if (r.mayCommit && !r.mayCommit()) {
        // An unset mayCommit counts as consent. A refusal from it is a cancellation, not a refused
        // version.
        removeQuietly(r.downloadedFile);
        return result(ReplaceOutcome::Cancelled);
    }
    const std::string folder = handoff::fromHandOffPath(folderOf(v.runFolder));
    const std::string oldPath = oldProgramPath(v);
    const std::string newPath = newProgramPath(v);
    const std::string aside = setAsidePath(v);
    // The bytes reach disk before any rename, so the renamed file is complete.
    if (!platform::syncFile(r.downloadedFile)) return refuseUpdate(r, ReplaceOutcome::CannotPlace);

    // The old executable moves aside (a rename, so it can be put back); a
    // missing one does not stop a verified update.
    const auto oldStatus = fs::symlink_status(platform::toPath(oldPath), ec);
    // symlink_status does not follow links, so a link at the old path is refused, not replaced.
    const bool oldThere = fs::exists(oldStatus);
    // Only a file is the old program; anything else there cannot be replaced.
    if (oldThere && !fs::is_regular_file(oldStatus))
        return refuseUpdate(r, ReplaceOutcome::OldNotDeletable);
    if (oldThere) {
        // A leftover ".old" file is removed first so that the rename is not blocked.
        removeQuietly(aside);
        fs::rename(platform::toPath(oldPath), platform::toPath(aside), ec);
        if (ec) return refuseUpdate(r, ReplaceOutcome::OldNotDeletable);
    }
    // Errors are ignored here. Without an old program there is nothing to put back.
    const auto putOldBack = [&] {
        if (!oldThere) return;
        std::error_code e;
        fs::rename(platform::toPath(aside), platform::toPath(oldPath), e);
        platform::syncFolder(folder);
    };
    fs::rename(platform::toPath(r.downloadedFile), platform::toPath(newPath), ec);
    if (ec) {
        putOldBack();
        return refuseUpdate(r, ReplaceOutcome::CannotPlace);
    }
    // Only adds bits; the ones already set stay.
    fs::permissions(platform::toPath(newPath),
                    fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_exec |
                        fs::perms::others_exec,
                    fs::perm_options::add, ec);
    if (ec || !platform::syncFolder(folder)) {
        removeQuietly(newPath);
        putOldBack();
        return refuseUpdate(r, ReplaceOutcome::CannotPlace);
    }
    // Known before the new program reads up.ini: it must not be handed the
    // same version again, whatever version it reports.
    const std::string installedBefore = handoff::readInstalledVersion(r.handOffPath);
    handoff::writeInstalledVersion(r.handOffPath, v.version);
    if (!platform::startProgramWaitReady(newPath, kStartWait)) {
        removeQuietly(newPath);
        putOldBack();
        handoff::writeInstalledVersion(r.handOffPath, installedBefore);
        return refuseUpdate(r, ReplaceOutcome::NotStartable);
    }
    // The aside copy is deleted only after the new program is ready. Until then the old one can
    // still be put back.
    if (oldThere) {
        removeQuietly(aside);
        platform::syncFolder(folder);
    }
    // The done mark is written last, after every other step succeeded.
    handoff::writeMark(r.handOffPath, handoff::kMarkDone);
    return result(ReplaceOutcome::Replaced, newPath);
}

}  // namespace collector::up
