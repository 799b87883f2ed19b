#pragma once
// Every keyword in one workbook, each member once: the list sales people hand
// on. First the sheet "全部": a column "关键词" and the twelve fields under the
// workbook's headings, one row per member, then one sheet per keyword in the
// order given, holding that keyword's rows as writeTaskWorkbook lays them out.

#include <cstddef>
#include <string>
#include <vector>

#include "common/contact_record.h"
#include "export/export_result.h"

namespace collector {

// Name of the first sheet and heading of its first column (UTF-8).
inline constexpr const char* kAllSheetNameUtf8 = "全部";
inline constexpr const char* kKeywordHeadingUtf8 = "关键词";

// One keyword's rows for the merged workbook.
struct KeywordRows {
    std::string keyword;              // GBK
    std::vector<ContactRecord> rows;  // GBK, in task order
    std::vector<bool> failed;         // empty (all collected) or one flag per row
};

// Which rows go to "全部", as (keyword index, row index) in sheet order:
// failed rows are left out; a row whose 用户账号 is not empty is kept at the
// first occurrence of that login ID (byte for byte), in keyword order then
// row order; rows with an empty login ID are all kept.
std::vector<std::pair<std::size_t, std::size_t>> mergedRowOrder(
    const std::vector<KeywordRows>& keywords);

class LeadTable;
class Store;

// Every keyword a store holds, with its rows in queue order and their failed
// marks, read through the store (a team's: every worker's keywords), in the
// order the keywords were made; keywords without rows are left out. False
// with `why` (UTF-8) when a keyword could not be read: a merged list must
// not silently lack one.
bool storedKeywordRows(Store& store, std::vector<KeywordRows>& out, std::string& why);

// Writes the merged workbook to `pathUtf8` like writeTaskWorkbook (temporary
// file, renamed when complete). The keyword sheets are named by their keyword,
// made valid (see validSheetNames); a keyword sheet with a failed row gets the
// column "状态". Progress counts the rows of all sheets.
ExportResult writeMergedWorkbook(const std::string& pathUtf8,
                                 const std::vector<KeywordRows>& keywords,
                                 const ExportProgress& progress = {},
                                 const LeadTable* leads = nullptr);

}  // namespace collector
