// collector-cli as a user runs it: a child process against the simulator on
// 127.0.0.1, with its database in a temporary folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "child_process.h"
#include "common/gbk_text.h"
#include "common/platform.h"
#include "export_test_support.h"
#include "marketsim/marketsim.h"
#include "store/sqlite/task_database.h"
#include "temp_dir.h"
#include "tsv_output.h"

namespace collector {
namespace {

using marketsim::Route;
using testing::ChildResult;
using testing::runChild;
using testing::TempDir;

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::string expectedLines(const marketsim::Simulator& sim, const std::string& keywordGbk) {
    std::string out;
    for (const auto& id : sim.memberIds(keywordGbk))
        out += cli::tsvLine(keywordGbk, sim.expectedRecord(id));
    return out;
}

class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
        marketsim::Options o;
        o.members = 30;
        sim_ = std::make_unique<marketsim::Simulator>(o);
        ASSERT_TRUE(sim_->start());
        db_ = (dir_ / "store.mdb").string();
    }
    ChildResult cli(std::vector<std::string> args, bool withDb = true) {
        if (withDb) args.insert(args.begin(), {"--db", db_});
        const Settings s = sim_->settings();
        return runChild(COLLECTOR_CLI_PATH, args,
                        {{"COLLECTOR_SEARCH_HOST", s.searchHost},
                         {"COLLECTOR_CARD_HOST", s.cardHost},
                         {"COLLECTOR_MEMBER_DOMAIN", s.memberDomain}});
    }

    TempDir dir_;
    std::string db_;
    std::unique_ptr<marketsim::Simulator> sim_;
};

TEST_F(CliTest, CollectsStoresAndReloads) {
    const std::string keyword = gbk::fromUtf8("灯具");
    const ChildResult first = cli({"灯具"});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(first.out, expectedLines(*sim_, keyword));
    EXPECT_EQ(sim_->requestCount(Route::Search), 1u);

    // The rows are in the database, in queue order.
    {
        TaskDatabase db;
        ASSERT_TRUE(db.prepareTemporaryDatabase(db_));
        const auto rows = db.reloadTaskRows(keyword);
        const auto ids = sim_->memberIds(keyword);
        ASSERT_EQ(rows.size(), ids.size());
        for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(rows[i], sim_->expectedRecord(ids[i]));
    }

    // Asked again, the keyword is printed from the database: no request.
    sim_->resetCounts();
    const ChildResult again = cli({"灯具"});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(again.out, first.out);
    EXPECT_EQ(sim_->requestCount(Route::Search), 0u);
    EXPECT_EQ(sim_->requestCount(Route::Card), 0u);

    // A keyword differing only in letter case is a new search; "123" is the
    // table every database starts with and is printed from it (empty).
    const ChildResult list = cli({"--list"});
    ASSERT_EQ(list.exitCode, 0);
    EXPECT_EQ(lines(list.out), (std::vector<std::string>{"123", "灯具"}));
    sim_->resetCounts();
    const ChildResult numbers = cli({"123"});
    EXPECT_EQ(numbers.exitCode, 0);
    EXPECT_EQ(numbers.out, "");
    EXPECT_EQ(sim_->requestCount(Route::Search), 0u);
}

