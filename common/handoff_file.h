#pragma once
// The hand-off file up.ini between collector and up: its seven values, their
// sections and keys, and where each program finds the file.
//
// collector writes all seven values, the mark "1" last; up reads the mark and,
// when it is "1", the other six; up writes "2" after a replacement. All texts
// are GBK.

#include <cstddef>
#include <string>
#include <string_view>

namespace collector::handoff {

// The hand-off mark: an update is requested / was carried out.
inline constexpr std::string_view kMarkRequested = "1";
inline constexpr std::string_view kMarkDone = "2";

struct HandOffValues {
    std::string manualDownloadAddress;  // 手动更新 / 手动更新
    std::string version;                // 版本号 / 版本号
    std::string updateAddress;          // 更新路径 / 版本更新地址
    std::string releaseNotes;           // 版本说明 / 更新版本说明
    std::string runFolder;              // 软件运行目录 / 软件运行目录, ends with a separator
    std::string programName;            // 软件名 / 软件名称, file name of the old executable
    std::string mark;                   // 更新确定 / 更新确定
};

// The path separator of run folders: "\" on Windows, "/" elsewhere.
char pathSeparator();

// The run folder and the program name are held in the file as the system
// names files in its narrow texts: GBK (the ANSI code page) on Windows, the
// path bytes elsewhere. The programs use UTF-8 paths; these convert at the
// file's edge. A character GBK lacks is dropped, so such a folder never
// matches the updater's own and the update is refused.
std::string toHandOffPath(const std::string& utf8Path);
std::string fromHandOffPath(const std::string& handOffPath);

// collector's view: run directory + "/up/up.ini".
std::string handOffPathFromCollector(const std::string& collectorRunDirectory);
// collector's view: the folder "up" and the updater in it ("up" + suffix).
std::string updaterFolder(const std::string& collectorRunDirectory);
std::string updaterPath(const std::string& collectorRunDirectory);
// up's view: its own run directory + "/up.ini".
std::string handOffPathFromUpdater(const std::string& updaterRunDirectory);

// Writes the seven values in the fixed order, `values.mark` last. True when
// every write succeeded (collector does not examine it; tests do).
bool writeHandOffFile(const std::string& path, const HandOffValues& values);

// The mark alone (empty when the file or the key is missing).
std::string readMark(const std::string& path);

// All seven values, in up's reading order after the mark.
HandOffValues readHandOffFile(const std::string& path);

// Writes the mark alone.
bool writeMark(const std::string& path, std::string_view mark);

// A version text goes into a file name ("collector" + version + suffix). It
// is accepted only when it is made of ASCII letters, digits, '.', '-' and
// '_', at most kMaxVersionBytes long, and holds no "..".
inline constexpr std::size_t kMaxVersionBytes = 64;
bool isSafeVersion(std::string_view version);

// A program name must be a plain file name in the platform's encoding: not
// empty, not "." or "..", no folder part, no control character. On Windows
// the name is in the ANSI code page (GBK: a lead byte must have its trail
// byte) and may not hold < > : " | ? *; elsewhere it is UTF-8 and must be
// valid UTF-8.
bool isPlainFileName(std::string_view name);

// The file name of the new executable: "collector" + version + suffix. Call
// only with a version that isSafeVersion accepted.
std::string newExecutableName(std::string_view version);

// --- Beside the seven values: the update up refused ----------------------
// up writes the version of an update it refused (section and key 已拒绝版本);
// collector does not hand off for that version again. The seven values keep
// their names, order and meaning; collector's writes leave this one alone.
std::string readRefusedVersion(const std::string& path);
bool writeRefusedVersion(const std::string& path, std::string_view version);

// --- Beside the seven values: the version up installed --------------------
// up writes the version it put in place (section and key 已安装版本) before it
// starts the new program. collector never hands off to that version, or an
// older one, again, whatever version the installed program reports: a build
// published under a version it does not call itself would otherwise be
// installed at every start. An empty value means none; files without the key
// read as before.
std::string readInstalledVersion(const std::string& path);
bool writeInstalledVersion(const std::string& path, std::string_view version);

}  // namespace collector::handoff
