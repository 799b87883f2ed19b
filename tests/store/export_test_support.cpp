/*
 * Reads exported files back through Python: runReader writes the shared esc prelude plus a reader
 * body as a script in the scratch folder, runs it in a child and returns its stdout lines. Each
 * line holds tab-separated, escaped values, which fields splits and unescape restores, so a value
 * with tabs or newlines still fits one line. readCsv takes the first line as the byte-order-mark
 * flag and the rest as records; readSheets groups tagged lines into sheets. folderEntries and
 * readFile let tests compare folders and file bytes.
 */
#include "export_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "child_process.h"
#include "common/platform.h"

namespace collector::testing {
namespace {

namespace fs = std::filesystem;

// Values are escaped (\\, \t, \r, \n, \x00-\x1f) so that one line is one
// record and tabs separate fields.
constexpr const char* kEscape = R"PY(
import sys
def esc(v):
    out = []
    for ch in v:
        if ch == "\\": out.append("\\\\")
        elif ch == "\t": out.append("\\t")
        elif ch == "\r": out.append("\\r")
        elif ch == "\n": out.append("\\n")
        elif ord(ch) < 0x20: out.append("\\x%02x" % ord(ch))
        else: out.append(ch)
    return "".join(out)
sys.stdout.reconfigure(encoding="utf-8", newline="\n")
)PY";

// First prints "bom" or "nobom", then one escaped, tab-joined line per CSV record.
constexpr const char* kCsvReader = R"PY(
import csv
raw = open(sys.argv[1], "rb").read()
print("bom" if raw.startswith(b"\xef\xbb\xbf") else "nobom")
with open(sys.argv[1], encoding="utf-8-sig", newline="") as f:
    for row in csv.reader(f):
        print("\t".join(esc(v) for v in row))
)PY";

// Per sheet prints a "sheet" line, one "row" line per row (non-text values as "#" plus repr) and a
// "formats" line of sorted number formats of non-empty cells.
constexpr const char* kSheetReader = R"PY(
import openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
for ws in wb.worksheets:
    fmts = set()
    print("sheet\t" + esc(ws.title))
    for row in ws.iter_rows():
        cells = []
        for c in row:
            v = c.value
            cells.append("" if v is None else esc(v) if isinstance(v, str) else "#" + repr(v))
            if v is not None: fmts.add(c.number_format)
        print("row\t" + "\t".join(cells))
    print("formats\t" + "\t".join(sorted(fmts)))
)PY";

// Inverts esc: "\t", "\r" and "\n" become the control characters, "\x07" becomes byte 0x07, any
// other escaped character stands for itself, and a lone trailing backslash is kept. Example:
// "a\x07b" gives 'a', 0x07, 'b'.
std::string unescape(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 >= s.size()) {
            out += s[i];
            continue;
        }
        const char n = s[++i];
        if (n == 't')
            out += '\t';
        else if (n == 'r')
            out += '\r';
        else if (n == 'n')
            out += '\n';
        else if (n == 'x' && i + 2 < s.size()) {
            // i sits on 'x'; the next two characters are read as hex and i is moved past them.
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else
            out += n;
    }
    return out;
}

// Splits on raw tabs, which esc never leaves inside a value; "a\tb" gives {"a","b"}, "a\t" gives
// {"a",""} and "" gives {""}, so the result is never empty.
std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const auto end = line.find('\t', start);
        parts.push_back(unescape(line.substr(start, end - start)));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

// Every call writes the same script name and removes it afterwards; a nonzero exit is recorded as
// a test failure, but whatever output came back is still returned.
std::vector<std::string> runReader(const TempDir& scratch, const char* body, const fs::path& file) {
    const fs::path script = scratch / "read_back.py";
    std::ofstream(script) << kEscape << body;
    const ChildResult r =
        runChild(testing::kPythonReader, {testing::readerPath(script), testing::readerPath(file)});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    fs::remove(script);
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

CsvReadBack readCsv(const TempDir& scratch, const fs::path& csv) {
    const auto lines = runReader(scratch, kCsvReader, csv);
    CsvReadBack back;
    if (lines.empty()) return back;
    back.bom = lines[0] == "bom";
    for (std::size_t i = 1; i < lines.size(); ++i) back.rows.push_back(fields(lines[i]));
    return back;
}

std::vector<SheetReadBack> readSheets(const TempDir& scratch, const fs::path& xlsx) {
    std::vector<SheetReadBack> sheets;
    for (const std::string& line : runReader(scratch, kSheetReader, xlsx)) {
        auto parts = fields(line);
        // Safe because fields returns at least one element; the tag is taken off, leaving only the
        // values.
        const std::string kind = parts.front();
        parts.erase(parts.begin());
        if (kind == "sheet") {
            sheets.push_back({parts.at(0), {}, {}});
        } else if (kind == "row" && !sheets.empty()) {
            sheets.back().rows.push_back(std::move(parts));
        } else if (kind == "formats" && !sheets.empty()) {
            // A sheet with no non-empty cells prints "formats\t", which after the tag leaves {""};
            // clearing it gives an empty list.
            if (parts.size() == 1 && parts[0].empty()) parts.clear();
            sheets.back().formats = std::move(parts);
        } else {
            // A row or formats line before any sheet line, or an unknown tag, is a failure.
            ADD_FAILURE() << "unreadable line from the reader: " << line;
        }
    }
    return sheets;
}

std::vector<std::string> folderEntries(const fs::path& folder) {
    std::vector<std::string> names;
    // Sorted, so listings compare equal regardless of directory order.
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(platform::fromPath(e.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
}

std::string readFile(const fs::path& path) {
    // Binary mode keeps the bytes unchanged for exact comparison.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace collector::testing
