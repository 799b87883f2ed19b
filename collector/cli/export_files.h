#pragma once
// The files collector-cli exports besides its TSV output:
//   --xlsx DIR    DIR/<keyword>.xlsx per keyword
//   --csv DIR     DIR/<keyword>.csv per keyword
//   --merge FILE  one workbook of every keyword, each member once
// Names are made safe for the file system; two keywords whose safe names
// coincide (a/b and a_b, or Lamp and lamp, ＬＥＤ and ｌｅｄ: letter case is
// ignored in every script) get "name (2)" and so on in the order the keywords
// were given, never one file for both. Missing folders are made. Every
// outcome is said on standard error, with the number of cells whose text had
// to be changed.

#include <atomic>
#include <cstdint>
#include <optional>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/contact_record.h"
#include "export/lead_columns.h"
#include "export/merged_workbook.h"

namespace collector {
class Store;
}

namespace collector::cli {

class ExportFiles {
public:
    struct Targets {
        std::string xlsxDir;    // UTF-8; empty: none
        std::string csvDir;     // UTF-8; empty: none
        std::string mergeFile;  // UTF-8; empty: none
        // Only the rows first collected at or after this time (ms since
        // 1970, UTC) go into the files; a row whose time is not known (stored
        // by an older build, or a failed member) counts as collected before.
        std::optional<std::int64_t> sinceMs;
        // The lead columns after the twelve (--with-leads); rows of 勿扰 and
        // 已是客户 leads kept (--with-suppressed; left out otherwise).
        bool withLeads = false;
        bool withSuppressed = false;
    };
    using Say = std::function<void(const std::string& utf8Line)>;

    // Checks the targets before anything is fetched: the merged workbook's
    // name must end in ".xlsx" (letter case ignored). False with a one-line
    // reason (UTF-8).
    static bool checkTargets(const Targets& targets, std::string& why);

    // `db` (null when unusable) gives the rows of keywords not handed over.
    // Makes the folders of the targets when missing.
    ExportFiles(Targets targets, Store* store, Say say);

    // Gives the keywords their file names in this order (the order of the
    // command line) before any task ends, so which keyword of two with one
    // safe name gets "name (2)" does not depend on which finished first.
    // A keyword not reserved gets its name when it is done.
    void reserveNames(const std::vector<std::string>& keywordsGbk);

    // True when any export was asked for (then the rows of collected
    // keywords are kept for it).
    bool wanted() const;

    // A keyword's rows are complete: writes its workbook and CSV file and
    // keeps the rows for the merged workbook. Safe from several threads.
    void keywordDone(const std::string& keywordGbk, const std::vector<ContactRecord>& rows);

    // After every task: writes the merged workbook of `keywordsGbk` in that
    // order (a repeated keyword once), or of every stored keyword when none
    // is named (but for the empty table "123" every new database file
    // starts with). Rows not handed to keywordDone are read from the database.
    void writeMerged(const std::vector<std::string>& keywordsGbk);

    // True when a file could not be written.
    bool failed() const { return failed_; }

private:
    KeywordRows exportInput(const std::string& keywordGbk, std::vector<ContactRecord> rows);
    std::string claimBaseName(const std::string& keywordGbk);  // under mutex_
    // The store's leads, read once (empty when it keeps none).
    const LeadTable& leadTable();
    void writeOne(const KeywordRows& in, const std::string& dir, const std::string& base,
                  const char* extension);

    Targets targets_;
    Store* db_;
    Say say_;
    std::mutex mutex_;
    std::set<std::string> claimed_;                 // folded base names
    std::map<std::string, std::string> reserved_;  // keyword (GBK) -> base name
    std::map<std::string, KeywordRows> kept_;  // for the merge
    std::atomic<bool> failed_{false};
    std::mutex leadsMutex_;
    std::optional<LeadTable> leads_;
};

// " (N cells changed: ...)" for the report line, empty when none were.
std::string changedCellsNote(const CellChanges& changes);

}  // namespace collector::cli
