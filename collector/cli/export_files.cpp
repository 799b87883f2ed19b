/*
 * Writes each finished keyword's rows to its own .xlsx and/or .csv file, keeps them for one merged
 * workbook written after every task, and reports each outcome through the Say callback. The
 * expected order is: construct (which makes the folders), optionally reserveNames, keywordDone
 * once per keyword from any number of threads, then writeMerged once. mutex_ guards the claimed
 * and reserved base names, the kept rows and the failure flag set by writeOne. leadsMutex_ guards
 * the lead table, which is loaded on first use. exportInput is the single place where failed
 * flags, the --since cut and the dropping of suppressed leads are applied.
 */
#include "export_files.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "common/case_fold.h"
#include "common/gbk_text.h"
#include "common/platform.h"
#include "export/csv_export.h"
#include "export/export_file.h"
#include "export/merged_workbook.h"
#include "store/keyword_identity.h"
#include "store/store.h"
#include "store/task_types.h"
#include "export/workbook_export.h"

namespace collector::cli {
namespace {

// Letter case ignored in every script: Windows keeps Lamp.xlsx and lamp.xlsx,
// or ＬＥＤ.csv and ｌｅｄ.csv, as one file.
std::string folded(const std::string& utf8) { return unicode::caseFold(utf8); }

// Uses the error_code overload, so a folder that cannot be made throws nothing. An empty path,
// such as the parent of a bare "out.xlsx", is skipped.
void createFolder(const std::filesystem::path& dir) {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::create_directories(dir, ec);  // a failure shows on write
}

// Compares the last five bytes, lowered one at a time, with ".xlsx": "Book.XLSX" passes, while
// "a.xls" and names shorter than five bytes fail.
bool endsWithXlsx(const std::string& name) {
    static const std::string ext = ".xlsx";
    if (name.size() < ext.size()) return false;
    return std::equal(ext.begin(), ext.end(), name.end() - ext.size(), [](char a, char b) {
        return a == std::tolower(static_cast<unsigned char>(b));
    });
}

}  // namespace

// With cells=3, replaced=2 and cut=1 this gives " (3 cells changed: 2 with bytes that are not GBK
// replaced by U+FFFD, 1 cut at 32,767 characters)". The comma is added only when both counts are
// nonzero.
std::string changedCellsNote(const CellChanges& changes) {
    if (!changes.any()) return {};
    std::string note = " (" + std::to_string(changes.cells) +
                       (changes.cells == 1 ? " cell" : " cells") + " changed:";
    if (changes.replaced)
        note += " " + std::to_string(changes.replaced) +
                " with bytes that are not GBK replaced by U+FFFD";
    if (changes.replaced && changes.cut) note += ",";
    if (changes.cut) note += " " + std::to_string(changes.cut) + " cut at 32,767 characters";
    return note + ")";
}

// Only the merged workbook's name is checked here. The xlsx and csv folders are accepted as given,
// and a problem with them shows when a file is written.
bool ExportFiles::checkTargets(const Targets& targets, std::string& why) {
    if (!targets.mergeFile.empty() && !endsWithXlsx(targets.mergeFile)) {
        why = "the merged workbook must be named *.xlsx: " + targets.mergeFile;
        return false;
    }
    return true;
}

// Folders are made up front, before any task runs, so that writes from keywordDone find them. For
// the merge file only its parent folder is made.
ExportFiles::ExportFiles(Targets targets, Store* db, Say say)
    : targets_(std::move(targets)), db_(db), say_(std::move(say)) {
    if (!targets_.xlsxDir.empty()) createFolder(platform::toPath(targets_.xlsxDir));
    if (!targets_.csvDir.empty()) createFolder(platform::toPath(targets_.csvDir));
    if (!targets_.mergeFile.empty())
        createFolder(platform::toPath(targets_.mergeFile).parent_path());
}

// Only the per-keyword files use base names, so without --xlsx or --csv nothing is claimed. A
// keyword already reserved keeps its first name, so naming it twice never claims "name (2)" for
// itself.
void ExportFiles::reserveNames(const std::vector<std::string>& keywordsGbk) {
    if (targets_.xlsxDir.empty() && targets_.csvDir.empty()) return;
    std::lock_guard lock(mutex_);
    for (const std::string& k : keywordsGbk)
        if (!reserved_.count(k)) reserved_.emplace(k, claimBaseName(k));
}

bool ExportFiles::wanted() const {
    return !targets_.xlsxDir.empty() || !targets_.csvDir.empty() || !targets_.mergeFile.empty();
}

// Must run under mutex_. Collisions are tested on case-folded names, but the returned name keeps
// its own case. For example, after "Lamp" is claimed, "lamp" becomes "lamp (2)" and a third
// spelling becomes "(3)".
std::string ExportFiles::claimBaseName(const std::string& keywordGbk) {
    const std::string base = safeFileName(gbk::toUtf8(keywordGbk));
    std::string name = base;
    for (int n = 2; claimed_.count(folded(name)); ++n) name = base + " (" + std::to_string(n) + ")";
    claimed_.insert(folded(name));
    return name;
}

KeywordRows ExportFiles::exportInput(const std::string& keywordGbk,
                                     std::vector<ContactRecord> rows) {
    // failed stays empty unless the store's row states line up one for one with the rows.
    KeywordRows in{keywordGbk, std::move(rows), {}};
    // Every export of collector-cli takes its rows from here: failed members
    // are marked from the task's kept state (rows are in table order).
    std::vector<RowState> states;
    if (db_) states = db_->rowStates(keywordGbk);
    // A store whose state count differs from the row count is treated like no store: no row is
    // marked failed and no collection time is known.
    const bool known = db_ && states.size() == in.rows.size();
    if (known) {
        in.failed.resize(states.size());
        for (std::size_t i = 0; i < states.size(); ++i) in.failed[i] = states[i].failed;
    }
    // collectedAtMs 0 means unknown and is dropped, and so is any row before sinceMs. With
    // sinceMs=1000, a row at 999 is dropped and a row at 1000 is kept. When the states are not
    // known, every row is dropped.
    if (targets_.sinceMs) {
        // Only the rows first collected from then on; without the task's
        // kept state no row's time is known.
        KeywordRows recent{keywordGbk, {}, {}};
        for (std::size_t i = 0; known && i < in.rows.size(); ++i) {
            if (states[i].collectedAtMs == 0 || states[i].collectedAtMs < *targets_.sinceMs)
                continue;
            recent.rows.push_back(std::move(in.rows[i]));
            recent.failed.push_back(in.failed[i]);
        }
        in = std::move(recent);
    }
    // Applied after the --since cut. This loads the lead table even when --with-leads is off,
    // because suppression is decided from the leads.
    if (!targets_.withSuppressed) dropSuppressed(in, leadTable());
    return in;
}

// Loaded once and never reset, so the returned reference stays valid for the object's lifetime. It
// has its own mutex, so loading the leads never waits on mutex_.
const LeadTable& ExportFiles::leadTable() {
    std::lock_guard lock(leadsMutex_);
    if (!leads_) {
        LeadStore* leads = db_ ? db_->leads() : nullptr;
        leads_.emplace(leads ? leads->leads() : std::vector<Lead>{});
    }
    return *leads_;
}

void ExportFiles::writeOne(const KeywordRows& in, const std::string& dir, const std::string& base,
                           const char* extension) {
    const std::string path =
        platform::fromPath(platform::toPath(dir) / platform::toPath(base + extension));
    const LeadTable* leads = targets_.withLeads ? &leadTable() : nullptr;
    // The extension string selects the writer: ".csv" gives CSV, and anything else gives an xlsx
    // workbook.
    const ExportResult r = std::string(extension) == ".csv"
                               ? writeTaskCsv(path, in.rows, in.failed, {}, leads)
                               : writeTaskWorkbook(path, in.rows, in.failed, {}, leads);
    const std::string keyword = gbk::toUtf8(in.keyword);
    if (r.ok) {
        say_(keyword + ": " + std::to_string(in.rows.size()) + " rows written to " + path +
             changedCellsNote(r.changes));
        return;
    }
    // A success only reports its line. A failure also sets failed_, which makes failed() true for
    // the rest of the run.
    std::lock_guard lock(mutex_);
    failed_ = true;
    say_(keyword + ": the file " + path + " could not be written: " + r.error);
}

void ExportFiles::keywordDone(const std::string& keywordGbk,
                              const std::vector<ContactRecord>& rows) {
    // Rows are copied into exportInput, since it takes them by value, so the caller's vector is
    // left as it was.
    if (!wanted()) return;
    KeywordRows in = exportInput(keywordGbk, rows);
    if (!targets_.xlsxDir.empty() || !targets_.csvDir.empty()) {
        std::string base;
        {
            std::lock_guard lock(mutex_);
            const auto reserved = reserved_.find(keywordGbk);
            // A keyword that was not reserved claims its name now, so its suffix depends on the
            // order in which the tasks finish. The files are written outside the lock, so several
            // keywords can write at the same time.
            base = reserved != reserved_.end() ? reserved->second : claimBaseName(keywordGbk);
        }
        if (!targets_.xlsxDir.empty()) writeOne(in, targets_.xlsxDir, base, ".xlsx");
        if (!targets_.csvDir.empty()) writeOne(in, targets_.csvDir, base, ".csv");
    }
    if (!targets_.mergeFile.empty()) {
        std::lock_guard lock(mutex_);
        // std::map::emplace leaves an existing entry unchanged, so a keyword handed over twice
        // keeps its first rows for the merge.
        kept_.emplace(keywordGbk, std::move(in));
    }
}

void ExportFiles::writeMerged(const std::vector<std::string>& keywordsGbk) {
    if (targets_.mergeFile.empty()) return;
    // With no keyword named and no store, there is no list of keywords to merge.
    if (keywordsGbk.empty() && !db_) {
        failed_ = true;
        say_("the merged workbook " + targets_.mergeFile +
             " could not be written: the database cannot be read");
        return;
    }
    std::vector<std::string> names = keywordsGbk;
    if (names.empty()) {
        // Every stored keyword, but for the start table while it is empty (a
        // user who names it gets it).
        names = db_->keywords();
        // The start table is left out only while it is empty, and only when no keyword was named.
        std::erase_if(names, [&](const std::string& k) {
            return k == kStartTableName && db_->rows(k).empty();
        });
    }
    std::vector<KeywordRows> keywords;
    for (const std::string& k : names) {
        // Repeats are skipped by exact comparison of the GBK bytes, keeping the first occurrence.
        if (std::any_of(keywords.begin(), keywords.end(),
                        [&](const KeywordRows& x) { return x.keyword == k; }))
            continue;
        const auto kept = kept_.find(k);
        // Rows kept from keywordDone are preferred. Any other keyword is read from the store
        // through exportInput, so it gets the same failed, --since and suppression handling.
        // Without a store it still gets an empty sheet.
        if (kept != kept_.end()) {
            keywords.push_back(kept->second);
        } else {
            if (!db_)
                say_(gbk::toUtf8(k) +
                     ": no rows for the merged workbook (the database cannot be read)");
            keywords.push_back(
                exportInput(k, db_ ? db_->rows(k) : std::vector<ContactRecord>{}));
        }
    }
    const ExportResult r = writeMergedWorkbook(targets_.mergeFile, keywords, {},
                                               targets_.withLeads ? &leadTable() : nullptr);
    if (!r.ok) {
        failed_ = true;
        say_("the merged workbook " + targets_.mergeFile + " could not be written: " + r.error);
        return;
    }
    // mergedRowOrder counts each member once across all the keyword sheets, so this number can be
    // smaller than the sum of the sheets' rows.
    say_("merged workbook written to " + targets_.mergeFile + ": " +
         std::to_string(mergedRowOrder(keywords).size()) + " members in " + kAllSheetNameUtf8 +
         ", " + std::to_string(keywords.size()) + " keyword sheets" + changedCellsNote(r.changes));
}

}  // namespace collector::cli
