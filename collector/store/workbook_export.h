#pragma once
// Writes a task's rows to an .xlsx workbook: the first sheet, row 1 the twelve
// headings, the rows from row 2 in the order given, every cell in the text
// format "@" with its value written as text (so 012345 keeps its zero).
// Plain C++ on libxlsxwriter; the desktop program and collector-cli share it.

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "common/contact_record.h"

namespace collector {

// The headings of row 1 (UTF-8). Column c reads "用户账户", not the view's
// column name 用户账号.
const std::array<const char*, kContactFieldCount>& workbookHeadingsUtf8();

struct ExportResult {
    bool ok = false;
    std::string error;       // why it failed (UTF-8); empty when ok
    bool cancelled = false;  // the progress callback asked to stop
};

// Told how many rows are written so far: 0 before the first row, then as rows
// go out (at most about a thousand calls per export), finally rows.size().
// Return false to cancel. Called on the writing thread.
using ExportProgress = std::function<bool(std::size_t done)>;

// Writes `rows` (GBK) to `pathUtf8`. The workbook goes to a temporary file in
// the same folder and is renamed over `pathUtf8` only when it is complete, so
// on failure or cancel an older file of that name is left as it was.
ExportResult writeTaskWorkbook(const std::string& pathUtf8, const std::vector<ContactRecord>& rows,
                               const ExportProgress& progress = {});

// `keywordUtf8` made safe as a file name (no folder separators, no characters
// Windows refuses, no reserved device names, not hidden, bounded length);
// without extension.
std::string safeFileName(const std::string& keywordUtf8);

}  // namespace collector
