/*
 * Wraps a libxlsxwriter workbook so the exports can write sheets cell by cell as text, and turns
 * wanted sheet names into names Excel accepts. open creates the workbook and its one text format,
 * addSheet makes a sheet current and cell writes into it. The first failing cell write stops all
 * later writes and is reported only by close. validSheetNames cleans each name and keeps it unique
 * against a set of case-folded names.
 */
#include "export/sheet_writer.h"

#include <xlsxwriter.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "common/case_fold.h"

namespace collector {

SheetWriter::~SheetWriter() {
    if (workbook_) workbook_close(workbook_);
}

bool SheetWriter::open(const std::string& fileName, std::string& why) {
    lxw_workbook_options options{};
    // Constant-memory mode writes each row out as it goes, which is why the rows of a sheet must
    // come in ascending order.
    options.constant_memory = LXW_TRUE;
    workbook_ = workbook_new_opt(fileName.c_str(), &options);
    if (workbook_) text_ = workbook_add_format(workbook_);
    if (!workbook_ || !text_) {
        why = "cannot start the workbook " + fileName;
        return false;
    }
    format_set_num_format(text_, "@");
    return true;
}

bool SheetWriter::addSheet(const std::string& nameUtf8, std::string& why) {
    sheet_ = workbook_ ? workbook_add_worksheet(workbook_, nameUtf8.c_str()) : nullptr;
    if (!sheet_) why = "cannot add the sheet " + nameUtf8;
    return sheet_ != nullptr;
}

void SheetWriter::cell(std::size_t row, std::size_t column, const std::string& utf8) {
    // After the first failed write, every later cell is skipped, so close reports that first
    // error; without a current sheet nothing is written.
    if (cellError_ != LXW_NO_ERROR || !sheet_) return;
    const auto r = static_cast<lxw_row_t>(row);
    const auto c = static_cast<lxw_col_t>(column);
    // Always a string, even when it looks like a number, a date or a formula.
    cellError_ = utf8.empty() ? worksheet_write_blank(sheet_, r, c, text_)
                              : worksheet_write_string(sheet_, r, c, utf8.c_str(), text_);
}

bool SheetWriter::close(std::string& why) {
    if (!workbook_) {
        why = "the workbook was not started";
        return false;
    }
    // Cleared first so that an errno seen afterwards comes from the close; it is added to the
    // message only when set.
    errno = 0;
    const lxw_error closeError = workbook_close(workbook_);
    // Cleared so the destructor does not close the workbook a second time, whatever the outcome.
    workbook_ = nullptr;
    if (cellError_ != LXW_NO_ERROR) {
        why =
            std::string("cannot write a cell: ") + lxw_strerror(static_cast<lxw_error>(cellError_));
        return false;
    }
    if (closeError != LXW_NO_ERROR) {
        why = std::string("cannot write the workbook: ") + lxw_strerror(closeError) +
              (errno ? std::string(" (") + std::strerror(errno) + ")" : std::string());
        return false;
    }
    return true;
}

namespace {

constexpr std::size_t kMaxSheetNameChars = 31;

// UTF-8 continuation bytes have the form 10xxxxxx and never start a character.
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The first `limit` characters of `utf8`.
std::string firstCharacters(const std::string& utf8, std::size_t limit) {
    // Counts character starts and returns the bytes before character limit+1, e.g. "abc" with
    // limit 2 gives "ab"; at most `limit` characters come back whole.
    std::size_t chars = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        if (continuation(utf8[i])) continue;
        if (chars++ == limit) return utf8.substr(0, i);
    }
    return utf8;
}

// Spreadsheet programs compare sheet names ignoring letter case in every
// script (ＬＥＤ and ｌｅｄ are one name), not only in ASCII.
std::string folded(const std::string& utf8) { return unicode::caseFold(utf8); }

// No apostrophe at either end (Excel refuses it).
void guardEnds(std::string& name) {
    if (!name.empty() && name.front() == '\'') name.front() = '_';
    if (!name.empty() && name.back() == '\'') name.back() = '_';
}

std::string cleaned(const std::string& utf8) {
    std::string name;
    for (unsigned char c : utf8) {
        // c < 0x20 is tested first, so strchr never gets a zero byte, which would match the list's
        // terminator; bytes from 0x80 up pass, keeping UTF-8 characters whole.
        const bool refused = c < 0x20 || c == 0x7F || std::strchr("[]:*?/\\", c) != nullptr;
        name += refused ? '_' : static_cast<char>(c);
    }
    name = firstCharacters(name, kMaxSheetNameChars);
    guardEnds(name);
    if (name.empty()) name = "_";
    // "History" in any letter case becomes "_History"; the cut to 30 characters keeps the bound
    // after adding the underscore.
    if (folded(name) == "history") name = "_" + firstCharacters(name, kMaxSheetNameChars - 1);
    return name;
}

}  // namespace

std::vector<std::string> validSheetNames(const std::vector<std::string>& wanted,
                                         const std::vector<std::string>& taken) {
    std::set<std::string> used;
    for (const auto& t : taken) used.insert(folded(t));
    std::vector<std::string> names;
    names.reserve(wanted.size());
    for (const auto& w : wanted) {
        const std::string base = cleaned(w);
        std::string name = base;
        // Each try starts again from base, so clashes give "Leads (2)", then "Leads (3)", never
        // "Leads (2) (3)". The suffix is ASCII, so its byte count is its character count and the
        // stem is cut to fit 31.
        for (int n = 2; used.count(folded(name)); ++n) {
            const std::string suffix = " (" + std::to_string(n) + ")";
            std::string stem = firstCharacters(base, kMaxSheetNameChars - suffix.size());
            guardEnds(stem);
            name = stem + suffix;
        }
        // The chosen name joins the used set, so no later wanted name can take it.
        used.insert(folded(name));
        names.push_back(std::move(name));
    }
    return names;
}

}  // namespace collector
