#pragma once
// Writes a task's rows as CSV for spreadsheets and other tools: UTF-8 with a
// byte-order mark (Excel then reads Chinese text correctly), CR LF line ends,
// the workbook's twelve headings as the first line, RFC 4180 quoting (a field
// holding a comma, a quote, CR or LF is quoted, quotes doubled).
//
// A value a spreadsheet would take for a formula (first character =, +, -, @,
// tab or CR) gets a leading single quote so it stays text; every other value
// is written unchanged (012345 stays 012345). Values are never cut.

#include <string>
#include <string_view>
#include <vector>

#include "common/contact_record.h"
#include "export/export_result.h"

namespace collector {

class LeadTable;

// Writes `rows` (GBK) to `pathUtf8` like writeTaskWorkbook: to a temporary file
// beside it, renamed over `pathUtf8` only when complete; `failed` as there
// (a last column "状态" when a row failed). Bytes that are not GBK become
// U+FFFD and are counted in the result's `changes`.
ExportResult writeTaskCsv(const std::string& pathUtf8, const std::vector<ContactRecord>& rows,
                          const std::vector<bool>& failed = {},
                          const ExportProgress& progress = {}, const LeadTable* leads = nullptr);

// One field (UTF-8) as it goes into the file, appended to `line`.
void appendCsvField(std::string& line, std::string_view utf8);

}  // namespace collector
