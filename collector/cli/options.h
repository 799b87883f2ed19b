#pragma once
// What collector-cli was asked to do, as its arguments say.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace collector::cli {

constexpr int kIncomplete = 1;
constexpr int kUsageError = 2;

enum class Mode {
    Collect, List, Status, Resume, Recollect, Refresh, Delete, Enqueue, Work, Import,
    Leads, Lead, TeamRule, ImportCustomers,
    TeamSetup, TeamAdd, TeamRemove, TeamList, TeamLog,
};

struct Options {
    Mode mode = Mode::Collect;
    int jobs = 10;
    std::string dbPath;
    std::string store;      // --store: a team's server
    std::string xlsxDir;    // write each keyword's rows to DIR/<keyword>.xlsx
    std::string csvDir;     // ... and to DIR/<keyword>.csv
    std::string mergeFile;  // every keyword in one workbook
    std::optional<std::int64_t> sinceMs;  // exports: rows first collected from then on
    std::vector<std::string> keywords;  // UTF-8, as given
    std::string enqueueFile;  // --enqueue-file: keywords to queue, one a line
    std::string importFile;   // --import: a database file to copy into the store
    bool follow = false;      // --work --follow: wait for more keywords
    std::string teamName;     // --team-add / --team-remove: the person's login
    std::string teamRole;     // --role: worker (default), viewer or admin
    std::string teamDir;      // --team-dir: where --team-add writes the connection file
    // The team's leads.
    bool leadsMine = false;                 // --leads --mine
    bool leadsDue = false;                  // --leads --due
    std::string leadStatus;                 // --status S (with --leads / --lead)
    std::string leadId;                     // --lead LOGINID (UTF-8)
    bool leadTake = false, leadRelease = false;
    std::optional<std::string> leadNote;    // --note TEXT
    std::optional<std::string> leadNext;    // --next YYYY-MM-DD ("" clears it)
    std::string teamRule;                   // --team-rule NAME N
    long teamRuleValue = 0;
    std::string customersFile;              // --import-customers FILE
    bool withLeads = false;                 // exports: the lead columns
    bool withSuppressed = false;            // exports: rows of 勿扰 and 已是客户 leads too
    bool help = false;
};

}  // namespace collector::cli
