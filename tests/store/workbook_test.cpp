// The workbook writer, read back by an independent reader (openpyxl under
// /usr/bin/python3, started as a child process): headings, the text format
// on every written cell, values, order, sizes, and failures that must leave
// an older file alone.

#include "export/workbook_export.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "common/gbk_text.h"
#include "store_test_support.h"
#include "temp_dir.h"

namespace collector {
namespace {

namespace fs = std::filesystem;
using testing::gbkText;
using testing::TempDir;

// Prints the first sheet: a line "sheets N", then one line per row, cells
// separated by tabs, each cell "kind|number format|value" where kind is s
// (text), n (no value) or o (anything else, as repr); backslash, bar and
// control characters are escaped as \\ and \xHH.
constexpr const char* kReaderScript = R"PY(
import sys, openpyxl
sys.stdout.reconfigure(encoding="utf-8", newline="\n")
table = {ord("\\"): "\\\\", ord("|"): "\\x7c", 0x7F: "\\x7f"}
table.update({c: "\\x%02x" % c for c in range(0x20)})
wb = openpyxl.load_workbook(sys.argv[1], read_only=True)
ws = wb.worksheets[0]
out = ["sheets %d" % len(wb.worksheets)]
for row in ws.iter_rows():
    cells = []
    for cell in row:
        v = cell.value
        if v is None:
            kind, text = "n", ""
        elif isinstance(v, str):
            kind, text = "s", v
        else:
            kind, text = "o", repr(v)
        fmt = cell.number_format or ""
        cells.append(kind + "|" + fmt.translate(table) + "|" + text.translate(table))
    out.append("\t".join(cells))
sys.stdout.write("\n".join(out) + "\n")
)PY";

// One cell as the reader printed it. kind is 's', 'n' or 'o'; '?' remains only when a cell line
// was never parsed.
struct Cell {
    char kind = '?';
    std::string format;
    std::string value;  // UTF-8
};

// sheets comes from the reader's first line. rows includes the heading row.
struct Workbook {
    int sheets = 0;
    std::vector<std::vector<Cell>> rows;
};

// Reverses the reader's escapes: a double backslash becomes one, and "\xHH" becomes the byte with
// those two hex digits. For example, "a\x7cb" gives "a|b". Any other backslash is kept as it is.
std::string unescape(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\\') {
            out += '\\';
            ++i;
        } else if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
            out += static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16));
            // Together with the loop's ++i, this skips all four characters of "\xHH".
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Always returns at least one part. For example, "s|@|" gives {"s", "@", ""}. When no separator
// remains, end is npos, and substr stops at the string's end.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const auto end = s.find(sep, start);
        parts.push_back(s.substr(start, end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

// Reads `xlsx` with openpyxl; fails the test when the reader does.
Workbook readBack(const TempDir& dir, const fs::path& xlsx) {
    const fs::path script = dir / "read_workbook.py";
    // The temporary stream is flushed and closed at the end of this statement, before the child
    // reads the script.
    std::ofstream(script) << kReaderScript;
    const auto child = testing::runChild(testing::kPythonReader,
                                         {testing::readerPath(script), testing::readerPath(xlsx)});
    Workbook book;
    // A failed reader is recorded, but parsing still goes on, so its output can be shown.
    EXPECT_EQ(child.exitCode, 0) << child.err;
    std::istringstream lines(child.out);
    std::string line;
    // rfind with a start of 0 only tests whether the line begins with "sheets ".
    if (!std::getline(lines, line) || line.rfind("sheets ", 0) != 0) {
        ADD_FAILURE() << "reader said: " << child.out.substr(0, 200) << child.err;
        return book;
    }
    book.sheets = std::stoi(line.substr(7));
    while (std::getline(lines, line)) {
        auto& row = book.rows.emplace_back();
        for (const auto& text : split(line, '\t')) {
            const auto parts = split(text, '|');
            // Literal bars and tabs inside values were escaped by the reader. A real '|' therefore
            // only separates the three parts, and a tab only separates cells.
            if (parts.size() != 3 || parts[0].size() != 1) {
                ADD_FAILURE() << "unreadable cell: " << text;
                continue;
            }
            row.push_back(Cell{parts[0][0], unescape(parts[1]), unescape(parts[2])});
        }
    }
    return book;
}

// The expected heading row, one entry per column, in column order.
const std::vector<std::string> kHeadings = {"公司名称", "联系人", "用户账户", "部门",
                                            "职位",     "称呼",   "电话",     "传真",
                                            "移动电话", "地址",   "邮编",     "网站"};

// Checks the whole sheet against the headings and `rows`: every cell in the
// text format, every value the same characters, empty values blank.
void expectSheet(const Workbook& book, const std::vector<ContactRecord>& rows) {
    EXPECT_EQ(book.sheets, 1);
    ASSERT_EQ(book.rows.size(), rows.size() + 1);
    for (std::size_t r = 0; r < book.rows.size(); ++r) {
        const auto& cells = book.rows[r];
        ASSERT_EQ(cells.size(), kContactFieldCount) << "row " << r + 1;
        for (std::size_t c = 0; c < kContactFieldCount; ++c) {
            // Records hold GBK bytes, so they are converted to UTF-8 before comparing with the
            // reader's output.
            const std::string expected = r == 0 ? kHeadings[c] : gbk::toUtf8(rows[r - 1][c]);
            // "@" is the text number format, and it is required on every cell, the heading row and
            // blank cells included.
            ASSERT_EQ(cells[c].format, "@") << "row " << r + 1 << " column " << c + 1;
            // An empty value must be a cell with no value. Anything else must be text: if the
            // reader saw a number, boolean or date, the kind would be 'o' and the test would fail.
            ASSERT_EQ(cells[c].kind, expected.empty() ? 'n' : 's')
                << "row " << r + 1 << " column " << c + 1 << ": " << cells[c].value;
            ASSERT_EQ(cells[c].value, expected) << "row " << r + 1 << " column " << c + 1;
        }
    }
}

// The names are sorted so two listings can be compared whatever order the folder yields them in.
// This is how leftover temporary files are caught.
std::vector<std::string> folderEntries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<ContactRecord> numberedRows(std::size_t count) {
    std::vector<ContactRecord> rows;
    rows.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        ContactRecord r = testing::numberedRecord(std::to_string(i));
        r[kCompany] = gbkText("杭州照明") + std::to_string(i);
        // The postcode keeps a leading zero to check that it stays text. i % 90000 keeps the
        // number at five digits: i = 5 gives "010005".
        r[kPostcode] = "0" + std::to_string(10000 + i % 90000);
        rows.push_back(std::move(r));
    }
    return rows;
}

TEST(WorkbookTest, ThreeRowsWithHeadingsTextFormatAndExactValues) {
    TempDir dir;
    std::vector<ContactRecord> rows(3);
    rows[0][kCompany] = gbkText("上海某某灯具有限公司");
    rows[0][kPerson] = gbkText("王建国");
    rows[0][kLoginId] = "shled2011";
    rows[0][kSalutation] = gbkText("先生");
    rows[0][kTelephone] = "0571-8888888";
    rows[0][kPostcode] = "012345";
    rows[0][kMobile] = "13800138000";
    rows[0][kWebSite] = "http://shled2011.cn.alibaba.com";
    rows[1][kCompany] = "O'Brien Ltd";
    rows[1][kDepartment] = "=1+1";
    rows[1][kTitle] = "1.50";
    rows[1][kFax] = "2024-01-01";
    // The tab and the bar exercise the reader's escaping within a value.
    rows[1][kAddress] = gbkText("浙江省杭州市 文三路\t1号|A座");
    rows[1][kTelephone] = "TRUE";
    for (std::size_t k = 0; k < kContactFieldCount; ++k) rows[2][k] = std::to_string(k) + "e5";
    rows[2][kPerson] = "";  // an empty value gives a blank cell in the text format
    const fs::path file = dir / "three.xlsx";

    const ExportResult result = writeTaskWorkbook(file.string(), rows);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.error, "");
    const Workbook book = readBack(dir, file);
    expectSheet(book, rows);
    EXPECT_EQ(book.rows.at(0).at(2).value, "用户账户");
    EXPECT_EQ(book.rows.at(1).at(kPostcode).value, "012345");
    EXPECT_EQ(book.rows.at(1).at(kTelephone).value, "0571-8888888");
    // Only the reader script and the workbook are left, so the writer leaves no temporary files
    // behind.
    EXPECT_EQ(folderEntries(dir.path()), (std::vector<std::string>{"read_workbook.py", "three.xlsx"}));
}

