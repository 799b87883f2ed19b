// The file store on a network share (the network detection's seam takes the
// test's folder for an NFS mount): the file is opened read-only. What it
// holds reads as on a local disk; every write of the store's interface is
// refused; the file stays byte for byte as it was; a file the share does not
// have yet reads as an empty store and is not made there.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/network_path.h"
#include "common/platform.h"
#include "store/sqlite/sqlite_store.h"
#include "store_test_support.h"
#include "temp_dir.h"

namespace collector {
namespace {

namespace fs = std::filesystem;
using testing::gbkText;
using testing::numberedRecord;
using testing::TempDir;

// Reads the whole file as raw bytes so a later read can be compared byte for byte; a file that
// cannot be opened gives an empty string.
std::string bytesOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every path inside `root` lies on `type` while it lives.
class FakedShare {
public:
    // Installs a seam that both paths are lexically normalised for and compared element by element
    // with std::mismatch: a path is on the share only if every element of the root matches. A
    // trailing empty element still counts as a match, so a root "/tmp/x/" (elements "/", "tmp",
    // "x", "") still claims "/tmp/x/f". Any other path gets nullopt, which the store treats as not
    // on a network share.
    FakedShare(const fs::path& root, std::uint64_t type) {
        platform::testing::setFileSystemTypeSource(
            [root = root.lexically_normal(), type](const std::string& path) -> std::optional<std::uint64_t> {
                const fs::path p = platform::toPath(path).lexically_normal();
                const auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
                if (r != root.end() && !r->empty()) return std::nullopt;
                return type;
            });
    }
    // Clears the seam so later tests see real detection; any store opened under the fake must be
    // closed before this runs.
    ~FakedShare() { platform::testing::setFileSystemTypeSource({}); }
};

#ifdef _WIN32
// The type the seam reports for the share, paired with kShareName, the name networkFileSystem() is
// expected to return for it.
constexpr std::uint64_t kShareType = 4;  // DRIVE_REMOTE
const char* const kShareName = "network drive";
#else
constexpr std::uint64_t kShareType = 0x6969;  // NFS
const char* const kShareName = "NFS";
#endif

// The file is built and closed while no share is faked, so it is written as a local file would be.
TEST(NetworkFile, AFileOnAShareIsReadAndNeverWritten) {
    TempDir dir;
    const std::string path = platform::fromPath(dir / "lingshishuj.mdb");
    const std::string lamp = gbkText("灯具"), cloth = gbkText("服装");
    const std::vector<ContactRecord> rows{numberedRecord("a"), numberedRecord("b"), numberedRecord("c")};
    {
        // Made on this machine: one keyword complete, one unfinished.
        SqliteStore local(path);
        ASSERT_TRUE(local.ok()) << local.error();
        ASSERT_TRUE(local.claimTask(lamp, ClaimMode::NewSearch));
        ASSERT_TRUE(local.recordQueue(lamp, {"ida", "idb", "idc"}));
        for (std::size_t i = 0; i < rows.size(); ++i)
            ASSERT_TRUE(local.recordMember(lamp, i + 1, rows[i], MemberState::Collected, 1));
        ASSERT_TRUE(local.release(lamp));
        ASSERT_TRUE(local.claimTask(cloth, ClaimMode::NewSearch));
        ASSERT_TRUE(local.recordQueue(cloth, {"idx", "idy"}));
        ASSERT_TRUE(local.recordMember(cloth, 1, rows[0], MemberState::Collected, 1));
        ASSERT_TRUE(local.release(cloth));
    }
    // Taken only after the local store's scope closed, so the snapshot holds everything the writes
    // left behind.
    const std::string before = bytesOf(platform::toPath(path));
    ASSERT_FALSE(before.empty());

    // Faking begins only now; from here every store opened on this path sees a share.
    FakedShare share(dir.path(), kShareType);
    {
        SqliteStore store(path);
        ASSERT_TRUE(store.ok()) << store.error();
        EXPECT_EQ(store.networkFileSystem(), kShareName);
        EXPECT_TRUE(store.readOnly());
        // Read as on a local disk.
        EXPECT_EQ(store.keywords(), (std::vector<std::string>{"123", lamp, cloth}));
        EXPECT_EQ(store.rows(lamp), rows);
        const TaskStatus done = store.status(lamp);
        EXPECT_TRUE(done.complete());
        EXPECT_EQ(done.collected, 3u);
        const TaskStatus open = store.status(cloth);
        EXPECT_FALSE(open.complete());
        EXPECT_EQ(open.pending, 1u);
        EXPECT_EQ(store.rowsSince(cloth, {}).rows.size(), 1u);
        EXPECT_EQ(store.load(cloth)->queue, (std::vector<std::string>{"idx", "idy"}));
        EXPECT_TRUE(store.workers(cloth).empty());
        EXPECT_NE(store.changeWaiter(), nullptr) << "other writers' changes are still seen";

        // Every write refused.
        EXPECT_FALSE(store.claimTask(gbkText("五金"), ClaimMode::NewSearch));
        // Each claim mode is tried, because a read-only store must refuse resuming and restarting
        // as well as a new search.
        EXPECT_FALSE(store.claimTask(cloth, ClaimMode::Resume));
        EXPECT_FALSE(store.claimTask(lamp, ClaimMode::Restart));
        EXPECT_FALSE(store.claimTask(lamp, ClaimMode::Refresh));
        // claimMembers reports refusal with an empty batch rather than false.
        EXPECT_TRUE(store.claimMembers(cloth, 5).empty());
        EXPECT_FALSE(store.recordMember(cloth, 2, rows[1], MemberState::Collected, 1));
        EXPECT_FALSE(store.clear(lamp));
        EXPECT_FALSE(store.remove(lamp));
        // Any outcome other than Queued counts as refused, since the test does not depend on which
        // refusal enqueue names.
        EXPECT_NE(store.enqueue(gbkText("五金")), Enqueued::Queued);
        EXPECT_EQ(store.claimQueued(), std::nullopt);

        // Nothing changed.
        EXPECT_EQ(store.keywords(), (std::vector<std::string>{"123", lamp, cloth}));
        EXPECT_EQ(store.rows(lamp), rows);
        EXPECT_EQ(store.status(cloth).pending, 1u);
    }
    // Compared after the read-only store is closed, so anything written on close would also show
    // up here.
    EXPECT_EQ(bytesOf(platform::toPath(path)), before);
}

TEST(NetworkFile, AFileTheShareDoesNotHaveReadsEmptyAndIsNotMade) {
    TempDir dir;
    // The share is faked before the store opens, so even creating the missing folder would be a
    // write to the share.
    FakedShare share(dir.path(), kShareType);
    const fs::path folder = dir / "date";
    const std::string path = platform::fromPath(folder / "lingshishuj.mdb");
    SqliteStore store(path);
    ASSERT_TRUE(store.ok()) << store.error();
    EXPECT_TRUE(store.readOnly());
    // location() still names the path asked for, even though no file exists there.
    EXPECT_EQ(store.location(), path);
    EXPECT_TRUE(store.keywords().empty());
    EXPECT_FALSE(store.status(gbkText("灯具")).exists);
    EXPECT_EQ(store.changeWaiter(), nullptr) << "nothing to watch: the watch polls";
    EXPECT_FALSE(store.claimTask(gbkText("灯具"), ClaimMode::NewSearch));
    EXPECT_TRUE(store.keywords().empty());
    EXPECT_FALSE(fs::exists(folder)) << "neither the file nor its folder is made on the share";
}

TEST(NetworkFile, AFileOfThisMachineIsWrittenAsEver) {
    TempDir dir;
    const std::string path = platform::fromPath(dir / "lingshishuj.mdb");
    TempDir elsewhere;
    // Only paths under elsewhere are on the share, so this file's folder stays local; detection is
    // decided per path, not for the whole process.
    FakedShare share(elsewhere.path(), kShareType);  // another folder is the share
    SqliteStore store(path);
    ASSERT_TRUE(store.ok()) << store.error();
    EXPECT_FALSE(store.readOnly());
    // An empty name means the file was not found on any network file system.
    EXPECT_EQ(store.networkFileSystem(), "");
    EXPECT_TRUE(store.claimTask(gbkText("灯具"), ClaimMode::NewSearch));
}

}  // namespace
}  // namespace collector
