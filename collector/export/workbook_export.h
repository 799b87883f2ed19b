#pragma once
// Writes a task's rows to an .xlsx workbook: the first sheet, row 1 the twelve
// headings, the rows from row 2 in the order given, every cell in the text
// format "@" with its value written as text (so 012345 keeps its zero).
// Plain C++ on libxlsxwriter; the desktop program and collector-cli share it.

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "common/contact_record.h"
#include "export/export_result.h"

namespace collector {

class LeadTable;
class RowCounter;
class SheetWriter;

// The headings of row 1 (UTF-8). Column c reads "用户账户", not the view's
// column name 用户账号.
const std::array<const char*, kContactFieldCount>& workbookHeadingsUtf8();

// Writes `rows` (GBK) to `pathUtf8`. The workbook goes to a temporary file in
// the same folder and is renamed over `pathUtf8` only when it is complete, so
// on failure or cancel an older file of that name is left as it was.
// `failed` is empty (every row collected) or holds one flag per row; when a
// row is failed, the sheet gets a last column "状态" reading "失败" on it.
// A value cut at 32,767 characters or holding bytes that are not GBK is
// counted in the result's `changes`.
ExportResult writeTaskWorkbook(const std::string& pathUtf8, const std::vector<ContactRecord>& rows,
                               const std::vector<bool>& failed,
                               const ExportProgress& progress = {}, const LeadTable* leads = nullptr);
ExportResult writeTaskWorkbook(const std::string& pathUtf8, const std::vector<ContactRecord>& rows,
                               const ExportProgress& progress = {});

// One task's sheet as writeTaskWorkbook lays it out, into the current sheet
// of `out` (shared with the merged workbook). False when cancelled.
bool writeTaskSheet(SheetWriter& out, const std::vector<ContactRecord>& rows,
                    const std::vector<bool>& failed, RowCounter& counter, CellChanges& changes,
                    const LeadTable* leads = nullptr);

// `keywordUtf8` made safe as a file name (no folder separators, no characters
// Windows refuses, no reserved device names, not hidden, bounded length);
// without extension.
std::string safeFileName(const std::string& keywordUtf8);

}  // namespace collector