TEST(WorkbookTest, AValueLongerThanACellHoldsIsCutAtExcelsLimit) {
    TempDir dir;
    std::vector<ContactRecord> rows(1);
    std::string longText;
    for (int i = 0; i < 20000; ++i) longText += gbkText("灯a");  // 40000 characters
    rows[0][kAddress] = longText;
    const fs::path file = dir / "long.xlsx";
    ASSERT_TRUE(writeTaskWorkbook(file.string(), rows).ok);
    const Workbook book = readBack(dir, file);
    ASSERT_EQ(book.rows.size(), 2u);
    std::string expected;
    // 20000 × "灯a" is 40000 characters, cut at 32767 characters rather than bytes. The last index,
    // 32766, is even, so the text ends in "灯".
    for (int i = 0; i < 32767; ++i) expected += (i % 2 == 0) ? "灯" : "a";
    EXPECT_EQ(book.rows[1].at(kAddress).value, expected);
}

TEST(WorkbookTest, NoRowsGiveTheHeadingRowOnly) {
    TempDir dir;
    // The file name is not ASCII, to check that such a path can be written.
    const fs::path file = dir / "空.xlsx";
    ASSERT_TRUE(writeTaskWorkbook(file.string(), {}).ok);
    expectSheet(readBack(dir, file), {});
}

