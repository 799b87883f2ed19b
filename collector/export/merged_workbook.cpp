/*
 * Writes one workbook that starts with a combined sheet of every keyword's rows, followed by one
 * sheet per keyword. It also reads the stored rows of each keyword for such an export.
 * writeMergedWorkbook checks the sizes, writes through ExportFile and SheetWriter, checks the
 * written file and then commits it. A single RowCounter covers the rows of all sheets, for
 * progress and cancellation.
 */
#include "export/merged_workbook.h"

#include "store/keyword_identity.h"
#include "store/store.h"

#include <string_view>
#include <unordered_set>

#include "export/export_file.h"
#include "export/lead_columns.h"
#include "export/sheet_writer.h"
#include "export/workbook_export.h"
#include "export/xlsx_check.h"

namespace collector {
namespace {

// This is the row limit of one Excel sheet, headings included, hence the +1 in the checks below.
constexpr std::size_t kMaxSheetRows = 1048576;

}  // namespace

// Returns (keyword, row) pairs in keyword order. Failed rows are skipped, and a login ID already
// seen drops its later rows, while rows without a login ID all stay. For example, keyword 0 with
// logins A and B and keyword 1 with logins B and "" give (0,0), (0,1), (1,1).
std::vector<std::pair<std::size_t, std::size_t>> mergedRowOrder(
    const std::vector<KeywordRows>& keywords) {
    std::vector<std::pair<std::size_t, std::size_t>> order;
    std::unordered_set<std::string_view> seen;
    for (std::size_t k = 0; k < keywords.size(); ++k) {
        const auto& rows = keywords[k].rows;
        for (std::size_t r = 0; r < rows.size(); ++r) {
            if (isFailedRow(keywords[k].failed, r)) continue;
            const std::string& login = rows[r][kLoginId];
            if (!login.empty() && !seen.insert(login).second) continue;
            order.emplace_back(k, r);
        }
    }
    return order;
}

ExportResult writeMergedWorkbook(const std::string& pathUtf8,
                                 const std::vector<KeywordRows>& keywords,
                                 const ExportProgress& progress, const LeadTable* leads) {
    std::string why;
    std::size_t total = 0;
    for (const auto& k : keywords) {
        if (!failedFlagsFit(k.failed, k.rows.size(), why)) return exportFailure(why);
        if (k.rows.size() + 1 > kMaxSheetRows)
            return exportFailure("too many rows for one sheet: " + std::to_string(k.rows.size()));
        total += k.rows.size();
    }
    const auto order = mergedRowOrder(keywords);
    if (order.size() + 1 > kMaxSheetRows)
        return exportFailure("too many rows for one sheet: " + std::to_string(order.size()));
    // The combined rows are added because one counter covers every sheet. For example, keywords of
    // 2 rows and 1 row with 2 distinct rows give a total of 5.
    total += order.size();

    ExportResult result;
    // The keywords as sheet names (their cells are counted where written).
    std::vector<std::string> keywordTexts(keywords.size());
    // Changes to sheet names are discarded, since names are not cells.
    CellChanges notCells;
    for (std::size_t k = 0; k < keywords.size(); ++k)
        toCellText(keywords[k].keyword, keywordTexts[k], true, notCells);
    const std::vector<std::string> sheetNames = validSheetNames(keywordTexts, {kAllSheetNameUtf8});

    ExportFile file;
    if (!file.create(pathUtf8, why)) return exportFailure(why);
    file.closeHandle();  // libxlsxwriter opens it by name
    SheetWriter out;
    if (!out.open(file.name(), why) || !out.addSheet(kAllSheetNameUtf8, why))
        return exportFailure(why);

    RowCounter counter(progress, total);
    bool complete = counter.start();
    out.cell(0, 0, kKeywordHeadingUtf8);
    for (std::size_t c = 0; c < kContactFieldCount; ++c)
        out.cell(0, c + 1, workbookHeadingsUtf8()[c]);
    if (leads)
        for (std::size_t c = 0; c < kLeadColumnCount; ++c)
            out.cell(0, kContactFieldCount + 1 + c, kLeadHeadingsUtf8[c]);
    std::string cell;  // reused for every value
    for (std::size_t i = 0; complete && i < order.size(); ++i) {
        const auto [k, r] = order[i];
        const ContactRecord& row = keywords[k].rows[r];
        // Written again for every row, so each row counts its own changes.
        toCellText(keywords[k].keyword, cell, true, result.changes);
        out.cell(i + 1, 0, cell);
        for (std::size_t c = 0; c < kContactFieldCount; ++c) {
            toCellText(row[c], cell, true, result.changes);
            out.cell(i + 1, c + 1, cell);
        }
        if (leads) {
            const auto lead = leads->cells(row);
            for (std::size_t c = 0; c < kLeadColumnCount; ++c) out.cell(i + 1, kContactFieldCount + 1 + c, lead[c]);
        }
        complete = counter.advance();
    }
    // These are the row counts per sheet in sheet order, headings included, for
    // checkWrittenWorkbook to compare against.
    std::vector<std::size_t> sheetRows = {order.size() + 1};
    for (std::size_t k = 0; complete && k < keywords.size(); ++k) {
        // On a failed sheet the writer is closed before returning, and the ExportFile destructor
        // then removes the temporary file.
        if (!out.addSheet(sheetNames[k], why)) {
            out.close(why);
            return exportFailure("cannot write " + pathUtf8 + ": " + why);
        }
        complete =
            writeTaskSheet(out, keywords[k].rows, keywords[k].failed, counter, result.changes, leads);
        sheetRows.push_back(keywords[k].rows.size() + 1);
    }
    const bool closed = out.close(why);
    // Cancellation is reported before a close failure. In either case the target is left
    // untouched.
    if (!complete) return exportFailure("the export was cancelled", true);
    if (!closed) return exportFailure("cannot write " + pathUtf8 + ": " + why);
    if (!checkWrittenWorkbook(file.name(), sheetRows, why))
        return exportFailure("cannot write " + pathUtf8 + ": " + why);
    if (!file.commit(why)) return exportFailure(why);
    result.ok = true;
    return result;
}

bool storedKeywordRows(Store& store, std::vector<KeywordRows>& out, std::string& why) {
    out.clear();
    for (const std::string& keyword : store.keywords()) {
        // One read per keyword: its rows with their places and failed marks.
        RowsSince all = store.rowsSince(keyword, {});
        if (!all.ok) {
            why = "the rows of a keyword could not be read from " + store.location();
            return false;
        }
        // A keyword with no rows gets no sheet.
        if (all.rows.empty()) continue;
        KeywordRows k;
        k.keyword = keyword;
        k.rows.reserve(all.rows.size());
        bool anyFailed = false;
        // Failed flags are kept only when some row failed. A keyword with no failed rows thus gets
        // the empty vector, which failedFlagsFit accepts.
        for (const WrittenRow& r : all.rows) anyFailed = anyFailed || r.failed;
        for (WrittenRow& r : all.rows) {
            k.rows.push_back(std::move(r.record));
            if (anyFailed) k.failed.push_back(r.failed);
        }
        out.push_back(std::move(k));
    }
    return true;
}

}  // namespace collector
