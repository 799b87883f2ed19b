/*
 * Lays out task rows as one sheet, writes them as a complete workbook, and turns keywords into
 * file names. writeTaskWorkbook checks the row count, writes through SheetWriter into a temporary
 * ExportFile, reads the finished file back with checkWrittenWorkbook, and only then commits it.
 * writeTaskSheet fills whatever sheet is current, so the merged export can use it too.
 * safeFileName works byte by byte on UTF-8 text.
 */
#include "export/workbook_export.h"

#include "export/lead_columns.h"

#include <cctype>
#include <cstring>

#include "export/export_file.h"
#include "export/sheet_writer.h"
#include "export/xlsx_check.h"

namespace collector {
namespace {

// The .xlsx row limit, 2^20. The heading takes one row, so at most 1,048,575 data rows fit.
constexpr std::size_t kMaxSheetRows = 1048576;

}  // namespace

const std::array<const char*, kContactFieldCount>& workbookHeadingsUtf8() {
    static const std::array<const char*, kContactFieldCount> headings = {
        "公司名称", "联系人", "用户账户", "部门", "职位", "称呼",
        "电话",     "传真",   "移动电话", "地址", "邮编", "网站"};
    return headings;
}

bool writeTaskSheet(SheetWriter& out, const std::vector<ContactRecord>& rows,
                    const std::vector<bool>& failed, RowCounter& counter, CellChanges& changes,
                    const LeadTable* leads) {
    // Column order: the twelve fields, then the lead columns when `leads` is given, then the
    // status column only when a row failed. With leads and a failed row, status sits at column 12
    // + kLeadColumnCount.
    const bool statusColumn = anyFailedRow(failed);
    const std::size_t leadColumns = leads ? kLeadColumnCount : 0;
    for (std::size_t c = 0; c < kContactFieldCount; ++c) out.cell(0, c, workbookHeadingsUtf8()[c]);
    for (std::size_t c = 0; c < leadColumns; ++c) out.cell(0, kContactFieldCount + c, kLeadHeadingsUtf8[c]);
    if (statusColumn) out.cell(0, kContactFieldCount + leadColumns, kStatusHeadingUtf8);
    std::string cell;  // reused for every value
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (std::size_t c = 0; c < kContactFieldCount; ++c) {
            // The GBK field is converted into `cell`; any cut or replaced bytes are counted in
            // `changes`.
            toCellText(rows[r][c], cell, true, changes);
            out.cell(r + 1, c, cell);
        }
        if (leads) {
            const auto lead = leads->cells(rows[r]);
            for (std::size_t c = 0; c < kLeadColumnCount; ++c) out.cell(r + 1, kContactFieldCount + c, lead[c]);
        }
        if (statusColumn)  // a blank text cell on a collected row, like an empty field
            out.cell(r + 1, kContactFieldCount + leadColumns, isFailedRow(failed, r) ? kFailedStatusUtf8 : "");
        // One advance per data row. False stops the sheet at once, and the caller takes that as a
        // cancel.
        if (!counter.advance()) return false;
    }
    return true;
}

ExportResult writeTaskWorkbook(const std::string& pathUtf8, const std::vector<ContactRecord>& rows,
                               const ExportProgress& progress) {
    // No failed flags means every row was collected, so there is no status column.
    return writeTaskWorkbook(pathUtf8, rows, {}, progress);
}

ExportResult writeTaskWorkbook(const std::string& pathUtf8, const std::vector<ContactRecord>& rows,
                               const std::vector<bool>& failed, const ExportProgress& progress,
                               const LeadTable* leads) {
    std::string why;
    if (!failedFlagsFit(failed, rows.size(), why)) return exportFailure(why);
    // The + 1 counts the heading row.
    if (rows.size() + 1 > kMaxSheetRows)
        return exportFailure("too many rows for one sheet: " + std::to_string(rows.size()));
    ExportFile file;
    if (!file.create(pathUtf8, why)) return exportFailure(why);
    file.closeHandle();  // libxlsxwriter opens it by name

    ExportResult result;
    RowCounter counter(progress, rows.size());
    SheetWriter out;
    if (!out.open(file.name(), why) || !out.addSheet("Sheet1", why))
        return exportFailure(why);
    // close runs even after a cancel, so the library releases the file. A cancel is reported ahead
    // of any write error.
    const bool complete =
        counter.start() && writeTaskSheet(out, rows, failed, counter, result.changes, leads);
    const bool closed = out.close(why);
    if (!complete) return exportFailure("the export was cancelled", true);
    if (!closed) return exportFailure("cannot write " + pathUtf8 + ": " + why);
    // libxlsxwriter does not see failed writes to its temporary files (a full
    // disk); read the result back before it replaces anything.
    if (!checkWrittenWorkbook(file.name(), rows.size() + 1, why))
        return exportFailure("cannot write " + pathUtf8 + ": " + why);
    // Only after the read-back does the temporary file take the place of pathUtf8.
    if (!file.commit(why)) return exportFailure(why);
    result.ok = true;
    return result;
}

std::string safeFileName(const std::string& keywordUtf8) {
    std::string name;
    for (unsigned char c : keywordUtf8) {
        // A refused byte becomes '_', so "a/b" gives "a_b"; bytes from 0x80 pass unchanged.
        const bool refused = c < 0x20 || c == 0x7F || std::strchr("/\\:*?\"<>|", c) != nullptr;
        name += refused ? '_' : static_cast<char>(c);
    }
    // Bounded, so "<name>.xlsx" fits any file system; cut at a character start.
    constexpr std::size_t kMaxBytes = 200;
    if (name.size() > kMaxBytes) {
        // name[cut] is the first byte to be dropped. While it continues a character, cut steps
        // back to that character's first byte, so a three-byte character at bytes 199 to 201 is
        // dropped whole, leaving 199 bytes.
        std::size_t cut = kMaxBytes;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    // Windows drops trailing dots and blanks; a leading dot hides the file.
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
    // Only the leading run of dots is replaced: "..a.b" becomes "__a.b".
    for (char& c : name) {
        if (c != '.') break;
        c = '_';
    }
    // Stripping can leave nothing, as with " . ".
    if (name.empty()) return "_";
    // Device names Windows reserves, with or without an extension.
    std::string stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    // The stem is the part before the first dot, with trailing blanks dropped, upper-cased. So
    // "con .txt" counts as reserved and becomes "_con .txt".
    for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    static const char* const reserved[] = {"CON", "PRN", "AUX", "NUL"};
    bool isReserved = false;
    for (const char* r : reserved) isReserved = isReserved || stem == r;
    // COM or LPT followed by one digit from 1 to 9: "LPT1" is reserved, while "COM0" and "COM10"
    // are not.
    if (stem.size() == 4 && (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0) &&
        stem[3] >= '1' && stem[3] <= '9')
        isReserved = true;
    if (isReserved) name = "_" + name;
    return name;
}

}  // namespace collector