TEST(WorkbookTest, AHundredThousandRowsInOrder) {
    TempDir dir;
    const auto rows = numberedRows(100000);
    const fs::path file = dir / "big.xlsx";
    ASSERT_TRUE(writeTaskWorkbook(file.string(), rows).ok);
    expectSheet(readBack(dir, file), rows);
}

TEST(WorkbookTest, ReplacesAnOlderFileOfTheSameName) {
    TempDir dir;
    const fs::path file = dir / "task.xlsx";
    std::ofstream(file) << "an older file";
    const auto rows = numberedRows(5);
    ASSERT_TRUE(writeTaskWorkbook(file.string(), rows).ok);
    expectSheet(readBack(dir, file), rows);
}

TEST(WorkbookTest, ProgressCountsRowsAndCanCancel) {
    TempDir dir;
    const auto rows = numberedRows(5000);
    const fs::path file = dir / "task.xlsx";
    std::vector<std::size_t> seen;
    // The callback receives the number of rows done so far and returns true to go on.
    ASSERT_TRUE(writeTaskWorkbook(file.string(), rows, [&](std::size_t done) {
                    seen.push_back(done);
                    return true;
                }).ok);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), 0u);
    EXPECT_EQ(seen.back(), rows.size());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_GT(seen.size(), 10u);  // a bar can move
    // For 5000 rows, the counts go from 0 up to 5000 without going back, in between 11 and 1002
    // calls.
    EXPECT_LE(seen.size(), 1002u);

    // Cancelled half way: no new file, the older one stays, nothing left over.
    const std::string older = readFile(file);
    const ExportResult cancelled =
        writeTaskWorkbook(file.string(), numberedRows(3000), [](std::size_t done) {
            // Returning false once 1000 rows are done cancels the write. The call reports failure,
            // marks itself cancelled and gives a reason.
            return done < 1000;
        });
    EXPECT_FALSE(cancelled.ok);
    EXPECT_TRUE(cancelled.cancelled);
    EXPECT_NE(cancelled.error, "");
    EXPECT_EQ(readFile(file), older);
    EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"task.xlsx"});
}

// One way an export must fail; setUp builds the folder and returns the target path.
struct FailureCase {
    const char* what;
    std::function<fs::path(const TempDir&)> setUp;  // gives the path to write
    bool asUnprivilegedUser;                         // root writes anywhere
    bool limitFileSize;                              // a full disk, as EFBIG
};

