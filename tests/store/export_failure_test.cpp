// Every export (CSV, workbook, merged workbook) writes atomically: a failure
// says why and leaves an older file of that name and its folder as they were;
// a cancel does the same; the data go to a temporary file with an ASCII name
// beside the target, also when the target's name is Chinese.

#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#endif

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "export_test_support.h"
#include "export/csv_export.h"
#include "export/merged_workbook.h"
#include "common/platform.h"
#include "export/workbook_export.h"
#include "store_test_support.h"

namespace collector {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Checks that the CSV, workbook and merged-workbook exports fail and cancel without touching an
// older target or leaving files behind. Writer puts the three exports behind one signature, so
// both tests loop over writers() alike, with rows from numberedRows. The failure test prepares a
// folder per FailureCase, runs the export in a forked child (as another user, or under a file-size
// cap, where the case says so) and expects a reply starting with "failed: ", the old content and
// an unchanged folder listing. The cancel test stops an export from its progress callback, catches
// the temporary file beside the target mid-write, checks that its name is ASCII, then runs the
// export to completion.
std::vector<ContactRecord> numberedRows(std::size_t count) {
    std::vector<ContactRecord> rows;
    for (std::size_t i = 0; i < count; ++i) {
        ContactRecord r = testing::numberedRecord(std::to_string(i));
        // The company field is testing::gbkText's result plus the row index, so rows differ from
        // one another and carry non-ASCII text.
        r[kCompany] = testing::gbkText("杭州照明") + std::to_string(i);
        rows.push_back(std::move(r));
    }
    return rows;
}

// Pairs a label for SCOPED_TRACE with a callable of one shared signature, so every test runs all
// three exports through the same loop.
struct Writer {
    const char* name;
    std::function<ExportResult(const std::string&, const std::vector<ContactRecord>&,
                               const ExportProgress&)>
        write;
};

const std::vector<Writer>& writers() {
    // Built once on first call. The merged writer splits rows at half into keywords "a" and "b":
    // 20000 rows give 10000 each, 3000 give 1500 each, and an odd count such as 5 puts 2 in "a"
    // and 3 in "b".
    static const std::vector<Writer> w = {
        {"csv",
         [](const std::string& path, const std::vector<ContactRecord>& rows,
            const ExportProgress& progress) { return writeTaskCsv(path, rows, {}, progress); }},
        {"workbook",
         [](const std::string& path, const std::vector<ContactRecord>& rows,
            const ExportProgress& progress) { return writeTaskWorkbook(path, rows, progress); }},
        {"merged",
         [](const std::string& path, const std::vector<ContactRecord>& rows,
            const ExportProgress& progress) {
             const std::size_t half = rows.size() / 2;
             std::vector<KeywordRows> keywords(2);
             keywords[0].keyword = "a";
             keywords[0].rows.assign(rows.begin(), rows.begin() + static_cast<long>(half));
             keywords[1].keyword = "b";
             keywords[1].rows.assign(rows.begin() + static_cast<long>(half), rows.end());
             return writeMergedWorkbook(path, keywords, progress);
         }},
    };
    return w;
}

#ifndef _WIN32  // file-size limits and another user, in a forked child
// setUp builds the folder and returns the target; the two flags choose what the child does before
// the export runs.
struct FailureCase {
    const char* what;
    std::function<fs::path(const TempDir&)> setUp;  // gives the path to write
    bool asUnprivilegedUser;                        // root writes anywhere
    bool limitFileSize;                             // a full disk, as EFBIG
};

TEST(ExportFailureTest, AFailedExportSaysWhyAndLeavesTheOldFileAlone) {
    const std::vector<FailureCase> cases = {
        {"folder not writable",
         [](const TempDir& d) {
             // The temp folder is opened to 0755 so an unprivileged child can reach it; "out" gets
             // 0555 only after the old file is written, so the child can read the folder but
             // create nothing in it.
             fs::permissions(d.path(), fs::perms(0755));
             fs::create_directory(d / "out");
             std::ofstream(d / "out" / "task.out") << "old file";
             fs::permissions(d / "out", fs::perms(0555));
             return d / "out" / "task.out";
         },
         true, false},
        {"no space left for the file",
         [](const TempDir& d) {
             // The failure here comes from the 64 KiB size cap the child sets, not from the
             // folder.
             std::ofstream(d / "task.out") << "old file";
             return d / "task.out";
         },
         false, true},
        {"folder missing", [](const TempDir& d) { return d / "missing" / "task.out"; }, false,
         false},
        {"a folder of that name",
         [](const TempDir& d) {
             // The target is a directory, so is_regular_file is false, oldContent stays "" and
             // only the error and the listing are checked.
             fs::create_directory(d / "task.out");
             return d / "task.out";
         },
         false, false},
    };
    const auto rows = numberedRows(20000);
    for (const Writer& w : writers()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(w.name) + ": " + c.what);
            // A fresh folder per writer and case, so leftovers from one run cannot hide or cause a
            // failure in the next.
            TempDir dir;
            const fs::path target = c.setUp(dir);
            // Taken after setUp, so the comparison at the end sees only what the export itself
            // adds.
            const auto before = testing::folderEntries(dir.path());
            const std::string oldContent =
                fs::is_regular_file(target) ? testing::readFile(target) : "";
            const std::string outcome = testing::runInChild(
                [&] {
                    if (c.limitFileSize) {
                        // With SIGXFSZ ignored, a write past the limit returns EFBIG instead of
                        // killing the child, which lets the export report the failure.
                        signal(SIGXFSZ, SIG_IGN);
                        // Soft and hard limits are both 65536 bytes.
                        const rlimit limit{64 * 1024, 64 * 1024};
                        setrlimit(RLIMIT_FSIZE, &limit);
                    }
                    const ExportResult r = w.write(target.string(), rows, {});
                    // Three distinct replies, so the parent's message says whether the export
                    // claimed success, failed silently or failed with a reason.
                    if (r.ok) return std::string("reported success");
                    if (r.error.empty()) return std::string("failure without a reason");
                    return "failed: " + r.error;
                },
                c.asUnprivilegedUser);
            // rfind with position 0 matches only at the start, i.e. the reply begins with "failed:
            // ".
            EXPECT_EQ(outcome.rfind("failed: ", 0), 0u) << outcome;
            if (!oldContent.empty()) {
                EXPECT_EQ(testing::readFile(target), oldContent);
            }
            EXPECT_EQ(testing::folderEntries(dir.path()), before) << "files left over";
            // Only the unwritable-folder case creates "out"; its listing must still be the old
            // file alone.
            if (fs::is_directory(dir / "out")) {
                EXPECT_EQ(testing::folderEntries(dir / "out"), std::vector<std::string>{"task.out"});
            }
        }
    }
}

