/*
 * Gives each keyword a distinct workbook path in the output directory and writes its rows there;
 * the set of claimed names, guarded by a lock, keeps two keywords off one file.
 */
#include "workbook_files.h"

#include <filesystem>

#include "common/gbk_text.h"
#include "common/platform.h"
#include "store/workbook_export.h"

namespace collector::cli {

std::string WorkbookFiles::claimPath(const std::string& keywordGbk) {
    const std::string base = safeFileName(gbk::toUtf8(keywordGbk));
    std::lock_guard lock(mutex_);
    std::string name = base + ".xlsx";
    // Example: with "a.xlsx" and "a (2).xlsx" already claimed, the loop yields "a (3).xlsx".
    for (int n = 2; claimed_.count(name); ++n) name = base + " (" + std::to_string(n) + ").xlsx";
    claimed_.insert(name);
    return platform::fromPath(platform::toPath(dir_) / platform::toPath(name));
}

bool WorkbookFiles::write(const std::string& keywordGbk, const std::vector<ContactRecord>& rows,
                          std::string& path, std::string& error) {
    path = claimPath(keywordGbk);
    const ExportResult r = writeTaskWorkbook(path, rows);
    error = r.error;
    return r.ok;
}

}  // namespace collector::cli
