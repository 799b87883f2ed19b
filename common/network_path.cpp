#include "common/network_path.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "common/platform.h"

#ifdef _WIN32
#include <windows.h>
#elif defined(__linux__)
#include <sys/vfs.h>
#endif

namespace collector::platform {
namespace {

testing::FileSystemTypeSource& typeSource() {
    static testing::FileSystemTypeSource source;
    return source;
}

// `path` made absolute, or as it is when it cannot be.
std::filesystem::path absolutePath(const std::string& path) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(toPath(path), ec);
    return ec ? toPath(path) : p;
}

// The path itself when it exists, else its nearest existing folder (a file
// about to be created lies where its folder lies).
std::string nearestExisting(const std::string& path) {
    std::filesystem::path p = absolutePath(path);
    std::error_code ec;
    while (!std::filesystem::exists(p, ec) && p.has_parent_path() && p.parent_path() != p)
        p = p.parent_path();
    return fromPath(p);
}

#ifdef _WIN32
bool separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// \\server\share\..., //server/share/... and \\?\UNC\server\share\...: a
// share named by the server, whatever drive letters say.
bool isUncPath(const std::wstring& p) {
    if (p.size() < 3 || !separator(p[0]) || !separator(p[1])) return false;
    if ((p[2] == L'?' || p[2] == L'.') && p.size() >= 4 && separator(p[3])) {
        // A local device or long path, unless it names a UNC share.
        return p.size() >= 8 && (p[4] == L'U' || p[4] == L'u') && (p[5] == L'N' || p[5] == L'n') &&
               (p[6] == L'C' || p[6] == L'c') && separator(p[7]);
    }
    return !separator(p[2]);
}
#endif

}  // namespace

std::optional<std::uint64_t> fileSystemType(const std::string& path) {
    const std::string existing = nearestExisting(path);
    if (const auto& source = typeSource())
        if (auto faked = source(existing)) return faked;
#ifdef _WIN32
    const std::wstring wide = absolutePath(existing).native();
    std::wstring volume(wide.size() + MAX_PATH + 1, L'\0');
    if (!GetVolumePathNameW(wide.c_str(), volume.data(), static_cast<DWORD>(volume.size())))
        return std::nullopt;
    const UINT type = GetDriveTypeW(volume.c_str());
    if (type == DRIVE_UNKNOWN || type == DRIVE_NO_ROOT_DIR) return std::nullopt;
    return type;
#elif defined(__linux__)
    struct statfs st {};
    if (::statfs(existing.c_str(), &st) != 0) return std::nullopt;
    // The magic numbers are 32 bits; f_type is a signed word.
    return static_cast<std::uint64_t>(static_cast<unsigned long>(st.f_type)) & 0xFFFFFFFFu;
#else
    return std::nullopt;
#endif
}

std::optional<std::string> networkFileSystemName(std::uint64_t type) {
#ifdef _WIN32
    if (type == DRIVE_REMOTE) return std::string("network drive");
    return std::nullopt;
#else
    // Linux's magic numbers (linux/magic.h and the file systems' own headers)
    // of file systems whose files live on another machine.
    static const std::pair<std::uint64_t, const char*> kNetwork[] = {
        {0x6969, "NFS"},
        {0x517B, "SMB"},
        {0xFF534D42, "CIFS"},
        {0xFE534D42, "SMB2"},
        {0x564C, "NCP"},
        {0x73757245, "Coda"},
        {0x5346414F, "AFS"},
        {0x6B414653, "AFS"},
        {0x00C36400, "Ceph"},
        {0x01021997, "9P"},
        {0x0BD00BD0, "Lustre"},
        {0x47504653, "GPFS"},
        {0x01161970, "GFS2"},
        {0x7461636F, "OCFS2"},
    };
    for (const auto& [magic, name] : kNetwork)
        if (magic == type) return std::string(name);
    return std::nullopt;
#endif
}

std::optional<std::string> networkFileSystem(const std::string& path) {
#ifdef _WIN32
    // The path as given first: std::filesystem (GCC 12) takes \\server\share
    // for a relative path and puts the current drive before it. A relative
    // path counts by the folder it is relative to.
    if (isUncPath(widen(path)) || isUncPath(absolutePath(path).native()))
        return std::string("UNC path");
#endif
    const auto type = fileSystemType(path);
    return type ? networkFileSystemName(*type) : std::nullopt;
}

namespace testing {
void setFileSystemTypeSource(FileSystemTypeSource source) { typeSource() = std::move(source); }
}  // namespace testing

}  // namespace collector::platform
