// The task database on real SQLite files in temporary folders: the file and
// its first table, table names and values that must not be read as SQL, the
// column mapping, listing, reload order and many writer threads.

#include "store/sqlite/task_database.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/gbk_text.h"
#include "store_test_support.h"
#include "temp_dir.h"

namespace collector {
namespace {

namespace fs = std::filesystem;
using testing::gbkText;
using testing::numberedRecord;
using testing::RawDatabase;
using testing::TempDir;

const std::vector<std::string> kColumnsInTableOrder = {
    "编号", "地址", "公司名称", "用户账号", "电话", "传真", "称呼",
    "移动电话", "职位", "联系人", "邮编", "部门", "网站"};

// Name and declared type of each column of `table` (UTF-8), in order.
std::vector<std::pair<std::string, std::string>> tableColumns(const std::string& path,
                                                              const std::string& utf8Table) {
    std::string quoted = "\"";
    for (char c : utf8Table) quoted += (c == '"') ? std::string("\"\"") : std::string(1, c);
    quoted += '"';
    std::vector<std::pair<std::string, std::string>> out;
    // A separate connection, so the layout is read from the file itself rather than taken from
    // what TaskDatabase reports.
    RawDatabase raw(path);
    for (const auto& row : raw.query("PRAGMA table_info(" + quoted + ")"))
        out.emplace_back(row[1].value_or("?"), row[2].value_or("?"));
    return out;
}

// The table name is given in UTF-8 because that is how the file stores names, while TaskDatabase
// takes GBK.
void expectTaskTableLayout(const std::string& path, const std::string& utf8Table) {
    const auto columns = tableColumns(path, utf8Table);
    // The count is asserted before the loop so the index never runs past either vector.
    ASSERT_EQ(columns.size(), kColumnsInTableOrder.size()) << utf8Table;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        EXPECT_EQ(columns[i].first, kColumnsInTableOrder[i]) << utf8Table << " column " << i;
        EXPECT_EQ(columns[i].second, "TEXT") << utf8Table << " column " << i;
    }
}

class TaskDatabaseTest : public ::testing::Test {
protected:
    std::string runDir() const { return dir_.str(); }
    // The platform form of this path is checked by the first test.
    std::string dbPath() const { return databasePath(dir_.str()); }
    std::string dateFolder() const { return dir_.str() + "/date/"; }

    int create(TaskDatabase& db, const std::string& gbkName) {
        // Every task table here goes into the same date/lingshishuj.mdb that
        // prepareTemporaryDatabase opened, so rows inserted through db land in it.
        return db.createTaskTable(dateFolder(), "lingshishuj.mdb", gbkName, taskTableColumns());
    }

