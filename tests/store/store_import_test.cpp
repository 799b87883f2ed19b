// importKeywords between two database files: each keyword's outcome in the
// source's order, the progress told after each, and a stop asked for between
// keywords ending the import there, with nothing of a later keyword copied.
// The source read through ImportSource: never written, an older build's
// keywords taken as complete, a file of another kind refused, a keyword a
// live process collects into it not copied.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "store/sqlite/import_source.h"
#include "store/sqlite/sqlite_store.h"
#include "store/store_import.h"
#include "store_test_support.h"
#include "temp_dir.h"

namespace collector {
namespace {

void seed(Store& store, const std::string& keyword, int members) {
    ASSERT_TRUE(store.claimTask(keyword, ClaimMode::NewSearch));
    std::vector<std::string> queue;
    for (int i = 0; i < members; ++i) queue.push_back(keyword + std::to_string(i));
    ASSERT_TRUE(store.recordQueue(keyword, queue));
    // Claiming as a new search must succeed before recordQueue and recordMember, which number
    // members from 1 to match their queue positions; release then lets the keyword go. For
    // example, seed(from, "lamp", 3) leaves lamp0, lamp1 and lamp2 collected and unclaimed. A
    // keyword still claimed is refused by the import, as the live-process test shows.
    for (int i = 0; i < members; ++i)
        ASSERT_TRUE(store.recordMember(keyword, i + 1,
                                       testing::numberedRecord(keyword + std::to_string(i)),
                                       MemberState::Collected, 1));
    store.release(keyword);
}

TEST(StoreImport, OutcomesProgressAndAStopBetweenKeywords) {
    testing::TempDir dir;
    SqliteStore from((dir / "from.mdb").string());
    ASSERT_TRUE(from.ok());
    const std::vector<std::string> names = {"lamp", "desk", "chair", "rug"};
    for (const auto& k : names) seed(from, k, 3);
    // The list holds exactly the four seeded names in seeding order. Any other table the store
    // keeps is left out; the older-build test below shows one named 123.
    EXPECT_EQ(importableKeywords(from), names) << "the start table is no keyword to import";

    struct Case {
        const char* what;
        int stopAfter;  // keywords done before the stop is asked for; -1: never
        std::vector<ImportOutcome::Kind> kinds;
    } cases[] = {
        {"whole", -1,
         {ImportOutcome::Copied, ImportOutcome::Exists, ImportOutcome::Copied, ImportOutcome::Copied}},
        {"stopped after two", 2, {ImportOutcome::Copied, ImportOutcome::Exists}},
        {"stopped at once", 0, {}},
    };
    // Each case gets a fresh target, so what one case copies cannot change the next case's
    // outcomes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempDir toDir;
        SqliteStore to((toDir / "to.mdb").string());
        ASSERT_TRUE(to.ok());
        // Because the target already holds desk, the import reports Exists for desk in every case
        // and leaves its single row alone.
        seed(to, "desk", 1);  // the target has desk already
        std::vector<std::pair<std::size_t, std::size_t>> told;
        std::size_t done = 0;
        // The stop predicate is asked before each keyword. With stopAfter 2, lamp is copied (done
        // becomes 1) and desk is reported as Exists (done becomes 2); the predicate is then true,
        // so chair and rug yield no outcome. With stopAfter 0, it is true before lamp, so there
        // are no outcomes and no progress calls.
        const auto outcomes = importKeywords(
            from, to,
            [&](const ImportOutcome&, std::size_t d, std::size_t total) {
                // The total passed is the source's keyword count, which is 4 even when the import
                // stops early.
                told.emplace_back(d, total);
                done = d;
            },
            [&] { return c.stopAfter >= 0 && done >= static_cast<std::size_t>(c.stopAfter); });
        ASSERT_EQ(outcomes.size(), c.kinds.size());
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            EXPECT_EQ(outcomes[i].keyword, names[i]);
            EXPECT_EQ(outcomes[i].kind, c.kinds[i]);
            // The i-th report reads (i + 1, 4): progress comes once per finished keyword, counting
            // from one.
            EXPECT_EQ(told[i], std::make_pair(i + 1, names.size()));
        }
        // Skipped keywords bring no progress call, so there is exactly one report per outcome.
        EXPECT_EQ(told.size(), outcomes.size());
        for (std::size_t i = 0; i < names.size(); ++i) {
            const std::string& k = names[i];
            if (k == "desk") {
                EXPECT_EQ(to.rows(k).size(), 1u) << "the target's own keyword is left as it was";
            } else if (i < outcomes.size()) {
                EXPECT_EQ(to.rows(k), from.rows(k)) << k;
                EXPECT_TRUE(to.status(k).complete()) << k;
            } else {
                // A keyword after the stop must have no rows in the target, although storedName
                // still returns the keyword itself.
                EXPECT_TRUE(to.rows(k).empty()) << k << " came after the stop";
                EXPECT_EQ(to.storedName(k), k);
            }
        }
        // lamp was the first keyword copied; its claim in the target must already be released once
        // the import returns.
        EXPECT_FALSE(to.holder("lamp")) << "claims are given up keyword by keyword";
    }
}

