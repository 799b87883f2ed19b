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

// The mode's option, as messages name it.
inline const char* modeOption(Mode m) {
    switch (m) {
    case Mode::Collect: return "collecting";
    case Mode::List: return "--list";
    case Mode::Status: return "--status";
    case Mode::Resume: return "--resume";
    case Mode::Recollect: return "--recollect";
    case Mode::Refresh: return "--refresh";
    case Mode::Delete: return "--delete";
    case Mode::Enqueue: return "--enqueue";
    case Mode::Work: return "--work";
    case Mode::Import: return "--import";
    case Mode::Leads: return "--leads";
    case Mode::Lead: return "--lead";
    case Mode::TeamRule: return "--team-rule";
    case Mode::ImportCustomers: return "--import-customers";
    case Mode::TeamSetup: return "--team-setup";
    case Mode::TeamAdd: return "--team-add";
    case Mode::TeamRemove: return "--team-remove";
    case Mode::TeamList: return "--team-list";
    case Mode::TeamLog: return "--team-log";
    }
    return "";
}

// The mode an option names ("--resume"), if any.
inline std::optional<Mode> modeNamed(const std::string& option) {
    for (int m = static_cast<int>(Mode::List); m <= static_cast<int>(Mode::TeamLog); ++m)
        if (option == modeOption(static_cast<Mode>(m))) return static_cast<Mode>(m);
    return std::nullopt;
}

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