TEST_F(CliTest, ParallelKeywordsKeepQueueOrderAndWholeLines) {
    std::vector<std::string> args = {"--jobs", "4"};
    std::map<std::string, std::string> expected;
    for (int k = 0; k < 7; ++k) {
        const std::string kw = "kw" + std::to_string(k);
        args.push_back(kw);
        expected[kw] = expectedLines(*sim_, kw);
    }
    const ChildResult r = cli(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::map<std::string, std::string> got;
    for (const std::string& line : lines(r.out)) got[line.substr(0, line.find('\t'))] += line + "\n";
    EXPECT_EQ(got, expected);
}

TEST_F(CliTest, RefusedKeywordsFetchNothing) {
    struct Case {
        const char* name;
        std::string keyword;
    } cases[] = {
        {"empty", ""},
        {"GBK-only character", "灯乂"},
        {"no GBK code at all", "lamp\xF0\x9F\x92\xA1"},
#ifndef _WIN32  // a Windows command line is UTF-16: it cannot carry bytes that are not UTF-8
        {"invalid UTF-8", "lamp\xFF"},
#endif
    };
    for (const auto& c : cases) {
        const ChildResult r = cli({"ok", c.keyword});
        EXPECT_EQ(r.exitCode, 2) << c.name;
        EXPECT_NE(r.err.find("\"" + c.keyword + "\""), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.name;
    }
    EXPECT_EQ(sim_->requestCount(Route::Search), 0u);
}

TEST_F(CliTest, UsageErrors) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--jobs", "0", "a"},
        {"--jobs", "11", "a"},
        {"--jobs", "x", "a"},
        {"--bogus", "a"},
        {"--db"},
        {"--list", "extra"},
        {"--csv"},
        {"--merge"},
        {"--list", "--merge", "m.xlsx"},
        {"--list", "--csv", "d"},
        {"--csv", "d"},
    };
    for (const auto& args : cases) {
        const ChildResult r = cli(args, false);
        EXPECT_EQ(r.exitCode, 2);
        // What is wrong, in one line, and where the help is.
        EXPECT_NE(r.err.find("see collector-cli --help"), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    EXPECT_EQ(sim_->requestCount(Route::Search), 0u);
}

TEST_F(CliTest, UnusableDatabaseStillPrintsRows) {
    {
        std::ofstream garbage(db_, std::ios::binary);
        garbage << std::string(4096, '\x5A') << "not a database";
    }
    const ChildResult r = cli({"lamp"});
    EXPECT_EQ(r.exitCode, 1) << "the rows were not stored";
    EXPECT_NE(r.err.find("rows will not be stored"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, expectedLines(*sim_, "lamp"));
    // The foreign file is left as it was.
    EXPECT_EQ(std::filesystem::file_size(db_), 4096u + 14u);
}

// The first sheet of a workbook as read by openpyxl: one line per row, cells
// tab-separated and escaped like the CLI's output.
std::string readWorkbook(const TempDir& dir, const std::filesystem::path& xlsx) {
    const auto script = dir / "read.py";
    std::ofstream(script) << R"PY(
import sys, openpyxl
sys.stdout.reconfigure(encoding="utf-8", newline="\n")
esc = {ord("\\"): "\\\\", ord("\t"): "\\t", ord("\r"): "\\r", ord("\n"): "\\n"}
ws = openpyxl.load_workbook(sys.argv[1], read_only=True).worksheets[0]
for row in ws.iter_rows(values_only=True):
    print("\t".join((v if isinstance(v, str) else "" if v is None else "#" + repr(v)).translate(esc) for v in row))
)PY";
    const ChildResult r =
        runChild(testing::kPythonReader, {testing::readerPath(script), testing::readerPath(xlsx)});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
}

TEST_F(CliTest, WritesAWorkbookPerKeyword) {
    const auto out = dir_ / "books";
    // "a/b" and "a_b" come to the same safe name: each keeps a file of its own.
    const ChildResult r = cli({"--xlsx", out.string(), "--jobs", "1", "a/b", "a_b"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string heading =
        "公司名称\t联系人\t用户账户\t部门\t职位\t称呼\t电话\t传真\t移动电话\t地址\t邮编\t网站\n";
    auto rowsOf = [&](const std::string& keyword) {
        std::string text = heading;
        for (const auto& id : sim_->memberIds(keyword)) {
            const std::string line = cli::tsvLine(keyword, sim_->expectedRecord(id));
            text += line.substr(line.find('\t') + 1);
        }
        return text;
    };
    EXPECT_EQ(readWorkbook(dir_, out / "a_b.xlsx"), rowsOf("a/b"));
    EXPECT_EQ(readWorkbook(dir_, out / "a_b (2).xlsx"), rowsOf("a_b"));

    // A reloaded keyword is exported from the database; an unwritable folder
    // is reported and gives a failing exit code.
    std::filesystem::remove_all(out);
    const ChildResult again = cli({"--xlsx", out.string(), "a/b"});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(readWorkbook(dir_, out / "a_b.xlsx"), rowsOf("a/b"));
    std::ofstream(dir_ / "plainfile") << "x";
    const ChildResult blocked = cli({"--xlsx", (dir_ / "plainfile").string(), "a/b"});
    EXPECT_EQ(blocked.exitCode, 1);
    EXPECT_NE(blocked.err.find("could not be written"), std::string::npos) << blocked.err;
    EXPECT_EQ(blocked.out, again.out);
}

// The twelve fields of `record` as UTF-8 cells.
std::vector<std::string> utf8Cells(const ContactRecord& record) {
    std::vector<std::string> cells;
    for (const auto& f : record.fields) cells.push_back(gbk::toUtf8(f));
    return cells;
}

const std::vector<std::string> kHeadings = {"公司名称", "联系人", "用户账户", "部门",
                                            "职位",     "称呼",   "电话",     "传真",
                                            "移动电话", "地址",   "邮编",     "网站"};

TEST_F(CliTest, WritesACsvFilePerKeywordNamedLikeTheWorkbooks) {
    const auto out = dir_ / "lists";
    // "a/b" and "a_b" come to one safe name, "ＬＥＤ" and "ｌｅｄ", "ДОМ" and
    // "дом" differ only in letter case (one file on Windows): each keyword
    // keeps a file of its own. ("Lamp" and "lamp" are one keyword: one table.)
    const ChildResult r =
        cli({"--csv", out.string(), "--xlsx", out.string(), "--jobs", "1", "a/b", "a_b", "Lamp",
             "lamp", "ＬＥＤ", "ｌｅｄ", "ДОМ", "дом"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(std::filesystem::exists(out / "lamp (2).csv"));
    const std::pair<std::string, std::string> files[] = {
        {"a/b", "a_b"},   {"a_b", "a_b (2)"},     {"Lamp", "Lamp"},
        {"ＬＥＤ", "ＬＥＤ"}, {"ｌｅｄ", "ｌｅｄ (2)"}, {"ДОМ", "ДОМ"},   {"дом", "дом (2)"}};
    for (const auto& [keyword, name] : files) {
        SCOPED_TRACE(keyword);
        // The names are UTF-8: made into paths as the program makes them (a
        // plain std::string is not read as UTF-8 on Windows).
        const auto file = [&](const char* extension) {
            return out / platform::toPath(name + extension);
        };
        const auto csv = testing::readCsv(dir_, file(".csv"));
        EXPECT_TRUE(csv.bom);
        std::vector<std::vector<std::string>> expected = {kHeadings};
        for (const auto& id : sim_->memberIds(gbk::fromUtf8(keyword)))
            expected.push_back(utf8Cells(sim_->expectedRecord(id)));
        EXPECT_EQ(csv.rows, expected);
        const auto sheets = testing::readSheets(dir_, file(".xlsx"));
        ASSERT_EQ(sheets.size(), 1u);
        EXPECT_EQ(sheets[0].rows, expected);
        EXPECT_NE(r.err.find(keyword + ": " + std::to_string(expected.size() - 1) +
                             " rows written to " + platform::fromPath(file(".csv"))),
                  std::string::npos)
            << r.err;
    }

    // A folder that cannot be made: said, and the exit code says it.
    std::ofstream(dir_ / "plainfile") << "x";
    const ChildResult blocked = cli({"--csv", (dir_ / "plainfile").string(), "a/b"});
    EXPECT_EQ(blocked.exitCode, 1);
    EXPECT_NE(blocked.err.find("could not be written"), std::string::npos) << blocked.err;
}

TEST_F(CliTest, MergesNamedKeywordsOrEveryStoredOne) {
    const auto book = dir_ / "合并.xlsx";
    const ChildResult r = cli({"--merge", book.string(), "led", "灯具"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Each member once, at its first place in keyword order then row order.
    auto merged = [&](const std::vector<std::string>& names) {
        std::vector<std::vector<std::string>> all;
        std::set<std::string> seen;
        for (const std::string& keyword : names) {
            if (keyword == "123") continue;  // the empty table every database has
            for (const auto& id : sim_->memberIds(gbk::fromUtf8(keyword))) {
                const ContactRecord record = sim_->expectedRecord(id);
                if (!record[kLoginId].empty() && !seen.insert(record[kLoginId]).second) continue;
                auto cells = utf8Cells(record);
                cells.insert(cells.begin(), keyword);
                all.push_back(cells);
            }
        }
        return all;
    };
    auto check = [&](const std::vector<testing::SheetReadBack>& sheets,
                     const std::vector<std::string>& names) {
        const auto all = merged(names);
        ASSERT_EQ(sheets.size(), names.size() + 1);
        EXPECT_EQ(sheets[0].name, "全部");
        ASSERT_FALSE(sheets[0].rows.empty());
        EXPECT_EQ(sheets[0].rows[0].at(0), "关键词");
        EXPECT_EQ(
            std::vector<std::vector<std::string>>(sheets[0].rows.begin() + 1, sheets[0].rows.end()),
            all);
        for (std::size_t k = 0; k < names.size(); ++k) {
            EXPECT_EQ(sheets[k + 1].name, names[k]);
            const std::size_t rows =
                names[k] == "123" ? 0 : sim_->memberIds(gbk::fromUtf8(names[k])).size();
            EXPECT_EQ(sheets[k + 1].rows.size(), rows + 1);
        }
    };
    check(testing::readSheets(dir_, book), {"led", "灯具"});
    EXPECT_NE(r.err.find("merged workbook written to " + book.string()), std::string::npos)
        << r.err;

    // Without keywords: every stored keyword in the order the database lists
    // them (the tables of the two keywords collected side by side were made
    // in either order), but not the empty start table "123" every database
    // has; nothing fetched, nothing printed.
    sim_->resetCounts();
    const ChildResult stored = cli({"--merge", book.string()});
    ASSERT_EQ(stored.exitCode, 0) << stored.err;
    EXPECT_EQ(stored.out, "");
    EXPECT_EQ(sim_->requestCount(Route::Search), 0u);
    std::vector<std::string> listed;
    {
        TaskDatabase db;
        ASSERT_TRUE(db.prepareTemporaryDatabase(db_));
        for (const std::string& name : db.loadStoredTableNames())
            listed.push_back(gbk::toUtf8(name));
    }
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0], "123");
    EXPECT_EQ(std::set<std::string>(listed.begin() + 1, listed.end()),
              (std::set<std::string>{"led", "灯具"}));
    check(testing::readSheets(dir_, book), {listed[1], listed[2]});

    // Named, the start table is merged like any keyword.
    const ChildResult named = cli({"--merge", book.string(), "123", "led"});
    ASSERT_EQ(named.exitCode, 0) << named.err;
    check(testing::readSheets(dir_, book), {"123", "led"});

    // A start table that holds rows is merged with every stored keyword.
    {
        TaskDatabase db;
        ASSERT_TRUE(db.prepareTemporaryDatabase(db_));
        ContactRecord row;
        row[kLoginId] = "only-in-123";
        ASSERT_TRUE(db.insertContactRow("123", row));
    }
    ASSERT_EQ(cli({"--merge", book.string()}).exitCode, 0);
    const auto sheets = testing::readSheets(dir_, book);
    ASSERT_EQ(sheets.size(), 4u);
    EXPECT_EQ(sheets[1].name, "123");
    ASSERT_EQ(sheets[1].rows.size(), 2u);
    EXPECT_EQ(sheets[1].rows[1].at(kLoginId), "only-in-123");
}

TEST_F(CliTest, MergeTargetIsCheckedAndItsFolderMade) {
    // A name that is not *.xlsx is refused before anything is fetched.
    for (const std::string name : {"m.csv", "m", "m.xlsx.txt", "m.xls"}) {
        const ChildResult r = cli({"--merge", (dir_ / name).string(), "led"});
        EXPECT_EQ(r.exitCode, 2) << name;
        EXPECT_EQ(r.err, "collector-cli: the merged workbook must be named *.xlsx: " +
                             (dir_ / name).string() + "\n");
        EXPECT_TRUE(r.out.empty()) << name;
        EXPECT_FALSE(std::filesystem::exists(dir_ / name)) << name;
    }
    EXPECT_EQ(sim_->requestCount(Route::Search), 0u);

    // Letter case of the extension is ignored; a missing folder is made.
    const auto book = dir_ / "new" / "sub" / "M.XLSX";
    const ChildResult r = cli({"--merge", book.string(), "led"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto sheets = testing::readSheets(dir_, book);
    ASSERT_EQ(sheets.size(), 2u);
    EXPECT_EQ(sheets[1].name, "led");
    EXPECT_EQ(sheets[1].rows.size(), sim_->memberIds("led").size() + 1);
}

TEST_F(CliTest, FileNameClashesFollowTheCommandLineOrder) {
    // "a_b" is stored, so it is exported (from the database) before "a/b" is
    // collected; "a/b" still comes first on the command line and keeps the
    // plain name.
    ASSERT_EQ(cli({"a_b"}).exitCode, 0);
    const auto out = dir_ / "lists";
    const ChildResult r = cli({"--csv", out.string(), "a/b", "a_b"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const auto& [keyword, name] :
         {std::pair<std::string, std::string>{"a/b", "a_b"}, {"a_b", "a_b (2)"}}) {
        SCOPED_TRACE(keyword);
        std::vector<std::vector<std::string>> expected = {kHeadings};
        for (const auto& id : sim_->memberIds(keyword))
            expected.push_back(utf8Cells(sim_->expectedRecord(id)));
        EXPECT_EQ(testing::readCsv(dir_, out / (name + ".csv")).rows, expected);
    }
}

TEST_F(CliTest, ChangedCellsAreSaidOnStandardError) {
    {
        TaskDatabase db;
        ASSERT_TRUE(db.prepareTemporaryDatabase(db_));
        ASSERT_EQ(db.createTaskTable((dir_.path()).string() + "/", "store.mdb", "bad",
                                     taskTableColumns()),
                  0);
        ContactRecord r;
        r[kCompany] = "Acme\xFF";  // a byte that is not GBK
        r[kLoginId] = "acme";
        ASSERT_TRUE(db.insertContactRow("bad", r));
    }
    const ChildResult r =
        cli({"--csv", (dir_ / "out").string(), "--merge", (dir_ / "m.xlsx").string(), "bad"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("bad: 1 rows written to " + (dir_ / "out" / "bad.csv").string() +
                         " (1 cell changed: 1 with bytes that are not GBK replaced by U+FFFD)"),
              std::string::npos)
        << r.err;
    // On "全部" and on the keyword's sheet.
    EXPECT_NE(r.err.find("(2 cells changed: 2 with bytes that are not GBK replaced by U+FFFD)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(testing::readCsv(dir_, dir_ / "out" / "bad.csv").rows.at(1).at(0),
              "Acme\xEF\xBF\xBD");
}

TEST(TsvOutput, EscapesSeparatorsInsideFields) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},         {"a\tb", "a\\tb"},   {"a\nb", "a\\nb"},
        {"a\r\nb", "a\\r\\nb"},     {"a\\b", "a\\\\b"},  {"", ""},
        {"\\t", "\\\\t"},
    };
    for (const auto& c : cases) EXPECT_EQ(cli::escapeField(c.in), c.out) << c.in;
    ContactRecord r;
    r[kCompany] = gbk::fromUtf8("公司\t甲");
    r[kWebSite] = "x\n";
    EXPECT_EQ(cli::tsvLine("k", r), "k\t公司\\t甲\t\t\t\t\t\t\t\t\t\t\tx\\n\n");
}

}  // namespace
}  // namespace collector