// The whole file is read as raw bytes so that a before-and-after comparison can prove nothing
// wrote to it.
std::string bytesOf(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The columns of a keyword table as builds before the task state made them.
constexpr const char* kOlderColumns =
    "(编号 TEXT, 公司名称 TEXT, 联系人 TEXT, 用户账号 TEXT, 部门 TEXT, 职位 TEXT, 称呼 TEXT, "
    "电话 TEXT, 传真 TEXT, 移动电话 TEXT, 地址 TEXT, 邮编 TEXT, 网站 TEXT)";

TEST(ImportSource, AnOlderBuildsFileIsReadWithoutAChangeAndItsKeywordsComeComplete) {
    testing::TempDir dir;
    const auto path = dir / "old.mdb";
    // RawDatabase opens without a create flag, so the file must exist before SQLite can turn an
    // empty file into a database.
    std::ofstream(path, std::ios::binary).flush();  // an empty file: an empty database
    {
        testing::RawDatabase raw(path.string(), true);
        ASSERT_TRUE(raw.ok());
        // Three tables are created: 123, which is not imported; lamp with three rows; and empty
        // with none. That is why only two outcomes are expected.
        ASSERT_TRUE(raw.execute(std::string("CREATE TABLE \"123\" ") + kOlderColumns + ";" +
                                "CREATE TABLE lamp " + kOlderColumns + ";" +
                                "INSERT INTO lamp (公司名称, 用户账号, 电话) VALUES "
                                "('A', 'alpha', '010-1'), ('B', '张三', ''), ('C', '', '');" +
                                "CREATE TABLE empty " + kOlderColumns + ";"))
            << raw.lastError();
    }
    // Both the file's bytes and the number of entries in its folder are recorded, so any write or
    // any journal file left beside the source would show.
    const std::string before = bytesOf(path);
    const auto folderBefore = std::distance(std::filesystem::directory_iterator(dir.path()),
                                            std::filesystem::directory_iterator());

    testing::TempDir toDir;
    SqliteStore to((toDir / "to.mdb").string());
    ASSERT_TRUE(to.ok());
    {
        ImportSource::Problem problem;
        std::string why;
        auto source = ImportSource::open(path.string(), problem, why);
        ASSERT_TRUE(source) << why;
        EXPECT_EQ(problem, ImportSource::Problem::None);
        // With no progress or stop callbacks given, both keywords are imported in the order the
        // file holds them.
        const auto outcomes = importKeywords(source->store(), to);
        ASSERT_EQ(outcomes.size(), 2u);
        EXPECT_EQ(outcomes[0].kind, ImportOutcome::Copied) << outcomes[0].why;
        EXPECT_EQ(outcomes[1].kind, ImportOutcome::Copied) << outcomes[1].why;
    }
    EXPECT_EQ(bytesOf(path), before) << "the source file is never written";
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              folderBefore)
        << "nothing is left beside it";

    // Its rows are its members, in their order, complete; when they were
    // first collected is not known.
    const auto rows = to.rows("lamp");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1][kCompany], "B");
    EXPECT_EQ(rows[0][kTelephone], "010-1");
    const auto task = to.load("lamp");
    ASSERT_TRUE(task);
    // The queue comes from the column where the rows inserted alpha, 张三 and ''. The middle value
    // is compared as GBK bytes, and the empty value is kept as an empty member.
    EXPECT_EQ(task->queue, (std::vector<std::string>{"alpha", testing::gbkText("张三"), ""}));
    EXPECT_EQ(task->states, std::vector<MemberState>(3, MemberState::Collected));
    EXPECT_TRUE(to.status("lamp").complete());
    // A zero collection time stands for the unknown moment the older build collected the row.
    for (const RowState& r : to.rowStates("lamp")) EXPECT_EQ(r.collectedAtMs, 0);
    // An empty table of an older build is a search still to make.
    EXPECT_EQ(to.status("empty").search, SearchState::Pending);
}

