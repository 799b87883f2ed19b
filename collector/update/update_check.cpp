#include "update/update_check.h"

#include <chrono>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "common/gbk_text.h"
#include "common/handoff_file.h"
#include "common/http_get.h"
#include "common/platform.h"
#include "common/program_start.h"
#include "common/settings.h"
#include "common/version.h"

namespace collector::update {

std::string extractField(std::string_view text, std::string_view marker,
                         std::string_view delimiter) {
    const std::size_t p = gbk::find(text, marker);
    if (p == 0) return {};  // the marker does not occur
    const std::size_t s = p + marker.size();
    if (s > text.size()) return {};
    const std::string_view rest = text.substr(s - 1);
    const std::size_t q = gbk::find(rest, delimiter);
    if (q <= 1) return {};  // no delimiter, or the delimiter right at the start
    return std::string(rest.substr(0, q - 1));
}

UpdateDescriptor parseDescriptor(std::string_view text) {
    static const std::string version = gbk::fromUtf8("版本:");
    static const std::string address = gbk::fromUtf8("更新地址:");
    static const std::string notes = gbk::fromUtf8("版本说明:");
    static const std::string manual = gbk::fromUtf8("手动下载:");
    UpdateDescriptor d;
    d.version = extractField(text, version, "|");
    d.updateAddress = extractField(text, address, "|");
    d.releaseNotes = extractField(text, notes, "|");
    d.manualDownloadAddress = extractField(text, manual, "|");
    return d;
}

Announcement classify(bool fetched, const UpdateDescriptor& d, std::string_view own,
                      std::string_view refused, bool haveKey, std::string_view installed) {
    // A descriptor that could not be fetched, or that names no version, is
    // no announcement: the program starts normally.
    if (!fetched || d.version.empty()) return Announcement::None;
    // The same, an older or an unreadable version is never installed.
    if (!isNewerVersion(d.version, own)) return Announcement::None;
    // Without a key up could only refuse: handing off would lock the user
    // out of the program at every start.
    if (!haveKey) return Announcement::UpdatesOff;
    // The version becomes part of a file name.
    if (!handoff::isSafeVersion(d.version)) return Announcement::Refused;
    // Installed before, and still this program calls itself older: handing
    // off again would install the same build again, at every start.
    if (!installed.empty() && !isNewerVersion(d.version, installed))
        return Announcement::AlreadyInstalled;
    if (!refused.empty() && d.version == refused) return Announcement::Refused;
    return Announcement::NewVersion;
}

UpdateDecision handOff(const std::string& runDirectory, const std::string& programName,
                       const UpdateDescriptor& d) {
    handoff::HandOffValues v;
    v.manualDownloadAddress = d.manualDownloadAddress;
    v.version = d.version;
    v.updateAddress = d.updateAddress;
    v.releaseNotes = d.releaseNotes;
    v.runFolder = handoff::toHandOffPath(runDirectory) + handoff::pathSeparator();
    v.programName = handoff::toHandOffPath(programName);
    v.mark = std::string(handoff::kMarkRequested);
    handoff::writeHandOffFile(handoff::handOffPathFromCollector(runDirectory), v);

    const std::string updater = handoff::updaterPath(runDirectory);
    std::error_code ec;
    if (!std::filesystem::exists(platform::toPath(updater), ec)) return UpdateDecision::UpdaterMissing;
    // An updater that cannot run is as good as a missing one.
    if (!platform::startProgramWaitReady(updater, std::chrono::milliseconds(1000)))
        return UpdateDecision::UpdaterMissing;
    return UpdateDecision::HandedOff;
}

UpdateCheckResult checkForUpdate(const std::string& runDirectory, const std::string& programName,
                                 std::stop_token stop) {
    UpdateCheckResult r;
    const HttpResponse res =
        httpFetch("http://" + settings().updateHost + "/up.txt", std::move(stop));
    // An error page is not a descriptor.
    const bool fetched = res.ok && res.status >= 200 && res.status < 300;
    if (fetched) r.descriptor = parseDescriptor(gbk::cutAtZero(res.body));
    const Settings& s = settings();
    const std::string ini = handoff::handOffPathFromCollector(runDirectory);
    const std::string refused = handoff::readRefusedVersion(ini);
    const std::string installed = handoff::readInstalledVersion(ini);
    r.announcement =
        classify(fetched, r.descriptor, s.ownVersion, refused, !s.updatePubkey.empty(), installed);
    if (r.announcement == Announcement::NewVersion)
        r.decision = handOff(runDirectory, programName, r.descriptor);
    if (r.announcement == Announcement::AlreadyInstalled) {
        r.message = alreadyInstalledText(installed, s.ownVersion, r.descriptor.version);
        r.caption = updaterMissingCaption();
        std::cerr << "collector: " << gbk::toUtf8(r.message) << std::endl;
    }
    return r;
}

UpdateCheckResult checkForUpdate(std::stop_token stop) {
    const std::string exe = platform::executablePath();
    return checkForUpdate(platform::runDirectory(),
                          platform::fromPath(platform::toPath(exe).filename()), std::move(stop));
}

std::string updaterMissingText() {
    return gbk::fromUtf8("霁隼采集 文件不完整，请重新下载。\r\n本软件绿色，无毒无害请放心使用！");
}

std::string updaterMissingCaption() { return gbk::fromUtf8("   霁隼采集软件友情提示"); }

std::string alreadyInstalledText(std::string_view installed, std::string_view own,
                                 std::string_view announced) {
    const auto g = [](const char* utf8) { return gbk::fromUtf8(utf8); };
    return g("已经安装过新版本 ") + std::string(installed) + g("，但安装后的程序报告的版本号是 ") +
           std::string(own) +
           g("，与安装的版本不符（发布的程序版本号有误）。为避免反复更新，不再更新到 ") +
           std::string(announced) + g("，程序照常启动。请告知软件发布者。");
}

}  // namespace collector::update