#endif

TEST(ExportFailureTest, CancelKeepsTheOldFileAndTheTemporaryNameIsAscii) {
    for (const Writer& w : writers()) {
        SCOPED_TRACE(w.name);
        TempDir dir;
        // A Chinese target name, carried between string and fs::path by platform::toPath and
        // platform::fromPath.
        const std::string name = "客户名单.out";
        const fs::path target = dir.path() / platform::toPath(name);
        std::ofstream(target) << "older list";
        std::vector<std::string> during;  // the folder while rows are written
        std::vector<std::size_t> seen;
        const ExportResult cancelled =
            w.write(platform::fromPath(target), numberedRows(3000), [&](std::size_t done) {
                seen.push_back(done);
                // Snapshots the folder once, at the first call with done above 0, when target and
                // temporary file both exist; hence exactly two entries are expected.
                if (during.empty() && done > 0) during = testing::folderEntries(dir.path());
                return done < 1000;
            });
        EXPECT_FALSE(cancelled.ok);
        EXPECT_TRUE(cancelled.cancelled);
        EXPECT_NE(cancelled.error, "");
        EXPECT_EQ(testing::readFile(target), "older list");
        EXPECT_EQ(testing::folderEntries(dir.path()), std::vector<std::string>{name});
        ASSERT_EQ(during.size(), 2u);
        // The listing is sorted, so the temporary name is whichever entry differs from the
        // target's.
        const std::string temp = during[0] == name ? during[1] : during[0];
        // Bytes are read as unsigned char: a signed char at 0x80 or above would be negative and
        // pass the check.
        for (unsigned char ch : temp) EXPECT_LT(ch, 0x80) << temp;
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.front(), 0u);

        // Not cancelled: the Chinese name is replaced, the progress ends at
        // the total, nothing else is left.
        seen.clear();
        const ExportResult done = w.write(platform::fromPath(target), numberedRows(3000), [&](std::size_t n) {
            seen.push_back(n);
            return true;
        });
        ASSERT_TRUE(done.ok) << done.error;
        EXPECT_NE(testing::readFile(target), "older list");
        EXPECT_EQ(testing::folderEntries(dir.path()), std::vector<std::string>{name});
        // Progress must not go backwards; for 3000 rows the callback must fire more than 10 and at
        // most 1002 times.
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
        EXPECT_GT(seen.size(), 10u);
        EXPECT_LE(seen.size(), 1002u);
    }
}

}  // namespace
}  // namespace collector