#ifndef _WIN32  // file-size limits and another user, in a forked child
TEST(WorkbookTest, AFailedExportSaysWhyAndLeavesTheOldFileAlone) {
    const std::vector<FailureCase> cases = {
        {"folder not writable",
         [](const TempDir& d) {
             // 0755 lets the unprivileged child reach "out", while "out" itself is then made
             // read-only with 0555.
             fs::permissions(d.path(), fs::perms(0755));
             fs::create_directory(d / "out");
             std::ofstream(d / "out" / "task.xlsx") << "old workbook";
             fs::permissions(d / "out", fs::perms(0555));
             return d / "out" / "task.xlsx";
         },
         true, false},
        {"no space left for the file",
         [](const TempDir& d) {
             std::ofstream(d / "task.xlsx") << "old workbook";
             return d / "task.xlsx";
         },
         false, true},
        {"folder missing", [](const TempDir& d) { return d / "missing" / "task.xlsx"; }, false,
         false},
        {"a folder of that name",
         [](const TempDir& d) {
             fs::create_directory(d / "task.xlsx");
             return d / "task.xlsx";
         },
         false, false},
    };
    const auto rows = numberedRows(20000);
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path target = c.setUp(dir);
        const auto before = folderEntries(dir.path());
        const std::string oldContent = fs::is_regular_file(target) ? readFile(target) : "";
        // The child process keeps the file-size limit and the user change away from the test
        // process. Its only result is the outcome string.
        const std::string outcome = testing::runInChild(
            [&] {
                if (c.limitFileSize) {
                    // With SIGXFSZ ignored, going over the limit makes the write fail instead of
                    // killing the child.
                    signal(SIGXFSZ, SIG_IGN);
                    const rlimit limit{64 * 1024, 64 * 1024};
                    setrlimit(RLIMIT_FSIZE, &limit);
                }
                const ExportResult r = writeTaskWorkbook(target.string(), rows);
                if (r.ok) return std::string("reported success");
                if (r.error.empty()) return std::string("failure without a reason");
                return "failed: " + r.error;
            },
            c.asUnprivilegedUser);
        EXPECT_EQ(outcome.rfind("failed: ", 0), 0u) << c.what << ": " << outcome;
        // The old content is compared only when a regular file with content stood there before.
        if (!oldContent.empty()) {
            EXPECT_EQ(readFile(target), oldContent) << c.what;
        }
        EXPECT_EQ(folderEntries(dir.path()), before) << c.what << ": files left over";
        // "out" exists only in the first case, and its one old workbook must still be its only
        // entry.
        if (fs::is_directory(dir / "out")) {
            EXPECT_EQ(folderEntries(dir / "out"), std::vector<std::string>{"task.xlsx"}) << c.what;
        }
    }
}
#endif

TEST(WorkbookTest, SafeFileNames) {
    // Path separators, reserved characters and control characters each become '_'. Leading dots
    // are replaced, and trailing dots and spaces are dropped. Reserved device names get a leading
    // '_', with or without an extension, but COM0 and CONSOLE are left alone.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"led lamp", "led lamp"},
        {"灯具", "灯具"},
        {"a/b\\c", "a_b_c"},
        {"x:y*z?\"<>|", "x_y_z_____"},
        {"../..", "___"},
        {"..", "_"},
        {".", "_"},
        {"", "_"},
        {".hidden", "_hidden"},
        {"name. ", "name"},
        {"tab\there\n", "tab_here_"},
        {"CON", "_CON"},
        {"con.txt", "_con.txt"},
        {"com1", "_com1"},
        {"LPT9", "_LPT9"},
        {"COM0", "COM0"},
        {"CONSOLE", "CONSOLE"},
        {"O'Neil", "O'Neil"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(safeFileName(in), out) << in;

    std::string longName;
    // 150 characters take 450 bytes. The result must fit in 200 bytes, be a whole number of
    // characters and be a prefix of the input, for example 66 characters in 198 bytes.
    for (int i = 0; i < 150; ++i) longName += "灯";  // 3 bytes each in UTF-8
    const std::string cut = safeFileName(longName);
    EXPECT_LE(cut.size(), 200u);
    EXPECT_EQ(cut.size() % 3, 0u);  // cut between characters
    EXPECT_EQ(longName.rfind(cut, 0), 0u);
}

}  // namespace
}  // namespace collector
