// Which paths lie on a network file system or share: the system's answer
// for a path of this machine, each file system type as the seam fakes it
// for a test folder (a file not made yet lies where its nearest folder
// does), and on Windows UNC paths, which need no question to the system.

#include "common/network_path.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/platform.h"
#include "temp_dir.h"

#ifdef __linux__
#include <sys/vfs.h>
#endif

namespace collector {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Fakes the file system type of every path inside `root` while it lives;
// notes the paths asked about.
class FakedFileSystem {
public:
    FakedFileSystem(const fs::path& root, std::uint64_t type) {
        platform::testing::setFileSystemTypeSource(
            [this, root = root.lexically_normal(), type](const std::string& path)
                -> std::optional<std::uint64_t> {
                asked.push_back(path);
                const fs::path p = platform::toPath(path).lexically_normal();
                const auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
                if (r != root.end() && !r->empty()) return std::nullopt;
                return type;
            });
    }
    ~FakedFileSystem() { platform::testing::setFileSystemTypeSource({}); }
    std::vector<std::string> asked;
};

TEST(NetworkPath, AFolderOfThisMachineIsNoShare) {
    TempDir dir;
    const std::string path = platform::fromPath(dir / "date" / "lingshishuj.mdb");
    const auto type = platform::fileSystemType(path);
    ASSERT_TRUE(type.has_value());
#ifdef __linux__
    // The system's own answer for the folder the file would be made in.
    struct statfs st {};
    ASSERT_EQ(statfs(dir.str().c_str(), &st), 0);
    EXPECT_EQ(*type, static_cast<std::uint64_t>(static_cast<unsigned long>(st.f_type)) & 0xFFFFFFFFu);
    if (platform::networkFileSystemName(*type))
        GTEST_SKIP() << "the temporary folder is on " << *platform::networkFileSystemName(*type);
    // The type is the system's: /proc is procfs wherever a path points in it.
    EXPECT_EQ(platform::fileSystemType("/proc/self/no/such/file"), 0x9FA0u);
#endif
    EXPECT_EQ(platform::networkFileSystem(path), std::nullopt);
    EXPECT_EQ(platform::networkFileSystem(dir.str()), std::nullopt);
}

TEST(NetworkPath, EachFileSystemTypeIsToldApart) {
    struct Case {
        std::uint64_t type;
        std::optional<std::string> network;
    } cases[] = {
#ifdef _WIN32
        {4, "network drive"},  // DRIVE_REMOTE
        {3, std::nullopt},     // DRIVE_FIXED
        {2, std::nullopt},     // DRIVE_REMOVABLE (a USB stick)
        {5, std::nullopt},     // DRIVE_CDROM
        {6, std::nullopt},     // DRIVE_RAMDISK
#else
        {0x6969, "NFS"},
        {0xFF534D42, "CIFS"},
        {0xFE534D42, "SMB2"},
        {0x517B, "SMB"},
        {0x01021997, "9P"},
        {0x00C36400, "Ceph"},
        {0x5346414F, "AFS"},
        {0xEF53, std::nullopt},      // ext2/3/4
        {0x58465342, std::nullopt},  // XFS
        {0x9123683E, std::nullopt},  // Btrfs
        {0x01021994, std::nullopt},  // tmpfs
        {0x794C7630, std::nullopt},  // overlayfs (containers)
        {0x4D44, std::nullopt},      // FAT (a USB stick)
        {0x65735546, std::nullopt},  // FUSE: its kind is not known from the type
#endif
    };
    TempDir dir;
    TempDir other;
    const fs::path share = dir / "share";
    fs::create_directories(share);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        FakedFileSystem faked(share, c.type);
        // A file that does not exist yet, in folders that do not either: the
        // nearest existing folder is asked.
        const std::string file = platform::fromPath(share / "date" / "new" / "lingshishuj.mdb");
        EXPECT_EQ(platform::networkFileSystem(file), c.network);
        ASSERT_FALSE(faked.asked.empty());
        EXPECT_EQ(platform::toPath(faked.asked.back()).lexically_normal(), share.lexically_normal());
        EXPECT_EQ(platform::fileSystemType(file), c.type);
        // Only the faked folder: another is what the system says.
        EXPECT_EQ(platform::networkFileSystem(platform::fromPath(other / "x.mdb")), std::nullopt);
        EXPECT_EQ(platform::networkFileSystem(dir.str()), std::nullopt) << "the share's parent";
    }
    // The seam gone, the share folder is this machine's again.
    EXPECT_EQ(platform::networkFileSystem(platform::fromPath(share / "x.mdb")), std::nullopt);
}

#ifdef _WIN32
TEST(NetworkPath, UncPathsAreSharesWithoutAskingTheSystem) {
    struct Case {
        std::string path;
        bool share;
    } cases[] = {
        {R"(\\fileserver\office\date\lingshishuj.mdb)", true},
        {"//fileserver/office/date/lingshishuj.mdb", true},
        {R"(\\?\UNC\fileserver\office\lingshishuj.mdb)", true},
        {R"(\\fileserver\共享 文件夹\lingshishuj.mdb)", true},
        {R"(C:\collector\date\lingshishuj.mdb)", false},
        {R"(\\?\C:\collector\date\lingshishuj.mdb)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto network = platform::networkFileSystem(c.path);
        if (c.share)
            EXPECT_EQ(network, std::string("UNC path"));
        else
            EXPECT_EQ(network, std::nullopt);
    }
}

// A drive Windows itself reports as DRIVE_REMOTE: scripts/test-windows.sh
// maps N: so under Wine.
TEST(NetworkPath, AMappedNetworkDriveIsAShare) {
    const char* drive = std::getenv("COLLECTOR_TEST_NETWORK_DRIVE");
    if (!drive || !*drive) GTEST_SKIP() << "no network drive mapped for the tests";
    const std::string file = std::string(drive) + "\\date\\lingshishuj.mdb";
    EXPECT_EQ(platform::fileSystemType(file), 4u);  // DRIVE_REMOTE, from the system
    EXPECT_EQ(platform::networkFileSystem(file), std::string("network drive"));
    EXPECT_EQ(platform::networkFileSystem(std::string(drive) + "\\"), std::string("network drive"));
}
#endif

}  // namespace
}  // namespace collector
