#include "up/replace_program.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "common/gbk_text.h"
#include "common/http_get.h"
#include "common/platform.h"
#include "common/program_start.h"
#include "up/signature.h"

namespace collector::up {
namespace {

namespace fs = std::filesystem;

std::string text(ReplaceOutcome o) {
    switch (o) {
        case ReplaceOutcome::Replaced:
            return {};
        case ReplaceOutcome::Incomplete:
            return gbk::fromUtf8("更新文件没有下载完整，本次更新已取消，原程序保持不变。");
        case ReplaceOutcome::NoKey:
            return gbk::fromUtf8(
                "本程序没有配置更新签名公钥，无法确认更新文件的来源，本次更新已取消，原程序保持不变。");
        case ReplaceOutcome::NoSignature:
            return gbk::fromUtf8(
                "没有取得更新文件的签名，无法确认更新文件的来源，本次更新已取消，原程序保持不变。");
        case ReplaceOutcome::BadSignature:
            return gbk::fromUtf8(
                "更新文件的签名不正确，文件可能已被篡改，本次更新已取消，原程序保持不变。");
        case ReplaceOutcome::UnsafeName:
            return gbk::fromUtf8(
                "更新信息中的版本号或程序名称不能用作文件名，本次更新已取消，原程序保持不变。");
        case ReplaceOutcome::OldMissing:
            return gbk::fromUtf8("咦！，你把主程序删除了吗？怎么没有找到难道有神兽。");
        case ReplaceOutcome::OldNotDeletable:
            return gbk::fromUtf8("真坑爹呀，怎么删除不了，草犸呢神兽出门了！");
        case ReplaceOutcome::CannotPlace:
            return gbk::fromUtf8("无法保存更新文件，本次更新已取消，原程序保持不变。");
    }
    return {};
}

ReplaceResult result(ReplaceOutcome o, std::string newPath = {}) {
    return ReplaceResult{o, std::move(newPath), text(o)};
}

// Removes the temporary download, then reports `o`.
ReplaceResult giveUp(const ReplaceRequest& r, ReplaceOutcome o) {
    std::error_code ec;
    if (!r.downloadedFile.empty()) fs::remove(platform::toPath(r.downloadedFile), ec);
    return result(o);
}

}  // namespace

std::string oldProgramPath(const handoff::HandOffValues& v) { return v.runFolder + v.programName; }

std::string newProgramPath(const handoff::HandOffValues& v) {
    return v.runFolder + handoff::newExecutableName(v.version);
}

std::string temporaryDownloadPath(const handoff::HandOffValues& v) {
    return newProgramPath(v) + ".download";
}

std::string signatureAddress(const std::string& updateAddress) { return updateAddress + ".sig"; }

std::string messageCaption() { return gbk::fromUtf8("霁隼采集器友情提示"); }

ReplaceResult replaceProgram(const ReplaceRequest& r, std::stop_token stop) {
    const handoff::HandOffValues& v = r.values;
    if (!handoff::isSafeVersion(v.version) || !handoff::isPlainFileName(v.programName))
        return giveUp(r, ReplaceOutcome::UnsafeName);

    // Complete: the task says so, and the file on disk, the bytes received
    // and the announced size agree.
    std::error_code ec;
    const auto onDisk = fs::file_size(platform::toPath(r.downloadedFile), ec);
    if (!r.downloadComplete || ec || r.announcedSize < 0 ||
        static_cast<std::int64_t>(onDisk) != r.announcedSize ||
        r.bytesReceived != r.announcedSize)
        return giveUp(r, ReplaceOutcome::Incomplete);

    if (r.publicKey.empty()) return giveUp(r, ReplaceOutcome::NoKey);
    const HttpResponse sig = httpFetch(signatureAddress(v.updateAddress), stop);
    if (!sig.ok || sig.status != 200) return giveUp(r, ReplaceOutcome::NoSignature);
    switch (verifyFileSignature(r.downloadedFile, sig.body, r.publicKey)) {
        case SignatureCheck::Valid:
            break;
        case SignatureCheck::NoKey:
        case SignatureCheck::BadKey:
            return giveUp(r, ReplaceOutcome::NoKey);
        case SignatureCheck::NoSignature:
            return giveUp(r, ReplaceOutcome::NoSignature);
        case SignatureCheck::Mismatch:
            return giveUp(r, ReplaceOutcome::BadSignature);
        case SignatureCheck::FileUnreadable:
            return giveUp(r, ReplaceOutcome::Incomplete);
    }

    const std::string oldPath = oldProgramPath(v);
    if (!fs::exists(platform::toPath(oldPath), ec)) return giveUp(r, ReplaceOutcome::OldMissing);

    // The verified file takes the new name in one step, replacing a stale
    // file of that name.
    const std::string newPath = newProgramPath(v);
    if (!platform::replaceFile(r.downloadedFile, newPath))
        return giveUp(r, ReplaceOutcome::CannotPlace);
    fs::permissions(platform::toPath(newPath),
                    fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_exec |
                        fs::perms::others_exec,
                    fs::perm_options::add, ec);

    // When the old program already bore the new name, the move replaced it.
    if (platform::toPath(oldPath) != platform::toPath(newPath)) {
        if (!fs::remove(platform::toPath(oldPath), ec) || ec) return result(ReplaceOutcome::OldNotDeletable, newPath);
    }
    platform::startProgramWaitReady(newPath, std::chrono::milliseconds(1000));
    handoff::writeMark(r.handOffPath, handoff::kMarkDone);
    return result(ReplaceOutcome::Replaced, newPath);
}

}  // namespace collector::up
