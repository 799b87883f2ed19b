#include "export_files.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/gbk_text.h"
#include "common/platform.h"
#include "store/csv_export.h"
#include "store/export_file.h"
#include "store/merged_workbook.h"
#include "store/task_database.h"
#include "store/task_state.h"
#include "store/workbook_export.h"

namespace collector::cli {
namespace {

std::string folded(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

void createFolder(const std::string& dirUtf8) {
    std::error_code ec;
    std::filesystem::create_directories(platform::toPath(dirUtf8), ec);  // a failure shows on write
}

}  // namespace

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

ExportFiles::ExportFiles(Targets targets, TaskDatabase* db, Say say)
    : targets_(std::move(targets)), db_(db), say_(std::move(say)) {
    if (!targets_.xlsxDir.empty()) createFolder(targets_.xlsxDir);
    if (!targets_.csvDir.empty()) createFolder(targets_.csvDir);
}

bool ExportFiles::wanted() const {
    return !targets_.xlsxDir.empty() || !targets_.csvDir.empty() || !targets_.mergeFile.empty();
}

std::string ExportFiles::claimBaseName(const std::string& keywordGbk) {
    const std::string base = safeFileName(gbk::toUtf8(keywordGbk));
    std::lock_guard lock(mutex_);
    std::string name = base;
    // Letter case ignored: Windows keeps Lamp.xlsx and lamp.xlsx as one file.
    for (int n = 2; claimed_.count(folded(name)); ++n) name = base + " (" + std::to_string(n) + ")";
    claimed_.insert(folded(name));
    return name;
}

KeywordRows ExportFiles::exportInput(const std::string& keywordGbk,
                                     std::vector<ContactRecord> rows) {
    KeywordRows in{keywordGbk, std::move(rows), {}};
    // Every export of collector-cli takes its rows from here: failed members
    // are marked from the task's kept state (rows are in table order).
    if (db_) {
        const std::vector<RowState> states = TaskStateStore(*db_).rowStates(keywordGbk);
        if (states.size() == in.rows.size()) {
            in.failed.resize(states.size());
            for (std::size_t i = 0; i < states.size(); ++i) in.failed[i] = states[i].failed;
        }
    }
    return in;
}

void ExportFiles::writeOne(const KeywordRows& in, const std::string& dir, const std::string& base,
                           const char* extension) {
    const std::string path =
        platform::fromPath(platform::toPath(dir) / platform::toPath(base + extension));
    const ExportResult r = std::string(extension) == ".csv"
                               ? writeTaskCsv(path, in.rows, in.failed)
                               : writeTaskWorkbook(path, in.rows, in.failed);
    const std::string keyword = gbk::toUtf8(in.keyword);
    if (r.ok) {
        say_(keyword + ": " + std::to_string(in.rows.size()) + " rows written to " + path +
             changedCellsNote(r.changes));
        return;
    }
    std::lock_guard lock(mutex_);
    failed_ = true;
    say_(keyword + ": the file " + path + " could not be written: " + r.error);
}

void ExportFiles::keywordDone(const std::string& keywordGbk,
                              const std::vector<ContactRecord>& rows) {
    if (!wanted()) return;
    KeywordRows in = exportInput(keywordGbk, rows);
    if (!targets_.xlsxDir.empty() || !targets_.csvDir.empty()) {
        const std::string base = claimBaseName(keywordGbk);
        if (!targets_.xlsxDir.empty()) writeOne(in, targets_.xlsxDir, base, ".xlsx");
        if (!targets_.csvDir.empty()) writeOne(in, targets_.csvDir, base, ".csv");
    }
    if (!targets_.mergeFile.empty()) {
        std::lock_guard lock(mutex_);
        kept_.emplace(keywordGbk, std::move(in));
    }
}

void ExportFiles::writeMerged(const std::vector<std::string>& keywordsGbk) {
    if (targets_.mergeFile.empty()) return;
    if (keywordsGbk.empty() && !db_) {
        failed_ = true;
        say_("the merged workbook " + targets_.mergeFile +
             " could not be written: the database cannot be read");
        return;
    }
    const std::vector<std::string> names =
        keywordsGbk.empty() ? db_->loadStoredTableNames() : keywordsGbk;
    std::vector<KeywordRows> keywords;
    for (const std::string& k : names) {
        if (std::any_of(keywords.begin(), keywords.end(),
                        [&](const KeywordRows& x) { return x.keyword == k; }))
            continue;
        const auto kept = kept_.find(k);
        if (kept != kept_.end()) {
            keywords.push_back(kept->second);
        } else {
            if (!db_)
                say_(gbk::toUtf8(k) +
                     ": no rows for the merged workbook (the database cannot be read)");
            keywords.push_back(
                exportInput(k, db_ ? db_->reloadTaskRows(k) : std::vector<ContactRecord>{}));
        }
    }
    const ExportResult r = writeMergedWorkbook(targets_.mergeFile, keywords);
    if (!r.ok) {
        failed_ = true;
        say_("the merged workbook " + targets_.mergeFile + " could not be written: " + r.error);
        return;
    }
    say_("merged workbook written to " + targets_.mergeFile + ": " +
         std::to_string(mergedRowOrder(keywords).size()) + " members in " + kAllSheetNameUtf8 +
         ", " + std::to_string(keywords.size()) + " keyword sheets" + changedCellsNote(r.changes));
}

}  // namespace collector::cli
