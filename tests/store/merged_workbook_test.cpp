// The merged workbook read back by openpyxl: the sheet "全部" with each
// member once, then one sheet per keyword with a valid, unique name; failed
// members; the text format; counted changes.

#include "export/merged_workbook.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/gbk_text.h"
#include "export_test_support.h"
#include "store_test_support.h"

namespace collector {
namespace {

namespace fs = std::filesystem;
using testing::gbkText;
using testing::SheetReadBack;
using testing::TempDir;

const std::vector<std::string> kHeadings = {"公司名称", "联系人", "用户账户", "部门",
                                            "职位",     "称呼",   "电话",     "传真",
                                            "移动电话", "地址",   "邮编",     "网站"};

std::vector<std::string> allHeadings() {
    std::vector<std::string> h = {"关键词"};
    h.insert(h.end(), kHeadings.begin(), kHeadings.end());
    return h;
}

// A row that names its keyword and place in its company, with `login`.
ContactRecord row(const std::string& tag, const std::string& login) {
    ContactRecord r;
    r[kCompany] = gbkText("公司") + tag;
    r[kLoginId] = login;
    r[kPostcode] = "012345";
    return r;
}

// (keyword, company, login) of the rows of "全部".
std::vector<std::vector<std::string>> allSheetKeys(const SheetReadBack& sheet) {
    std::vector<std::vector<std::string>> keys;
    for (std::size_t r = 1; r < sheet.rows.size(); ++r)
        keys.push_back({sheet.rows[r].at(0), sheet.rows[r].at(1), sheet.rows[r].at(3)});
    return keys;
}

std::vector<SheetReadBack> writeAndRead(const TempDir& dir,
                                        const std::vector<KeywordRows>& keywords,
                                        ExportResult* result = nullptr) {
    const fs::path file = dir / "合并.xlsx";
    const ExportResult r = writeMergedWorkbook(file.string(), keywords);
    EXPECT_TRUE(r.ok) << r.error;
    if (result) *result = r;
    return testing::readSheets(dir, file);
}

TEST(MergedWorkbookTest, SheetNamesAreValidUniqueAndInTheOrderGiven) {
    std::string long40, long40b;
    for (int i = 0; i < 40; ++i) long40 += "灯";
    long40b = long40.substr(0, 38 * 3) + "具具";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"灯具", "灯具"},
        {long40, std::string(long40, 0, 31 * 3)},
        {long40b, std::string(long40, 0, 27 * 3) + " (2)"},
        {"a/b", "a_b"},
        {"a:b", "a_b (2)"},
        {"[x]*?\\", "_x____"},
        {"Lamp", "Lamp"},
        {"lamp", "lamp (2)"},
        // Letter case is ignored in every script, as spreadsheet programs do.
        {"ＬＥＤ", "ＬＥＤ"},
        {"ｌｅｄ", "ｌｅｄ (2)"},
        {"ДОМ", "ДОМ"},
        {"дом", "дом (2)"},
        {"Ⅱ", "Ⅱ"},
        {"ⅱ", "ⅱ (2)"},
        {"全部", "全部 (2)"},
        {"'quoted'", "_quoted_"},
        {"History", "_History"},
        {"", "_"},
    };
    TempDir dir;
    std::vector<KeywordRows> keywords;
    for (std::size_t i = 0; i < cases.size(); ++i)
        keywords.push_back({gbk::fromUtf8(cases[i].first),
                            {row(std::to_string(i), "id" + std::to_string(i))},
                            {}});
    const auto sheets = writeAndRead(dir, keywords);
    ASSERT_EQ(sheets.size(), cases.size() + 1);
    EXPECT_EQ(sheets[0].name, "全部");
    ASSERT_EQ(sheets[0].rows.size(), cases.size() + 1);
    EXPECT_EQ(sheets[0].rows[0], allHeadings());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].first);
        EXPECT_EQ(sheets[i + 1].name, cases[i].second);
        // 关键词 holds the keyword itself, not its sheet name.
        EXPECT_EQ(sheets[0].rows[i + 1].at(0), cases[i].first);
        ASSERT_EQ(sheets[i + 1].rows.size(), 2u);
        EXPECT_EQ(sheets[i + 1].rows[0], kHeadings);
        EXPECT_EQ(sheets[i + 1].rows[1].at(kCompany), "公司" + std::to_string(i));
    }
    for (const auto& s : sheets) EXPECT_EQ(s.formats, std::vector<std::string>{"@"}) << s.name;
}

