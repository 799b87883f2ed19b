// The CSV export, read back by Python's csv module: byte-order mark,
// headings, line ends, quoting, values that would be read as formulas, the
// status column of failed members, counted changes, and the atomic write.

#include "export/csv_export.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/gbk_text.h"
#include "export_test_support.h"
#include "store_test_support.h"

namespace collector {
namespace {

namespace fs = std::filesystem;
using testing::gbkText;
using testing::TempDir;

const std::vector<std::string> kHeadings = {"公司名称", "联系人", "用户账户", "部门",
                                            "职位",     "称呼",   "电话",     "传真",
                                            "移动电话", "地址",   "邮编",     "网站"};
const std::string kHeadingLine =
    "\xEF\xBB\xBF公司名称,联系人,用户账户,部门,职位,称呼,电话,传真,移动电话,地址,邮编,网站\r\n";

struct QuotingCase {
    const char* what;
    std::string value;     // GBK, as stored
    std::string inFile;    // UTF-8 bytes of the field in the file
    std::string readBack;  // what a CSV reader gives
};

const std::vector<QuotingCase>& quotingCases() {
    static const std::vector<QuotingCase> cases = {
        {"plain", "shled2011", "shled2011", "shled2011"},
        {"empty", "", "", ""},
        {"comma", "a,b", "\"a,b\"", "a,b"},
        {"quote", "say \"hi\"", "\"say \"\"hi\"\"\"", "say \"hi\""},
        {"quote only", "\"", "\"\"\"\"", "\""},
        {"CR", "a\rb", "\"a\rb\"", "a\rb"},
        {"LF", "a\nb", "\"a\nb\"", "a\nb"},
        {"CR LF", "a\r\nb", "\"a\r\nb\"", "a\r\nb"},
        {"formula =", "=1+1", "'=1+1", "'=1+1"},
        {"formula +", "+86 571", "'+86 571", "'+86 571"},
        {"formula -", "-5", "'-5", "'-5"},
        {"formula @", "@SUM(A1)", "'@SUM(A1)", "'@SUM(A1)"},
        {"formula tab", "\tx", "'\tx", "'\tx"},
        {"formula CR", "\rx", "\"'\rx\"", "'\rx"},
        {"formula with comma", "=A1,B1", "\"'=A1,B1\"", "'=A1,B1"},
        {"equals inside", "a=b", "a=b", "a=b"},
        {"apostrophe first", "'kept", "'kept", "'kept"},
        {"leading zero", "012345", "012345", "012345"},
        {"telephone", "0571-8888888", "0571-8888888", "0571-8888888"},
        {"mobile", "13800138000", "13800138000", "13800138000"},
        {"GBK text", gbkText("浙江省杭州市 文三路"), "浙江省杭州市 文三路", "浙江省杭州市 文三路"},
        {"GBK with comma", gbkText("王，李,张"), "\"王，李,张\"", "王，李,张"},
        {"not GBK", "a\x81", "a\xEF\xBF\xBD", "a\xEF\xBF\xBD"},
    };
    return cases;
}

TEST(CsvExportTest, QuotingTableExactBytesAndReadBack) {
    TempDir dir;
    std::vector<ContactRecord> rows;
    std::string expected = kHeadingLine;
    for (const auto& c : quotingCases()) {
        ContactRecord r;
        r[kAddress] = c.value;  // a middle column: commas on both sides
        r[kWebSite] = "w";
        rows.push_back(r);
        expected += ",,,,,,,,," + c.inFile + ",,w\r\n";
    }
    const fs::path file = dir / "cases.csv";
    const ExportResult result = writeTaskCsv(file.string(), rows);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(testing::readFile(file), expected);

    const auto back = testing::readCsv(dir, file);
    EXPECT_TRUE(back.bom);
    ASSERT_EQ(back.rows.size(), rows.size() + 1);
    EXPECT_EQ(back.rows[0], kHeadings);
    for (std::size_t i = 0; i < quotingCases().size(); ++i) {
        const auto& c = quotingCases()[i];
        ASSERT_EQ(back.rows[i + 1].size(), kContactFieldCount) << c.what;
        EXPECT_EQ(back.rows[i + 1][kAddress], c.readBack) << c.what;
        EXPECT_EQ(back.rows[i + 1][kWebSite], "w") << c.what;
    }
    // Only the value with a byte that is not GBK was changed; formula
    // guards are the format's rule, not a change.
    EXPECT_EQ(result.changes.cells, 1u);
    EXPECT_EQ(result.changes.replaced, 1u);
    EXPECT_EQ(result.changes.cut, 0u);
}

TEST(CsvExportTest, NoRowsGiveTheHeadingLineOnly) {
    TempDir dir;
    const fs::path file = dir / "空.csv";
    const ExportResult result = writeTaskCsv(file.string(), {});
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(testing::readFile(file), kHeadingLine);
    EXPECT_FALSE(result.changes.any());
}

TEST(CsvExportTest, LongValuesAreKeptWholeAndBadBytesCountedPerCell) {
    TempDir dir;
    std::vector<ContactRecord> rows(2);
    std::string longText;
    for (int i = 0; i < 20000; ++i) longText += gbkText("灯a");  // 40000 characters
    rows[0][kAddress] = longText;
    rows[0][kCompany] =
        "\xFF"
        "bad\xFF";                              // two bad bytes, one cell
    rows[1][kPerson] = gbkText("王") + "\x81";  // a lead byte at the end
    rows[1][kFax] = "\x81\x30x";                // a lead byte before a non-trail
    const fs::path file = dir / "long.csv";
    const ExportResult result = writeTaskCsv(file.string(), rows);
    ASSERT_TRUE(result.ok) << result.error;
    const auto back = testing::readCsv(dir, file);
    ASSERT_EQ(back.rows.size(), 3u);
    EXPECT_EQ(back.rows[1][kAddress], gbk::toUtf8(longText));
    EXPECT_EQ(back.rows[1][kCompany],
              "\xEF\xBF\xBD"
              "bad\xEF\xBF\xBD");
    EXPECT_EQ(back.rows[2][kPerson], "王\xEF\xBF\xBD");
    EXPECT_EQ(back.rows[2][kFax],
              "\xEF\xBF\xBD"
              "0x");
    EXPECT_EQ(result.changes.cells, 3u);
    EXPECT_EQ(result.changes.replaced, 3u);
    EXPECT_EQ(result.changes.cut, 0u);
}

TEST(CsvExportTest, FailedMembersAreMarkedInAStatusColumn) {
    TempDir dir;
    std::vector<ContactRecord> rows(3);
    rows[0] = testing::numberedRecord("a");
    rows[2] = testing::numberedRecord("c");  // row 1: a failed member, fields empty
    const fs::path file = dir / "status.csv";
    ASSERT_TRUE(writeTaskCsv(file.string(), rows, {false, true, false}).ok);
    const auto back = testing::readCsv(dir, file);
    ASSERT_EQ(back.rows.size(), 4u);
    auto headings = kHeadings;
    headings.push_back("状态");
    EXPECT_EQ(back.rows[0], headings);
    EXPECT_EQ(back.rows[1].back(), "");
    EXPECT_EQ(back.rows[1][0], "a-0");
    std::vector<std::string> failedRow(kContactFieldCount, "");
    failedRow.push_back("失败");
    EXPECT_EQ(back.rows[2], failedRow);
    EXPECT_EQ(back.rows[3].back(), "");

    // No failed row: no status column; flags that do not fit: refused.
    ASSERT_TRUE(writeTaskCsv(file.string(), rows, {false, false, false}).ok);
    EXPECT_EQ(testing::readCsv(dir, file).rows[0], kHeadings);
    const ExportResult misfit = writeTaskCsv((dir / "misfit.csv").string(), rows, {true});
    EXPECT_FALSE(misfit.ok);
    EXPECT_NE(misfit.error, "");
    EXPECT_FALSE(fs::exists(dir / "misfit.csv"));
}

}  // namespace
}  // namespace collector