    TempDir dir_;
};

TEST_F(TaskDatabaseTest, FirstStartCreatesTheFileWithTable123AndLaterStartsOnlyOpenIt) {
    // The folder must not exist yet, so the test shows prepareTemporaryDatabase makes the folder
    // as well as the file.
    ASSERT_FALSE(fs::exists(dir_ / "date"));
#ifdef _WIN32
    EXPECT_EQ(dbPath(), runDir() + "\\date\\lingshishuj.mdb");  // as the title shows it
#else
    EXPECT_EQ(dbPath(), runDir() + "/date/lingshishuj.mdb");
#endif
    const ContactRecord first = numberedRecord("first");
    const ContactRecord lamp = numberedRecord(gbkText("灯具"));
    {
        // The inner scope closes this connection before the raw checks and the second start, so
        // the second open finds an existing file.
        TaskDatabase db;
        ASSERT_TRUE(db.prepareTemporaryDatabase(dbPath())) << db.error();
        EXPECT_TRUE(db.isOpen());
        EXPECT_EQ(db.error(), "");
        ASSERT_TRUE(fs::is_regular_file(dbPath()));
        EXPECT_EQ(db.loadStoredTableNames(), std::vector<std::string>{"123"});
        EXPECT_TRUE(db.insertContactRow("123", first));
        EXPECT_EQ(create(db, gbkText("灯具")), 0);
        EXPECT_TRUE(db.insertContactRow(gbkText("灯具"), lamp));
    }
    expectTaskTableLayout(dbPath(), "123");
    expectTaskTableLayout(dbPath(), "灯具");
    // WAL mode is kept in the file, so a fresh connection reading it shows TaskDatabase set it.
    EXPECT_EQ(RawDatabase(dbPath()).query("PRAGMA journal_mode").at(0).at(0), "wal");
    // The whole schema is captured so the second open can be shown to create or change nothing.
    const auto schemaBefore = RawDatabase(dbPath()).query("SELECT * FROM sqlite_master");

    // Second start: the file is opened, nothing is created, the rows are there.
    TaskDatabase again;
    ASSERT_TRUE(again.prepareTemporaryDatabase(dbPath())) << again.error();
    EXPECT_EQ(RawDatabase(dbPath()).query("SELECT * FROM sqlite_master"), schemaBefore);
    // Names come back in GBK and in creation order.
    EXPECT_EQ(again.loadStoredTableNames(), (std::vector<std::string>{"123", gbkText("灯具")}));
    EXPECT_EQ(again.reloadTaskRows("123"), std::vector<ContactRecord>{first});
    EXPECT_EQ(again.reloadTaskRows(gbkText("灯具")), std::vector<ContactRecord>{lamp});
}

TEST_F(TaskDatabaseTest, AnExistingFileWithoutTable123IsOpenedAsItIs) {
    {
        TaskDatabase maker;
        // The file is made only through createTaskTable, never prepared, so it has no table 123;
        // opening it later must not add one.
        ASSERT_EQ(maker.createTaskTable(dateFolder(), "lingshishuj.mdb", "other",
                                        taskTableColumns()),
                  0);
    }
    TaskDatabase db;
    ASSERT_TRUE(db.prepareTemporaryDatabase(dbPath())) << db.error();
    EXPECT_EQ(db.loadStoredTableNames(), std::vector<std::string>{"other"});
}

TEST_F(TaskDatabaseTest, ColumnsAreMappedByNameAndNumberLikeTextsStayText) {
    TaskDatabase db;
    ASSERT_TRUE(db.prepareTemporaryDatabase(dbPath())) << db.error();
    ContactRecord r;
    const char* letters[] = {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L"};
    // Each field gets a distinct letter in field order, so the expected row shows which column
    // each field index is written to.
    for (std::size_t k = 0; k < kContactFieldCount; ++k) r[k] = letters[k];
    ASSERT_TRUE(db.insertContactRow("123", r));
    ContactRecord numbers;
    numbers[kTelephone] = "0571-8888888";
    numbers[kPostcode] = "012345";
    numbers[kMobile] = "13800138000";
    numbers[kTitle] = "1.50";
    numbers[kFax] = "1e5";
    ASSERT_TRUE(db.insertContactRow("123", numbers));

    RawDatabase raw(dbPath());
    const auto rows = raw.query("SELECT * FROM \"123\" ORDER BY rowid");
    ASSERT_EQ(rows.size(), 2u) << raw.lastError();
    // 编号 地址 公司名称 用户账号 电话 传真 称呼 移动电话 职位 联系人 邮编 部门 网站
    const std::vector<std::optional<std::string>> expected = {
        std::nullopt, "J", "A", "C", "G", "H", "F", "I", "E", "B", "K", "D", "L"};
    EXPECT_EQ(rows[0], expected);
    EXPECT_EQ(rows[1][0], std::nullopt);

    // typeof shows each value is stored as text, so 012345 keeps its leading zero and 1.50 and 1e5
    // come back as written, not as numbers.
    const auto types = raw.query(
        "SELECT typeof(电话), 电话, typeof(邮编), 邮编, typeof(移动电话), 移动电话, "
        "typeof(职位), 职位, typeof(传真), 传真 FROM \"123\" WHERE rowid = 2");
    ASSERT_EQ(types.size(), 1u) << raw.lastError();
    const std::vector<std::optional<std::string>> expectedTypes = {
        "text", "0571-8888888", "text", "012345", "text", "13800138000",
        "text", "1.50",         "text", "1e5"};
    EXPECT_EQ(types[0], expectedTypes);
    // Reload maps the columns back to the same fields, in insertion order.
    EXPECT_EQ(db.reloadTaskRows("123"), (std::vector<ContactRecord>{r, numbers}));
}

TEST_F(TaskDatabaseTest, HostileTableNamesEachGetExactlyTheirOwnTable) {
    // Quotes, semicolons, SQL keywords, brackets and comment markers: each name must give exactly
    // one table of its own and leave 123 untouched.
    const std::vector<std::string> utf8Names = {
        "led lamp", "O'Neil", "a\"b", "x; drop table \"123\"", "select", "order",
        "t\"); DROP TABLE \"123\"; --", "'", "\"", "[x]", "a`b", "--", "灯具", "LED 灯具",
        "group by", "sqlite", "1; DELETE FROM \"123\""};
    TaskDatabase db;
    ASSERT_TRUE(db.prepareTemporaryDatabase(dbPath())) << db.error();
    const ContactRecord marker = numberedRecord("in 123");
    ASSERT_TRUE(db.insertContactRow("123", marker));

    std::vector<std::string> expectedNames = {"123"};
    for (const auto& utf8 : utf8Names) {
        // gbkText gives the GBK form TaskDatabase takes; the checks against the file use the UTF-8
        // source.
        const std::string name = gbkText(utf8.c_str());
        EXPECT_EQ(create(db, name), 0) << utf8;
        ContactRecord r = numberedRecord(name);
        r[kCompany] = name;
        EXPECT_TRUE(db.insertContactRow(name, r)) << utf8;
        expectedNames.push_back(name);
    }
    // A second create of an existing table is no failure and keeps its rows.
    EXPECT_EQ(create(db, "led lamp"), 0);

    EXPECT_EQ(db.loadStoredTableNames(), expectedNames);
    for (const auto& utf8 : utf8Names) {
        const std::string name = gbkText(utf8.c_str());
        const auto rows = db.reloadTaskRows(name);
        ASSERT_EQ(rows.size(), 1u) << utf8;
        EXPECT_EQ(rows[0][kCompany], name) << utf8;
        expectTaskTableLayout(dbPath(), utf8);
    }
    // The single marker row in 123 shows none of the names ran as SQL against it.
    EXPECT_EQ(db.reloadTaskRows("123"), std::vector<ContactRecord>{marker});

    // The file holds the names as UTF-8, exactly one table each.
    RawDatabase raw(dbPath());
    // rowid order of sqlite_master follows creation; entry 0 is 123 from the first open, hence the
    // offset of one, and the count shows the second create of "led lamp" added nothing.
    const auto stored = raw.query("SELECT name FROM sqlite_master WHERE type='table' ORDER BY rowid");
    ASSERT_EQ(stored.size(), utf8Names.size() + 1);
    for (std::size_t i = 0; i < utf8Names.size(); ++i) EXPECT_EQ(stored[i + 1][0], utf8Names[i]);
}

TEST_F(TaskDatabaseTest, ValuesAreStoredAndReloadedByteForByte) {
    std::string printable;
    // All 95 bytes from space to tilde, quotes and backslash included.
    for (int c = 0x20; c <= 0x7E; ++c) printable += static_cast<char>(c);
    struct Case {
        const char* what;
        std::string value;
    };
    const std::vector<Case> cases = {
        {"quote in a company name", "O'Brien Ltd"},
        {"every printable ASCII byte", printable},
        {"SQL in a value", "'); DROP TABLE \"123\"; --"},
        {"GBK Chinese", gbkText("杭州市西湖区文三路 上海某某灯具有限公司（总部）")},
        {"GBK with ASCII trail bytes", gbkText("丂乗亐")},
        {"empty", ""},
        {"leading zero", "012345"},
        {"tabs and line breaks", "a\tb\r\nc"},
        {"long text", std::string(20000, 'x') + gbkText("尾")},
        {"bytes that are not GBK text", std::string("ab\x80\xff\x81", 5)},
        {"a lone lead byte at the end", gbkText("灯") + "\xb5"},
    };
    TaskDatabase db;
    ASSERT_TRUE(db.prepareTemporaryDatabase(dbPath())) << db.error();
    const std::string table = gbkText("O'Brien 灯具");
    ASSERT_EQ(create(db, table), 0);
    std::vector<ContactRecord> inserted;
    for (const auto& c : cases) {
        // Each case goes into every field in turn, the other fields holding numberedRecord's
        // values.
        for (std::size_t k = 0; k < kContactFieldCount; ++k) {
            ContactRecord r = numberedRecord(c.what);
            r[k] = c.value;
            EXPECT_TRUE(db.insertContactRow(table, r)) << c.what << " in field " << k;
            inserted.push_back(r);
        }
    }
    const auto reloaded = db.reloadTaskRows(table);
    ASSERT_EQ(reloaded.size(), inserted.size());
    for (std::size_t i = 0; i < inserted.size(); ++i)
        EXPECT_EQ(reloaded[i], inserted[i]) << cases[i / kContactFieldCount].what << " in field "
                                            << i % kContactFieldCount;

    // Other tools see the texts as UTF-8 text.
    RawDatabase raw(dbPath());
    // LIKE with a UTF-8 pattern finds the row only if the value was stored as UTF-8 text.
    const auto rows = raw.query(
        "SELECT typeof(公司名称), 公司名称 FROM \"O'Brien 灯具\" WHERE 公司名称 LIKE '%文三路%'");
    ASSERT_EQ(rows.size(), 1u) << raw.lastError();
    EXPECT_EQ(rows[0][0], "text");
    EXPECT_EQ(rows[0][1], "杭州市西湖区文三路 上海某某灯具有限公司（总部）");
}

TEST_F(TaskDatabaseTest, ListingLeavesOutMSysNamesAndSQLiteTablesInCreationOrder) {
    TaskDatabase db;
    ASSERT_TRUE(db.prepareTemporaryDatabase(dbPath())) << db.error();
    // Creating these names succeeds; the listing below keeps beta, Alpha, msysx and MSy but drops
    // MSysACEs, MSysObjects and MSys.
    for (const char* name : {"MSysACEs", "MSysObjects", "beta", "Alpha", "msysx", "MSy", "MSys"})
        ASSERT_EQ(create(db, name), 0) << name;
    // A table made by another tool that makes SQLite add its sqlite_sequence.
    {
        // A separate connection adds a table behind TaskDatabase's back.
        RawDatabase writer(dbPath(), true);
        // AUTOINCREMENT makes SQLite create its internal sqlite_sequence, which the listing must
        // leave out while still listing counted.
        ASSERT_TRUE(writer.execute("CREATE TABLE counted (id INTEGER PRIMARY KEY AUTOINCREMENT)"))
            << writer.lastError();
    }
    ASSERT_EQ(RawDatabase(dbPath())
                  .query("SELECT count(*) FROM sqlite_master WHERE name='sqlite_sequence'")
                  .at(0)
                  .at(0),
              "1");
    EXPECT_EQ(db.loadStoredTableNames(),
              (std::vector<std::string>{"123", "beta", "Alpha", "msysx", "MSy", "counted"}));

    // A table created after a listing is in the next one.
    ASSERT_EQ(create(db, "zeta"), 0);
    // The listing is read anew on each call, so a later table appears at the end.
    EXPECT_EQ(db.loadStoredTableNames().back(), "zeta");
}

TEST_F(TaskDatabaseTest, TableNamesThatCannotBeStoredAreRefused) {
    TaskDatabase db;
    ASSERT_TRUE(db.prepareTemporaryDatabase(dbPath())) << db.error();
    // A name with SQLite's reserved sqlite_ prefix, one with an embedded NUL and one that is no
    // valid GBK: each is refused.
    for (const std::string& name : {std::string("sqlite_master"), std::string("sqlite_x"),
                                    std::string("a\0b", 3), std::string("bad\x80\xff", 5)}) {
        // createTaskTable returns 0 on success and a negative value on refusal.
        EXPECT_LT(create(db, name), 0) << name;
        EXPECT_FALSE(db.insertContactRow(name, numberedRecord("x"))) << name;
    }
    // None of the refused names left a table behind.
    EXPECT_EQ(db.loadStoredTableNames(), std::vector<std::string>{"123"});
}

TEST_F(TaskDatabaseTest, ReloadGivesRowsInInsertionOrderDuplicatesIncluded) {
    TaskDatabase db;
    ASSERT_TRUE(db.prepareTemporaryDatabase(dbPath())) << db.error();
    ASSERT_EQ(create(db, "empty"), 0);
    ASSERT_EQ(create(db, "rows"), 0);
    EXPECT_TRUE(db.reloadTaskRows("empty").empty());
    // A missing table reloads as empty rather than failing, while an insert into it fails.
    EXPECT_TRUE(db.reloadTaskRows("missing").empty());
    EXPECT_FALSE(db.insertContactRow("missing", numberedRecord("x")));

    std::vector<ContactRecord> expected;
    for (int i = 0; i < 500; ++i) {
        // Descending texts, so an order by value would differ from insertion.
        ContactRecord r = numberedRecord(std::to_string(100000 - i));
        r[kLoginId] = "abc";
        expected.push_back(r);
        // The record of i = 7 is pushed twice, giving 501 rows with a duplicate pair at entries 7
        // and 8.
        if (i == 7) expected.push_back(r);  // two identical records
    }
    for (const auto& r : expected) ASSERT_TRUE(db.insertContactRow("rows", r));
    const auto reloaded = db.reloadTaskRows("rows");
    EXPECT_EQ(reloaded, expected);
    EXPECT_EQ(reloaded.at(3)[kLoginId], "abc");
}

TEST_F(TaskDatabaseTest, CreatesTablesInAnotherFileWithAShortLivedConnection) {
    TaskDatabase db;
    ASSERT_TRUE(db.prepareTemporaryDatabase(dbPath())) << db.error();
    const std::string otherFolder = runDir() + "/other/place";
    // The nested folder other/place does not exist beforehand; the layout check shows
    // createTaskTable made the folder, the file and the table.
    EXPECT_EQ(db.createTaskTable(otherFolder, "x.mdb", "t", taskTableColumns()), 0);
    expectTaskTableLayout(otherFolder + "/x.mdb", "t");
    // The open file is untouched, and rows for "t" have no table there.
    EXPECT_EQ(db.loadStoredTableNames(), std::vector<std::string>{"123"});
    // The table went into x.mdb only, so the open file has no table t.
    EXPECT_FALSE(db.insertContactRow("t", numberedRecord("x")));
}

// Ten threads share one TaskDatabase; each table must end with exactly its own thread's 1000 rows,
// in the order they were written.
TEST_F(TaskDatabaseTest, TenThreadsInsertIntoTenTablesThroughOneConnection) {
    constexpr int kThreads = 10;
    constexpr int kRows = 1000;
    TaskDatabase db;
    ASSERT_TRUE(db.prepareTemporaryDatabase(dbPath())) << db.error();
    for (int t = 0; t < kThreads; ++t) ASSERT_EQ(create(db, gbkText("任务") + std::to_string(t)), 0);

    // Every field holds the thread, row and field index, so a swapped, mixed or lost row shows in
    // the comparison.
    auto recordFor = [](int t, int i) {
        ContactRecord r;
        for (std::size_t k = 0; k < kContactFieldCount; ++k)
            r[k] = gbkText("线程") + std::to_string(t) + "/" + std::to_string(i) + "/" +
                   std::to_string(k);
        return r;
    };
    // One counter per thread, each written only by its own thread and read after the join.
    std::vector<int> failures(kThreads, 0);
    {
        // jthread joins when destroyed, so leaving this scope waits for every thread before the
        // checks below.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                const std::string table = gbkText("任务") + std::to_string(t);
                for (int i = 0; i < kRows; ++i)
                    if (!db.insertContactRow(table, recordFor(t, i))) ++failures[t];
            });
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], 0) << "thread " << t;
        const auto rows = db.reloadTaskRows(gbkText("任务") + std::to_string(t));
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(kRows)) << "table " << t;
        for (int i = 0; i < kRows; ++i) ASSERT_EQ(rows[i], recordFor(t, i)) << t << "/" << i;
    }
}

}  // namespace
}  // namespace collector
