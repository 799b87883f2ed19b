// Built only into a test copy of collector-cli (collector-cli-share-seam):
// the folder COLLECTOR_TEST_SHARE_FOLDER names is taken for one on an SMB
// share (a CIFS mount on Linux, a network drive on Windows) through the
// network detection's test seam, so the tests run the real program on a
// "network" file without a file server.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "common/network_path.h"
#include "common/platform.h"

namespace {

bool inside(const std::string& path, const std::filesystem::path& root) {
    const std::filesystem::path p = collector::platform::toPath(path).lexically_normal();
    auto r = root.begin();
    for (auto it = p.begin(); it != p.end() && r != root.end(); ++it, ++r)
        if (*it != *r) return false;
    return r == root.end() || r->empty();
}

const bool installed = [] {
    const char* folder = std::getenv("COLLECTOR_TEST_SHARE_FOLDER");
    if (!folder || !*folder) return false;
    const std::filesystem::path root = collector::platform::toPath(folder).lexically_normal();
    collector::platform::testing::setFileSystemTypeSource(
        [root](const std::string& path) -> std::optional<std::uint64_t> {
            if (!inside(path, root)) return std::nullopt;
#ifdef _WIN32
            return 4;  // DRIVE_REMOTE
#else
            return 0xFF534D42;  // CIFS_MAGIC_NUMBER
#endif
        });
    return true;
}();

}  // namespace
