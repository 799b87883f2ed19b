#include "handoff_file.h"

#include "gbk_text.h"
#include "ini_file.h"
#include "platform.h"

namespace collector::handoff {
namespace {

// Section and key names, GBK.
struct Names {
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
};

const Names& names() {
    static const Names n;
    return n;
}

// Refused anywhere in a file name: control bytes and the characters that
// Windows does not allow in names. GBK trail bytes are skipped: a double-byte
// character may have '\' or '|' as its second byte and is still one character.
bool hasForbiddenCharacter(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            if (i + 1 >= s.size()) return true;  // a lead byte without its trail byte
            ++i;
            continue;
        }
        if (c < 0x20 || c == 0x7F) return true;
        switch (c) {
            case '/': case '\\': case '<': case '>': case ':': case '"': case '|': case '?':
            case '*':
                return true;
            default:
                break;
        }
    }
    return false;
}

}  // namespace

char pathSeparator() {
#ifdef _WIN32
    return '\\';
#else
    return '/';
#endif
}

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

std::string handOffPathFromUpdater(const std::string& updaterRunDirectory) {
    return updaterRunDirectory + pathSeparator() + "up.ini";
}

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

bool isSafeVersion(std::string_view version) {
    if (version.empty()) return false;
    if (version.find("..") != std::string_view::npos) return false;
    return !hasForbiddenCharacter(version);
}

bool isPlainFileName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return !hasForbiddenCharacter(name);
}

std::string newExecutableName(std::string_view version) {
    const std::string v = gbk::toUtf8(version);  // file names are UTF-8 strings here
    return "collector" + v + platform::executableSuffix();
}

}  // namespace collector::handoff
