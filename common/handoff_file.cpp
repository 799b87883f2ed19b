/*
 * Reads and writes the INI file that carries update details from the collector to its updater,
 * plus the refused and installed version records. Section and key names are GBK strings built once
 * by names(), and several values use one text as both section and key. Paths are joined from a run
 * directory with the platform separator, and on Windows a path is carried as GBK. The validators
 * keep versions and file names free of separators, control characters and malformed bytes.
 */
#include "handoff_file.h"

#include <cstdint>

#include "gbk_text.h"
#include "ini_file.h"
#include "platform.h"

namespace collector::handoff {
namespace {

// Section and key names, GBK.
struct Names {
    // Each name is converted from a UTF-8 literal, because the file's section and key names are
    // GBK.
    std::string manual = gbk::fromUtf8("手动更新");
    std::string version = gbk::fromUtf8("版本号");
    std::string pathSection = gbk::fromUtf8("更新路径");
    std::string pathKey = gbk::fromUtf8("版本更新地址");
    std::string notesSection = gbk::fromUtf8("版本说明");
    std::string notesKey = gbk::fromUtf8("更新版本说明");
    std::string runFolder = gbk::fromUtf8("软件运行目录");
    std::string nameSection = gbk::fromUtf8("软件名");
    std::string nameKey = gbk::fromUtf8("软件名称");
    std::string mark = gbk::fromUtf8("更新确定");
    std::string refused = gbk::fromUtf8("已拒绝版本");
    std::string installed = gbk::fromUtf8("已安装版本");
};

// Built on first call as a function-local static and then reused, so the conversions run only
// once.
const Names& names() {
    static const Names n;
    return n;
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

#ifdef _WIN32
// A GBK name as the narrow Windows file API takes it: every lead byte has a
// trail byte, and no character that Windows refuses in a name.
bool isPlainGbkName(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The lead byte and its trail byte are consumed together as one character. A trail byte
        // such as 0x5C ('\') is therefore not taken for a separator; only trail bytes below 0x40,
        // 0x7F and 0xFF are refused.
        if (c >= 0x81 && c <= 0xFE) {
            if (i + 1 >= s.size()) return false;
            const auto t = static_cast<unsigned char>(s[i + 1]);
            if (t < 0x40 || t == 0x7F || t == 0xFF) return false;
            ++i;
            continue;
        }
        // Lone bytes 0x80 and 0xFF and control characters are refused, and then the characters
        // Windows forbids in names.
        if (c >= 0x80 || isControl(c)) return false;
        switch (c) {
            case '/': case '\\': case '<': case '>': case ':': case '"': case '|': case '?':
            case '*':
                return false;
            default:
                break;
        }
    }
    return true;
}
#else
// A UTF-8 name: well-formed sequences only (no overlong form, no surrogate),
// no '/' and no control character.
bool isPlainUtf8Name(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if (isControl(c) || c == '/') return false;
            ++i;
            continue;
        }
        std::size_t n = 0;
        std::uint32_t cp = 0;
        // C0, C1 and F5 and above can only start overlong or out-of-range forms, so they are
        // refused outright. `n` counts the continuation bytes that must follow.
        if (c >= 0xC2 && c <= 0xDF) { n = 1; cp = c & 0x1F; }
        else if (c >= 0xE0 && c <= 0xEF) { n = 2; cp = c & 0x0F; }
        else if (c >= 0xF0 && c <= 0xF4) { n = 3; cp = c & 0x07; }
        else return false;
        // The last continuation byte sits at i+n, so it must lie inside the text; a three-byte
        // lead in the second-to-last position fails here.
        if (i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto t = static_cast<unsigned char>(s[i + k]);
            if ((t & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (t & 0x3F);
        }
        // Rejects overlong three- and four-byte forms, code points past U+10FFFF, surrogates, and
        // the C1 controls U+0080 to U+009F.
        if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF) || (cp >= 0x80 && cp <= 0x9F))
            return false;
        i += n + 1;
    }
    return true;
}
#endif

}  // namespace

char pathSeparator() {
#ifdef _WIN32
    return '\\';
#else
    return '/';
#endif
}

std::string toHandOffPath(const std::string& utf8Path) {
#ifdef _WIN32
    return gbk::fromUtf8(utf8Path);
#else
    return utf8Path;
#endif
}

