// collector-cli on a database file on a network share: the file is only
// read. The reading commands (--list, --status, printing and exporting the
// stored keywords) work as before; every command that would write is
// refused with one line and exit 2 before anything is fetched; the file is
// left byte for byte as it was. The share is the test copy of the program
// whose network detection takes the test's folder for an SMB share
// (share_seam_hook.cpp); everything else is the real program.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "child_process.h"
#include "cli_fixture.h"
#include "common/gbk_text.h"
#include "common/platform.h"
#include "tsv_output.h"

#ifdef _WIN32
#include <windows.h>  // GetCurrentProcessId
#endif

namespace collector {
namespace {

using marketsim::Route;
using testing::ChildResult;
using testing::runChild;

std::string bytesOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// What the test copy of the program takes the share for.
#ifdef _WIN32
const char* const kShareKind = "network drive";
#else
const char* const kShareKind = "CIFS";
#endif

std::size_t lineCount(const std::string& text) {
    std::size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

class CliShareTest : public testing::CliFixture {
protected:
    // The test copy of the program, with `shareFolder` taken for a share.
    ChildResult onShare(const std::vector<std::string>& args, const std::string& shareFolder) {
        auto e = env();
        e["COLLECTOR_TEST_SHARE_FOLDER"] = shareFolder;
        return runChild(COLLECTOR_CLI_SHARE_SEAM_PATH, args, e);
    }
    ChildResult plain(const std::vector<std::string>& args) {
        return runChild(COLLECTOR_CLI_PATH, args, env());
    }
    std::string expectedLines(const std::string& keywordGbk) {
        std::string out;
        for (const ContactRecord& r : expectedTable(keywordGbk)) out += cli::tsvLine(keywordGbk, r);
        return out;
    }
};

TEST_F(CliShareTest, ReadsTheFileOnAShareAndRefusesEveryWrite) {
    const std::string lamp = gbk::fromUtf8("灯具");
    {
        const ChildResult seeded = plain({"--db", db_, "灯具"});
        ASSERT_EQ(seeded.exitCode, 0) << seeded.err;
    }
    const std::string before = bytesOf(db_);
    ASSERT_FALSE(before.empty());
    const std::string share = dir_.str();
    sim_->resetCounts();

    // Reading: as on a local disk.
    {
        const ChildResult list = onShare({"--db", db_, "--list"}, share);
        EXPECT_EQ(list.exitCode, 0) << list.err;
        EXPECT_EQ(list.out, "123\n灯具\n");
        const ChildResult status = onShare({"--db", db_, "--status"}, share);
        EXPECT_EQ(status.exitCode, 0) << status.err;
        EXPECT_NE(status.out.find("灯具\t40\t40\t40\t0\t0\tcomplete\n"), std::string::npos)
            << status.out;
        const std::filesystem::path csv = dir_ / "lists";
        const ChildResult print =
            onShare({"--db", db_, "--csv", csv.string(), "--merge", (dir_ / "all.xlsx").string(), "灯具"},
                    share);
        EXPECT_EQ(print.exitCode, 0) << print.err;
        EXPECT_EQ(print.out, expectedLines(lamp));
        EXPECT_NE(print.err.find("40 rows from the database"), std::string::npos) << print.err;
        EXPECT_TRUE(std::filesystem::exists(csv / platform::toPath("灯具.csv")));
        EXPECT_TRUE(std::filesystem::exists(dir_ / "all.xlsx"));
    }

    // Writing: refused in one line, exit 2, nothing fetched or printed.
    struct Case {
        std::vector<std::string> args;
        std::string refused;  // what the line names as refused
    } cases[] = {
        {{"服装"}, "collecting \"服装\""},
        {{"灯具", "服装"}, "collecting \"服装\""},
        {{"--resume"}, "--resume"},
        {{"--recollect", "灯具"}, "--recollect"},
        {{"--refresh", "灯具"}, "--refresh"},
        {{"--delete", "灯具"}, "--delete"},
        {{"--enqueue", "五金"}, "--enqueue"},
        {{"--work"}, "--work"},
    };
    for (Case& c : cases) {
        c.args.insert(c.args.begin(), {"--db", db_});
        SCOPED_TRACE(c.refused);
        const ChildResult r = onShare(c.args, share);
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(lineCount(r.err), 1u) << r.err;
        EXPECT_EQ(r.err.rfind("collector-cli: " + c.refused + " needs to write, but the database file " +
                                  db_ + " is on a network file system or share (" + kShareKind +
                                  ") and is opened read-only",
                              0),
                  0u)
            << r.err;
        EXPECT_NE(r.err.find("WAL"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("--store URI --import " + db_), std::string::npos) << r.err;
    }
    EXPECT_EQ(sim_->requestCount(Route::Search), 0u);
    EXPECT_EQ(sim_->requestCount(Route::Card), 0u);
    EXPECT_EQ(bytesOf(db_), before) << "the file on the share is not written";

    // A file the share does not have yet is not made there: it reads empty.
    const std::filesystem::path missing = dir_ / "new" / "date" / "lingshishuj.mdb";
    const ChildResult none = onShare({"--db", missing.string(), "--list"}, share);
    EXPECT_EQ(none.exitCode, 0) << none.err;
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(onShare({"--db", missing.string(), "五金"}, share).exitCode, 2);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "new"));

    // The same program with another folder taken for the share writes here.
    testing::TempDir elsewhere;
    const ChildResult local = onShare({"--db", db_, "--delete", "灯具"}, elsewhere.str());
    EXPECT_EQ(local.exitCode, 0) << local.err;
    EXPECT_EQ(status(lamp).exists, false);
}

#ifdef _WIN32
// The program itself, no seam: a file on a drive Windows reports as a
// network drive (scripts/test-windows.sh maps N: so under Wine).
TEST_F(CliShareTest, TheProgramOnlyReadsAFileOnAMappedNetworkDrive) {
    const char* drive = std::getenv("COLLECTOR_TEST_NETWORK_DRIVE");
    if (!drive || !*drive) GTEST_SKIP() << "no network drive mapped for the tests";
    {
        const ChildResult seeded = plain({"--db", db_, "灯具"});
        ASSERT_EQ(seeded.exitCode, 0) << seeded.err;
    }
    // Copied onto the drive, as an office puts its file on a share.
    const std::filesystem::path folder =
        platform::toPath(std::string(drive) + "\\collector-test-" + std::to_string(GetCurrentProcessId()));
    std::filesystem::create_directories(folder);
    const std::filesystem::path onDrive = folder / "lingshishuj.mdb";
    std::filesystem::copy_file(platform::toPath(db_), onDrive);
    const std::string file = platform::fromPath(onDrive);
    const std::string before = bytesOf(onDrive);
    sim_->resetCounts();

    const ChildResult list = plain({"--db", file, "--list"});
    EXPECT_EQ(list.exitCode, 0) << list.err;
    EXPECT_EQ(list.out, "123\n灯具\n");
    const ChildResult print = plain({"--db", file, "灯具"});
    EXPECT_EQ(print.exitCode, 0) << print.err;
    EXPECT_EQ(print.out, expectedLines(gbk::fromUtf8("灯具")));
    const ChildResult collect = plain({"--db", file, "服装"});
    EXPECT_EQ(collect.exitCode, 2) << collect.err;
    EXPECT_EQ(lineCount(collect.err), 1u) << collect.err;
    EXPECT_NE(collect.err.find("is on a network file system or share (network drive) and is opened "
                               "read-only"),
              std::string::npos)
        << collect.err;
    EXPECT_EQ(sim_->requestCount(Route::Search), 0u);
    EXPECT_EQ(bytesOf(onDrive), before);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}
#endif

}  // namespace
}  // namespace collector