TEST(ImportSource, AFileThatIsNoDatabaseOfThisProgramIsRefusedAndLeftAsItWas) {
    testing::TempDir dir;
    // Each case must come back as NotADatabase with a reason, and its file must be unchanged. The
    // three cases are an empty file, a text file, and a real SQLite file holding only a table of
    // another kind.
    struct Case {
        const char* name;
        std::string content;
        const char* otherTables;  // SQL run in it first, when it is a database
    } cases[] = {
        {"empty.mdb", "", nullptr},
        {"text.mdb", "not a database at all\n", nullptr},
        {"other.db", "", "CREATE TABLE invoices (number INTEGER, amount REAL)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / c.name;
        // For other.db the empty write only creates the file, which RawDatabase then fills with
        // the unrelated table.
        std::ofstream(path, std::ios::binary) << c.content;
        if (c.otherTables) {
            testing::RawDatabase raw(path.string(), true);
            ASSERT_TRUE(raw.execute(c.otherTables)) << raw.lastError();
        }
        const std::string before = bytesOf(path);
        ImportSource::Problem problem;
        std::string why;
        EXPECT_FALSE(ImportSource::open(path.string(), problem, why));
        EXPECT_EQ(problem, ImportSource::Problem::NotADatabase) << why;
        EXPECT_FALSE(why.empty());
        EXPECT_EQ(bytesOf(path), before);
    }
}

TEST(ImportSource, AKeywordALiveProcessCollectsIntoTheFileIsNotCopied) {
    testing::TempDir dir;
    const std::string path = (dir / "busy.mdb").string();
    // This store keeps the file open for the whole test, so the import reads a file another
    // connection is writing.
    SqliteStore collecting(path);  // this process, alive, collects lamp into it
    ASSERT_TRUE(collecting.ok());
    seed(collecting, "desk", 2);
    // lamp stays claimed with one of its three members collected; desk was seeded and released, so
    // it is free to copy.
    ASSERT_TRUE(collecting.claimTask("lamp", ClaimMode::NewSearch));
    ASSERT_TRUE(collecting.recordQueue("lamp", {"a", "b", "c"}));
    ASSERT_TRUE(collecting.recordMember("lamp", 1, testing::numberedRecord("a"),
                                        MemberState::Collected, 1));

    testing::TempDir toDir;
    SqliteStore to((toDir / "to.mdb").string());
    ImportSource::Problem problem;
    std::string why;
    auto source = ImportSource::open(path, problem, why);
    ASSERT_TRUE(source) << why;
    const auto outcomes = importKeywords(source->store(), to);
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].keyword, "desk");
    EXPECT_EQ(outcomes[0].kind, ImportOutcome::Copied);
    EXPECT_EQ(outcomes[1].keyword, "lamp");
    EXPECT_EQ(outcomes[1].kind, ImportOutcome::BeingCollected);
    // A BeingCollected outcome counts as refused, and nothing of lamp reaches the target.
    EXPECT_TRUE(outcomes[1].refused());
    EXPECT_FALSE(to.status("lamp").exists);

    // Once it is done and let go, it is copied whole.
    ASSERT_TRUE(collecting.recordMember("lamp", 2, testing::numberedRecord("b"),
                                        MemberState::Collected, 1));
    ASSERT_TRUE(collecting.recordMember("lamp", 3, testing::numberedRecord("c"),
                                        MemberState::Collected, 1));
    collecting.release("lamp");
    // The source is opened again after the release so that the import reads lamp's finished,
    // unclaimed state.
    source = ImportSource::open(path, problem, why);
    ASSERT_TRUE(source) << why;
    const auto again = importKeywords(source->store(), to);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[1].kind, ImportOutcome::Copied);
    EXPECT_EQ(to.rows("lamp").size(), 3u);
    EXPECT_TRUE(to.status("lamp").complete());
}

}  // namespace
}  // namespace collector