std::string fromHandOffPath(const std::string& handOffPath) {
#ifdef _WIN32
    return gbk::toUtf8(handOffPath);
#else
    return handOffPath;
#endif
}

// A run directory of /opt/c gives /opt/c/up, the file /opt/c/up/up.ini, and the updater
// /opt/c/up/up plus the executable suffix.
std::string updaterFolder(const std::string& collectorRunDirectory) {
    return collectorRunDirectory + pathSeparator() + "up";
}

std::string handOffPathFromCollector(const std::string& collectorRunDirectory) {
    return updaterFolder(collectorRunDirectory) + pathSeparator() + "up.ini";
}

std::string updaterPath(const std::string& collectorRunDirectory) {
    return updaterFolder(collectorRunDirectory) + pathSeparator() + "up" +
           platform::executableSuffix();
}

// This is the same file handOffPathFromCollector names when the updater runs from the collector's
// up folder.
std::string handOffPathFromUpdater(const std::string& updaterRunDirectory) {
    return updaterRunDirectory + pathSeparator() + "up.ini";
}

// Every value is written even after a failure, and the result is false if any single write failed.
bool writeHandOffFile(const std::string& path, const HandOffValues& v) {
    const Names& n = names();
    bool ok = true;
    ok &= ini::writeValue(path, n.manual, n.manual, v.manualDownloadAddress);
    ok &= ini::writeValue(path, n.version, n.version, v.version);
    ok &= ini::writeValue(path, n.pathSection, n.pathKey, v.updateAddress);
    ok &= ini::writeValue(path, n.notesSection, n.notesKey, v.releaseNotes);
    ok &= ini::writeValue(path, n.runFolder, n.runFolder, v.runFolder);
    ok &= ini::writeValue(path, n.nameSection, n.nameKey, v.programName);
    ok &= ini::writeValue(path, n.mark, n.mark, v.mark);
    return ok;
}

std::string readMark(const std::string& path) {
    return ini::readValue(path, names().mark, names().mark);
}

HandOffValues readHandOffFile(const std::string& path) {
    const Names& n = names();
    HandOffValues v;
    v.mark = readMark(path);
    v.updateAddress = ini::readValue(path, n.pathSection, n.pathKey);
    v.version = ini::readValue(path, n.version, n.version);
    v.releaseNotes = ini::readValue(path, n.notesSection, n.notesKey);
    v.runFolder = ini::readValue(path, n.runFolder, n.runFolder);
    v.programName = ini::readValue(path, n.nameSection, n.nameKey);
    v.manualDownloadAddress = ini::readValue(path, n.manual, n.manual);
    return v;
}

bool writeMark(const std::string& path, std::string_view mark) {
    return ini::writeValue(path, names().mark, names().mark, mark);
}

// The version goes into a file name (see newExecutableName), so only letters, digits, '.', '-' and
// '_' are allowed, with no '..'. For example, 2.1.0-rc passes, while 2..1 and 2/1 fail.
bool isSafeVersion(std::string_view version) {
    if (version.empty() || version.size() > kMaxVersionBytes) return false;
    if (version.find("..") != std::string_view::npos) return false;
    for (const char c : version) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool isPlainFileName(std::string_view name) {
    // "." and ".." name directories, so they are refused before the byte check.
    if (name.empty() || name == "." || name == "..") return false;
#ifdef _WIN32
    return isPlainGbkName(name);
#else
    return isPlainUtf8Name(name);
#endif
}

// Version 2.1 gives collector2.1 plus the suffix; the version is not checked here.
std::string newExecutableName(std::string_view version) {
    return "collector" + std::string(version) + platform::executableSuffix();
}

std::string readRefusedVersion(const std::string& path) {
    return ini::readValue(path, names().refused, names().refused);
}

bool writeRefusedVersion(const std::string& path, std::string_view version) {
    return ini::writeValue(path, names().refused, names().refused, version);
}

std::string readInstalledVersion(const std::string& path) {
    return ini::readValue(path, names().installed, names().installed);
}

bool writeInstalledVersion(const std::string& path, std::string_view version) {
    return ini::writeValue(path, names().installed, names().installed, version);
}

}  // namespace collector::handoff