TEST(MergedWorkbookTest, EachMemberOnceFirstOccurrenceWinsEmptyLoginIdsAllKept) {
    TempDir dir;
    const std::vector<KeywordRows> keywords = {
        {gbkText("灯具"),
         {row("A0", "id1"), row("A1", "id2"), row("A2", ""), row("A3", "id1"), row("A4", "")},
         {}},
        {gbkText("空"), {}, {}},
        {"led",
         {row("B0", "id2"), row("B1", "id3"), row("B2", ""), row("B3", "id1"), row("B4", "ID3")},
         {}},
    };
    const auto sheets = writeAndRead(dir, keywords);
    ASSERT_EQ(sheets.size(), 4u);
    const std::vector<std::vector<std::string>> expected = {
        {"灯具", "公司A0", "id1"}, {"灯具", "公司A1", "id2"}, {"灯具", "公司A2", ""},
        {"灯具", "公司A4", ""},    {"led", "公司B1", "id3"},  {"led", "公司B2", ""},
        {"led", "公司B4", "ID3"},  // login IDs compare byte for byte
    };
    EXPECT_EQ(allSheetKeys(sheets[0]), expected);
    EXPECT_EQ(sheets[0].rows.at(1).at(1 + kPostcode), "012345");
    // The keyword sheets hold every row of their keyword, repeats included.
    EXPECT_EQ(sheets[1].name, "灯具");
    EXPECT_EQ(sheets[1].rows.size(), 6u);
    EXPECT_EQ(sheets[1].rows[4].at(kCompany), "公司A3");
    EXPECT_EQ(sheets[2].name, "空");
    EXPECT_EQ(sheets[2].rows, std::vector<std::vector<std::string>>{kHeadings});
    EXPECT_EQ(sheets[3].rows.size(), 6u);
    EXPECT_EQ(sheets[3].rows[4].at(kCompany), "公司B3");
}

TEST(MergedWorkbookTest, FailedMembersLeaveAllOutAndAreMarkedOnTheirKeywordSheet) {
    TempDir dir;
    ContactRecord failedWithId;  // a failed member whose login ID is known
    failedWithId[kLoginId] = "id1";
    const std::vector<KeywordRows> keywords = {
        {"a", {failedWithId, row("A1", "id2"), ContactRecord{}}, {true, false, true}},
        {"b", {row("B0", "id1"), row("B1", "id2")}, {}},
    };
    const auto sheets = writeAndRead(dir, keywords);
    ASSERT_EQ(sheets.size(), 3u);
    // The failed id1 does not hold the place of the collected one under "b".
    EXPECT_EQ(allSheetKeys(sheets[0]), (std::vector<std::vector<std::string>>{
                                           {"a", "公司A1", "id2"}, {"b", "公司B0", "id1"}}));
    EXPECT_EQ(sheets[0].rows[0], allHeadings());

    auto withStatus = kHeadings;
    withStatus.push_back("状态");
    ASSERT_EQ(sheets[1].rows.size(), 4u);
    EXPECT_EQ(sheets[1].rows[0], withStatus);
    EXPECT_EQ(sheets[1].rows[1].at(kLoginId), "id1");
    EXPECT_EQ(sheets[1].rows[1].at(12), "失败");
    EXPECT_EQ(sheets[1].rows[2].at(12), "");
    EXPECT_EQ(sheets[1].rows[3].at(12), "失败");
    EXPECT_EQ(sheets[2].rows[0], kHeadings) << "no failed row, no status column";

    // Flags that do not fit the rows are refused.
    const ExportResult misfit =
        writeMergedWorkbook((dir / "x.xlsx").string(), {{"a", {row("0", "")}, {true, true}}});
    EXPECT_FALSE(misfit.ok);
    EXPECT_FALSE(fs::exists(dir / "x.xlsx"));
}

TEST(MergedWorkbookTest, ChangedCellsAreCountedWhereverWritten) {
    TempDir dir;
    std::string longText;
    for (int i = 0; i < 33000; ++i) longText += gbkText("灯");
    ContactRecord bad = row("X", "id1");
    bad[kPerson] = "ok\xFF";
    ContactRecord cut = row("Y", "id2");
    cut[kAddress] = longText;
    ExportResult result;
    const auto sheets = writeAndRead(dir, {{"a", {bad, cut, bad}, {}}}, &result);
    // Each of the first two rows is written on "全部" and on "a"; the third
    // only on "a".
    EXPECT_EQ(result.changes.replaced, 3u);
    EXPECT_EQ(result.changes.cut, 2u);
    EXPECT_EQ(result.changes.cells, 5u);
    ASSERT_EQ(sheets.size(), 2u);
    EXPECT_EQ(sheets[0].rows.at(1).at(1 + kPerson), "ok\xEF\xBF\xBD");
    EXPECT_EQ(sheets[1].rows.at(2).at(kAddress).size(), 32767u * 3);
}

}  // namespace
}  // namespace collector
