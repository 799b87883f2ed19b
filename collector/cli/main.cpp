// collector-cli: collects keywords from the marketplace without a window,
// stores the rows and the tasks' progress like the desktop program and prints
// the rows as TSV lines.

#ifndef _WIN32
#include <signal.h>
#include <unistd.h>
#else
#include <io.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli_events.h"
#include "collect/task_plan.h"
#include "collect/task_runner.h"
#include "common/gbk_text.h"
#include "common/http_get.h"
#include "common/platform.h"
#include "common/settings.h"
#include "export_files.h"
#include "interrupts.h"
#include "progress_display.h"
#include "row_writer.h"
#include "since_time.h"
#include "state_batch.h"
#include "store/hold_heartbeat.h"
#include "store/open_store.h"
#include "store/keyword_identity.h"
#include "store/store.h"
#include "store/task_database.h"
#include "tsv_output.h"

namespace collector::cli {
namespace {

constexpr int kIncomplete = 1;
constexpr int kUsageError = 2;

enum class Mode { Collect, List, Status, Resume, Recollect, Refresh, Delete };

struct Options {
    Mode mode = Mode::Collect;
    int jobs = 10;
    std::string dbPath;
    std::string store;      // --store: a team's server (or a file)
    std::string xlsxDir;    // write each keyword's rows to DIR/<keyword>.xlsx
    std::string csvDir;     // ... and to DIR/<keyword>.csv
    std::string mergeFile;  // every keyword in one workbook
    std::optional<std::int64_t> sinceMs;  // exports: rows first collected from then on
    std::vector<std::string> keywords;  // UTF-8, as given
    bool help = false;
};

void printUsage(std::FILE* to) {
    std::fputs(
        "usage: collector-cli [OPTIONS] KEYWORD...\n"
        "       collector-cli [OPTIONS] --merge FILE.xlsx [KEYWORD...]\n"
        "       collector-cli [--db FILE] --list | --status\n"
        "       collector-cli [OPTIONS] --resume [KEYWORD...]\n"
        "       collector-cli [OPTIONS] --recollect KEYWORD...\n"
        "       collector-cli [OPTIONS] --refresh KEYWORD...\n"
        "       collector-cli [--db FILE] --delete KEYWORD...\n"
        "\n"
        "Collects each KEYWORD from the marketplace and prints one line per member:\n"
        "the keyword and the twelve contact fields, tab-separated, UTF-8. A keyword\n"
        "that already has a table in the database is printed from it without any\n"
        "request. A failed member (its requests still failed after their retries)\n"
        "is printed with twelve empty fields and kept for --resume.\n"
        "\n"
        "  --jobs N        collect N keywords at once (1..10, default 10)\n"
        "  --db FILE       the database (default: <program folder>/date/lingshishuj.mdb)\n"
        "  --store URI     a team's store: postgresql://USER@HOST/DB or a libpq\n"
        "                  key=value string (COLLECTOR_STORE); empty: the file\n"
        "  --xlsx DIR      also write each keyword's rows to DIR/<keyword>.xlsx\n"
        "  --csv DIR       also write each keyword's rows to DIR/<keyword>.csv\n"
        "  --merge FILE    write every KEYWORD (all stored ones when none is named) to\n"
        "                  one workbook: a sheet with each member once, then a sheet\n"
        "                  per keyword\n"
        "  --since TIME    --xlsx, --csv and --merge hold only the rows first collected\n"
        "                  at or after TIME: YYYY-MM-DD[THH:MM[:SS]], local time (rows\n"
        "                  stored by an older build count as collected before any TIME)\n"
        "  --retries N     further tries of a request that failed for a transient\n"
        "                  reason (default 3, COLLECTOR_RETRIES)\n"
        "  --max-rate R    at most R requests a second to one host (COLLECTOR_MAX_RATE)\n"
        "  --proxy URL     send requests through this proxy (COLLECTOR_PROXY)\n"
        "  --list          print the stored keywords, one a line\n"
        "  --status        print each stored keyword's task: rows, queued, collected,\n"
        "                  failed, pending and complete / unfinished / failed\n"
        "  --resume        continue the named unfinished or failed tasks (all of them\n"
        "                  when none is named): repeat a failed search, collect the\n"
        "                  pending members, retry the failed ones\n"
        "  --recollect     empty the keywords' tables and collect them anew\n"
        "  --refresh       fetch the complete keywords' search pages again and collect\n"
        "                  only the members not stored yet, queued after the others;\n"
        "                  prints only the new rows\n"
        "  --delete        remove the keywords' tables and task state\n"
        "  --help          this text\n"
        "\n"
        "Exit status: 0 every member collected (a refresh: it ended complete, with or\n"
        "without new members); 1 a search or a member failed, a task to refresh is\n"
        "not complete, rows\n"
        "were not stored, a file could not be written, or another process is\n"
        "collecting a keyword; 2 usage error or refused keyword; 130 interrupted by\n"
        "Ctrl+C or SIGINT, 143 by SIGTERM.\n"
        "Hosts come from COLLECTOR_SEARCH_HOST, COLLECTOR_CARD_HOST and\n"
        "COLLECTOR_MEMBER_DOMAIN; COLLECTOR_RETRY_BASE_MS and COLLECTOR_RETRY_MAX_MS\n"
        "set the first backoff and the longest wait of a retry.\n",
        to);
}

bool parseNumber(const char* text, long low, long high, long& out) {
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    if (!end || end == text || *end || n < low || n > high) return false;
    out = n;
    return true;
}

const char* modeOption(Mode m) {
    switch (m) {
    case Mode::Collect: return "collecting";
    case Mode::List: return "--list";
    case Mode::Status: return "--status";
    case Mode::Resume: return "--resume";
    case Mode::Recollect: return "--recollect";
    case Mode::Refresh: return "--refresh";
    case Mode::Delete: return "--delete";
    }
    return "";
}

// Reads the arguments into `o` and `s`; returns what is wrong with them, in
// one line, or an empty text.
std::string parseOptions(int argc, char** argv, Options& o, Settings& s) {
    bool endOfOptions = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        std::string value;
        bool hasValue = false;
        if (!endOfOptions && a.rfind("--", 0) == 0 && a.size() > 2) {
            if (const auto eq = a.find('='); eq != std::string::npos) {
                value = a.substr(eq + 1);
                a.resize(eq);
                hasValue = true;
            }
        }
        std::string problem;
        // The option's value: the text after '=' or the next argument.
        auto take = [&](std::string& out) {
            if (!hasValue) {
                if (i + 1 >= argc) {
                    problem = a + " needs a value";
                    return false;
                }
                value = argv[++i];
            }
            out = value;
            if (out.empty()) problem = a + " needs a value";
            return !out.empty();
        };
        auto number = [&](long low, long high, long& n) {
            std::string v;
            if (!take(v)) return false;
            if (parseNumber(v.c_str(), low, high, n)) return true;
            problem = a + " takes a whole number from " + std::to_string(low) + " to " +
                      std::to_string(high) + ", not \"" + v + "\"";
            return false;
        };
        auto mode = [&](Mode m) {
            if (o.mode == Mode::Collect || o.mode == m) {
                o.mode = m;
                return true;
            }
            problem = a + " cannot go with " + modeOption(o.mode);
            return false;
        };
        long n = 0;
        bool ok = true;
        if (endOfOptions || a.empty() || a[0] != '-' || a == "-") {
            o.keywords.push_back(argv[i]);
        } else if (a == "--") {
            endOfOptions = true;
        } else if (a == "--jobs" || a == "-j") {
            ok = number(1, 10, n);
            if (ok) o.jobs = static_cast<int>(n);
        } else if (a == "--db") {
            ok = take(o.dbPath);
        } else if (a == "--store") {
            ok = take(o.store);
        } else if (a == "--xlsx") {
            ok = take(o.xlsxDir);
        } else if (a == "--csv") {
            ok = take(o.csvDir);
        } else if (a == "--merge") {
            ok = take(o.mergeFile);
        } else if (a == "--since") {
            std::string v;
            ok = take(v);
            if (ok) {
                o.sinceMs = parseLocalTime(v);
                ok = o.sinceMs.has_value();
                if (!ok)
                    problem = "--since takes a local date and time YYYY-MM-DD[THH:MM[:SS]], not \"" +
                              v + "\"";
            }
        } else if (a == "--retries") {
            ok = number(0, 100, n);
            if (ok) s.retries = static_cast<int>(n);
        } else if (a == "--max-rate") {
            std::string v;
            ok = take(v);
            if (ok) {
                char* end = nullptr;
                const double r = std::strtod(v.c_str(), &end);
                ok = end && end != v.c_str() && !*end && r >= 0 && r <= 1e9;
                if (ok)
                    s.maxRatePerHost = r;
                else
                    problem = "--max-rate takes a number of requests a second (0 for no cap), "
                              "not \"" + v + "\"";
            }
        } else if (a == "--proxy") {
            ok = take(s.proxy);
        } else if (a == "--list") {
            ok = mode(Mode::List);
        } else if (a == "--status") {
            ok = mode(Mode::Status);
        } else if (a == "--resume") {
            ok = mode(Mode::Resume);
        } else if (a == "--recollect") {
            ok = mode(Mode::Recollect);
        } else if (a == "--refresh") {
            ok = mode(Mode::Refresh);
        } else if (a == "--delete") {
            ok = mode(Mode::Delete);
        } else if (a == "--help" || a == "-h") {
            o.help = true;
        } else {
            ok = false;
            problem = "unknown option " + a;
        }
        if (!ok) return problem;
    }
    if (o.help) return {};
    if (!o.store.empty() && !o.dbPath.empty()) return "--store cannot go with --db";
    const bool exports = !o.xlsxDir.empty() || !o.csvDir.empty() || !o.mergeFile.empty();
    if (o.sinceMs && !exports) return "--since limits --csv, --xlsx or --merge; none is given";
    switch (o.mode) {
    case Mode::List:
    case Mode::Status:
        if (!o.keywords.empty()) return std::string(modeOption(o.mode)) + " takes no keyword";
        if (exports) return std::string(modeOption(o.mode)) + " writes no files";
        return {};
    case Mode::Delete:
        if (o.keywords.empty()) return "--delete needs the keywords to delete";
        if (exports) return "--delete writes no files";
        return {};
    case Mode::Resume: return {};
    case Mode::Collect:
        if (o.keywords.empty() && o.mergeFile.empty()) return "no keyword given";
        return {};
    case Mode::Recollect:
        if (o.keywords.empty()) return "--recollect needs the keywords to collect anew";
        return {};
    case Mode::Refresh:
        if (o.keywords.empty()) return "--refresh needs the keywords to refresh";
        return {};
    }
    return {};
}

// The keyword as GBK, or an explanation why it cannot be searched.
bool toSearchKeyword(const std::string& utf8, std::string& gbkOut, std::string& why) {
    if (utf8.empty()) {
        why = "the keyword is empty";
        return false;
    }
    gbkOut = gbk::fromUtf8(utf8);
    if (gbk::toUtf8(gbkOut) != utf8) {
        why = "it holds a character that has no GB2312 code (or is not valid UTF-8)";
        return false;
    }
    if (!gbk::isGb2312(gbkOut)) {
        why = "it holds a character outside GB2312";
        return false;
    }
    if (isReservedName(gbkOut)) {
        why = "names beginning with \"MSys\" are reserved for the task state";
        return false;
    }
    return true;
}

std::string utf8(const std::string& gbkText) { return gbk::toUtf8(gbkText); }

// One keyword of the run: a new search, the rest of a task cut short, or a
// stored keyword printed from the file.
struct Job {
    std::string keyword;  // GBK, as stored when it is stored
    TaskPlan plan;
    bool resumed = false;  // the rest of a kept task: printed whole at its end
    bool claimed = false;  // this process holds the task already
    bool refresh = false;  // only the members its search page names anew
    std::size_t pending = 0, failed = 0;  // what a resumed task works on
};

// What became of a keyword by the end of the run.
struct Outcome {
    std::string keyword;
    TaskStatus status;
    std::size_t collected = 0, failed = 0, retried = 0;
    bool refused = false;   // another process holds it: not touched
    bool unstored = false;  // rows were collected but not stored
    bool refresh = false;
    bool searchFailed = false;  // a refresh's search page could not be fetched
    std::size_t added = 0;      // members a refresh queued
};

class Program {
public:
    Program(const Options& o, const std::vector<std::string>& keywords)
        : o_(o), keywords_(keywords), progress_(stderr, isatty(fileno(stderr)) != 0) {}

    int run();

private:
    // Where the store is: --store, --db, COLLECTOR_STORE, else the file.
    std::string storeLocation() const;
    std::vector<std::string> storedKeywordNames() {
        return state_ ? state_->keywords() : std::vector<std::string>{};
    }
    std::vector<ContactRecord> rowsOf(const std::string& keyword) {
        return state_ ? state_->rows(keyword) : std::vector<ContactRecord>{};
    }
    int listNames();
    int printStatus();
    int deleteTasks();
    std::vector<std::string> storedKeywords(const std::vector<std::string>& keywords);
    bool resumeJobs(std::vector<Job>& jobs);
    bool refreshJobs(std::vector<Job>& jobs);
    void refuseHeld(const std::string& keyword, const ProcessIdentity& holder);
    void reload(const std::string& keyword);
    void collect(std::vector<Job>& jobs);
    void collectOne(Job& job);
    void exportRows(const std::string& keyword, const std::vector<ContactRecord>& rows);
    void printRows(const std::string& keyword);
    void addOutcome(Outcome outcome);
    std::string resumeCommand(const std::string& keyword) const;
    int finish();

    const Options& o_;
    std::vector<std::string> keywords_;
    std::string dbPath_;
    std::unique_ptr<Store> state_;  // null: rows are not stored
    std::unique_ptr<StateBatch> batch_;
    ProgressDisplay progress_;
    LineWriter out_{stdout};
    // One thread stores and prints the rows of every task: requests never
    // wait on the disk, and writes never queue for the database's lock.
    RowWriter writer_;
    std::unique_ptr<ExportFiles> exports_;
    std::unique_ptr<Interrupts> interrupts_;
    std::unique_ptr<HoldHeartbeat> heartbeat_;
    std::mutex outcomesMutex_;
    std::vector<Outcome> outcomes_;
    std::vector<std::string> incomplete_;  // reloaded tasks that are not complete
    bool refused_ = false;                 // a keyword was left alone (held elsewhere)
    bool failedToClaim_ = false;           // a task could not be taken
};

int Program::run() {
    dbPath_ = o_.dbPath.empty() ? databasePath(platform::runDirectory()) : o_.dbPath;
    std::string why;
    state_ = openStore(storeLocation(), dbPath_, why);
    if (state_) {
        batch_ = std::make_unique<StateBatch>(*state_);
    } else {
        std::fprintf(stderr, "collector-cli: rows will not be stored: %s\n", why.c_str());
        if (o_.mode != Mode::Collect) return kIncomplete;
    }
    switch (o_.mode) {
    case Mode::List: return listNames();
    case Mode::Status: return printStatus();
    case Mode::Delete: return deleteTasks();
    default: break;
    }

    interrupts_ = std::make_unique<Interrupts>();
    if (state_) {
        heartbeat_ = std::make_unique<HoldHeartbeat>(*state_);
        keywords_ = storedKeywords(keywords_);
    }
    std::vector<Job> jobs;
    if (o_.mode == Mode::Resume) {
        if (!resumeJobs(jobs)) return kUsageError;
    } else if (o_.mode == Mode::Refresh) {
        if (!state_) return kIncomplete;
        if (!refreshJobs(jobs)) return kUsageError;
    } else if (o_.mode == Mode::Recollect && state_) {
        for (const std::string& k : keywords_) {
            const TaskClaim claim = state_->claimTask(k, ClaimMode::Restart);
            if (claim.outcome == TaskClaim::Held) {
                refuseHeld(k, claim.holder);
            } else if (!claim) {
                std::fprintf(stderr, "collector-cli: the table of \"%s\" could not be emptied\n",
                             utf8(k).c_str());
                failedToClaim_ = true;
            } else {
                jobs.push_back({claim.keyword, TaskPlan::newSearch(), false, true});
            }
        }
    } else {
        for (const std::string& k : keywords_) jobs.push_back({k, TaskPlan::newSearch()});
    }

    // --xlsx, --csv and --merge: each keyword's rows also go to files.
    exports_ = std::make_unique<ExportFiles>(
        ExportFiles::Targets{o_.xlsxDir, o_.csvDir, o_.mergeFile, o_.sinceMs},
        state_.get(),
        [this](const std::string& line) { progress_.message(line); });
    std::vector<std::string> jobOrder;
    for (const Job& job : jobs) jobOrder.push_back(job.keyword);
    exports_->reserveNames(jobOrder);

    // Stored keywords are printed from the file, in the order given; the
    // rest are collected. Whether a keyword is stored is decided again when
    // its task is taken: another process may have made it meanwhile.
    std::vector<Job> toCollect;
    const std::vector<std::string> storedNames = storedKeywordNames();
    for (Job& job : jobs) {
        if (o_.mode == Mode::Collect && state_ && findStoredName(storedNames, job.keyword)) {
            if (auto holder = state_->holder(job.keyword))
                refuseHeld(job.keyword, *holder);
            else
                reload(job.keyword);
        } else {
            toCollect.push_back(std::move(job));
        }
    }
    collect(toCollect);
    exports_->writeMerged(keywords_);
    return finish();
}

// The keywords as the file stores them: "led" is the stored "LED" (the file
// compares table names ignoring ASCII letter case); one task per keyword.
std::vector<std::string> Program::storedKeywords(const std::vector<std::string>& keywords) {
    const std::vector<std::string> storedNames = storedKeywordNames();
    std::vector<std::string> out;
    for (const std::string& k : keywords) {
        std::string name = k;
        if (const std::string* stored = findStoredName(storedNames, k); stored && *stored != k) {
            progress_.message("collector-cli: \"" + utf8(k) + "\" is the stored keyword \"" +
                              utf8(*stored) + "\"");
            name = *stored;
        }
        if (std::none_of(out.begin(), out.end(),
                         [&](const std::string& o) { return sameKeyword(o, name); }))
            out.push_back(std::move(name));
    }
    return out;
}

// The named tasks, or every one that is not complete: each is taken for
// this process before its run is planned.
bool Program::resumeJobs(std::vector<Job>& jobs) {
    const std::vector<std::string> storedNames = storedKeywordNames();
    const bool named = !keywords_.empty();
    std::vector<std::string> candidates;
    for (const std::string& k : named ? keywords_ : storedNames)
        if (named || k != kStartTableName) candidates.push_back(k);
    for (const std::string& k : candidates) {
        if (!findStoredName(storedNames, k)) {
            std::fprintf(stderr, "collector-cli: \"%s\" has no stored task to resume\n",
                         utf8(k).c_str());
            return false;
        }
        if (state_->status(k).complete()) {
            if (named) progress_.message(utf8(k) + ": the task is complete; nothing to resume");
            continue;
        }
        const TaskClaim claim = state_->claimTask(k, ClaimMode::Resume);
        switch (claim.outcome) {
        case TaskClaim::Held: refuseHeld(k, claim.holder); continue;
        case TaskClaim::Exists:
        case TaskClaim::Missing:
        case TaskClaim::Incomplete:
            if (named) progress_.message(utf8(k) + ": the task is complete; nothing to resume");
            continue;
        case TaskClaim::Failed:
            std::fprintf(stderr, "collector-cli: the task of \"%s\" could not be taken up\n",
                         utf8(k).c_str());
            failedToClaim_ = true;
            continue;
        case TaskClaim::Claimed: break;
        }
        Job job{claim.keyword, TaskPlan::newSearch(), true, true};
        if (!claim.searchAgain) {
            std::optional<StoredTask> task = state_->load(claim.keyword);
            std::vector<std::size_t> positions;
            if (task) positions = task->positionsToResume();
            if (positions.empty()) {
                state_->release(claim.keyword);
                if (!task) failedToClaim_ = true;
                continue;
            }
            for (std::size_t p : positions)
                (task->states[p - 1] == MemberState::Failed ? job.failed : job.pending)++;
            job.plan = TaskPlan::resume(std::move(task->queue), std::move(positions));
        }
        jobs.push_back(std::move(job));
    }
    return true;
}

// The named tasks, each complete: taken for this process with its kept queue.
bool Program::refreshJobs(std::vector<Job>& jobs) {
    const std::vector<std::string> storedNames = storedKeywordNames();
    for (const std::string& k : keywords_)
        if (!findStoredName(storedNames, k) || k == kStartTableName) {
            std::fprintf(stderr, "collector-cli: \"%s\" has no stored task to refresh\n",
                         utf8(k).c_str());
            return false;
        }
    for (const std::string& k : keywords_) {
        const TaskClaim claim = state_->claimTask(k, ClaimMode::Refresh);
        switch (claim.outcome) {
        case TaskClaim::Held: refuseHeld(k, claim.holder); continue;
        case TaskClaim::Incomplete: {
            const TaskStatus st = state_->status(k);
            progress_.message("collector-cli: the task of \"" + utf8(k) + "\" is " + st.word() +
                              "; " + resumeCommand(k) + " finishes it before a refresh");
            incomplete_.push_back(k);
            continue;
        }
        case TaskClaim::Exists:
        case TaskClaim::Missing:
        case TaskClaim::Failed:
            std::fprintf(stderr, "collector-cli: the task of \"%s\" could not be taken up\n",
                         utf8(k).c_str());
            failedToClaim_ = true;
            continue;
        case TaskClaim::Claimed: break;
        }
        std::optional<StoredTask> task = state_->load(claim.keyword);
        if (!task) {
            state_->release(claim.keyword);
            std::fprintf(stderr, "collector-cli: the task of \"%s\" could not be read\n",
                         utf8(k).c_str());
            failedToClaim_ = true;
            continue;
        }
        Job job{claim.keyword, TaskPlan::refreshOf(std::move(task->queue)), false, true};
        job.refresh = true;
        jobs.push_back(std::move(job));
    }
    return true;
}

void Program::refuseHeld(const std::string& keyword, const ProcessIdentity& holder) {
    progress_.message("collector-cli: \"" + utf8(keyword) + "\" is being collected by " +
                      holder.describe() + "; left alone");
    refused_ = true;
    Outcome outcome;
    outcome.keyword = keyword;
    outcome.refused = true;
    addOutcome(std::move(outcome));
}

int Program::listNames() {
    for (const std::string& name : storedKeywordNames())
        std::printf("%s\n", utf8(name).c_str());
    return 0;
}

int Program::printStatus() {
    for (const std::string& name : storedKeywordNames()) {
        const TaskStatus st = state_->status(name);
        std::printf("%s\t%zu\t%zu\t%zu\t%zu\t%zu\t%s", utf8(name).c_str(), st.rows, st.queued,
                    st.collected, st.failed, st.pending, st.word());
        if (auto holder = state_->holder(name))
            std::printf("\tcollecting: %s", holder->describe().c_str());
        std::printf("\n");
    }
    return 0;
}

int Program::deleteTasks() {
    const std::vector<std::string> storedNames = storedKeywordNames();
    for (const std::string& k : keywords_)
        if (!findStoredName(storedNames, k)) {
            std::fprintf(stderr, "collector-cli: \"%s\" has no stored task to delete\n",
                         utf8(k).c_str());
            return kUsageError;
        }
    int result = 0;
    for (const std::string& k : keywords_) {
        const TaskClaim done = state_->remove(k);
        const std::string name = utf8(done.keyword);
        if (done) {
            if (done.keyword != k)
                std::fprintf(stderr, "collector-cli: \"%s\" is the stored keyword \"%s\"\n",
                             utf8(k).c_str(), name.c_str());
            std::fprintf(stderr, "%s: deleted\n", name.c_str());
        } else if (done.outcome == TaskClaim::Held) {
            std::fprintf(stderr,
                         "collector-cli: \"%s\" is being collected by %s; it cannot be deleted "
                         "now\n",
                         name.c_str(), done.holder.describe().c_str());
            result = kIncomplete;
        } else {
            std::fprintf(stderr, "collector-cli: \"%s\" could not be deleted\n", name.c_str());
            result = kIncomplete;
        }
    }
    return result;
}

void Program::reload(const std::string& k) {
    const auto rows = rowsOf(k);
    for (const ContactRecord& r : rows) out_.write(tsvLine(k, r));
    progress_.message(utf8(k) + ": " + std::to_string(rows.size()) + " rows from the database");
    if (state_) {
        const TaskStatus st = state_->status(k);
        if (!st.complete()) {
            incomplete_.push_back(k);
            progress_.message(utf8(k) + ": the task is " + st.word() + " (" +
                              std::to_string(st.pending) + " pending, " +
                              std::to_string(st.failed) + " failed" +
                              (st.search == SearchState::Done ? "" : ", search not done") +
                              "); " + resumeCommand(k) + " continues it");
        }
    }
    exportRows(k, rows);
}

void Program::exportRows(const std::string& keyword, const std::vector<ContactRecord>& rows) {
    if (exports_->wanted()) exports_->keywordDone(keyword, rows);
}

void Program::printRows(const std::string& keyword) {
    for (const ContactRecord& r : rowsOf(keyword)) out_.write(tsvLine(keyword, r));
}

void Program::addOutcome(Outcome outcome) {
    std::lock_guard lock(outcomesMutex_);
    outcomes_.push_back(std::move(outcome));
}

void Program::collect(std::vector<Job>& jobs) {
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < jobs.size();) {
            if (interrupts_->interrupted()) {
                // A task taken but never started stays as it was, to resume.
                if (jobs[i].claimed && state_) {
                    Outcome outcome{jobs[i].keyword, state_->status(jobs[i].keyword)};
                    addOutcome(std::move(outcome));
                }
                continue;
            }
            collectOne(jobs[i]);
        }
    };
    std::vector<std::thread> pool;
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(o_.jobs), jobs.size());
    for (std::size_t j = 0; j < n; ++j) pool.emplace_back(worker);
    for (auto& t : pool) t.join();
    progress_.flush();
}

void Program::collectOne(Job& job) {
    Store* state = state_.get();
    bool unstored = !state;
    if (state && !job.claimed) {
        // Taken in one step with its table: another process that asked for
        // the same keyword meanwhile made it first, or holds it.
        const TaskClaim claim = state->claimTask(job.keyword, ClaimMode::NewSearch);
        switch (claim.outcome) {
        case TaskClaim::Claimed: job.keyword = claim.keyword; break;
        case TaskClaim::Held: refuseHeld(job.keyword, claim.holder); return;
        case TaskClaim::Exists: reload(claim.keyword); return;
        case TaskClaim::Missing:
        case TaskClaim::Incomplete:
        case TaskClaim::Failed:
            progress_.message(utf8(job.keyword) + ": its table could not be created; " +
                              "rows will not be stored");
            state = nullptr;
            unstored = true;
            break;
        }
    }
    const std::string& keyword = job.keyword;
    const std::size_t slot = progress_.addTask(utf8(keyword));
    RowWriter& writer = writer_;
    std::vector<ContactRecord> rows;
    std::vector<bool> rowFailed;
    CliEvents::Sinks sinks;
    sinks.state = state ? batch_.get() : nullptr;
    sinks.writer = &writer;
    // A resumed task is printed whole from the file when it is done.
    sinks.out = job.resumed && state ? nullptr : &out_;
    sinks.progress = &progress_;
    if (exports_->wanted() && !job.resumed && !job.refresh) {
        sinks.keep = &rows;
        sinks.keepFailed = &rowFailed;
    }
    CliEvents events(keyword, slot, sinks, job.plan.harvest ? 0 : job.plan.positions.size());
    if (!job.plan.harvest || job.refresh) events.setQueue(job.plan.queue);
    TaskRunner runner(keyword, events, job.plan);
    interrupts_->add(&runner);
    if (job.plan.harvest)
        progress_.harvesting(slot);  // a refresh too: its search page first
    else
        progress_.resuming(slot, job.pending, job.failed);
    runner.start();
    runner.join();
    interrupts_->remove(&runner);
    writer.drain();  // every row of this task stored and printed
    if (state) state->release(keyword);

    Outcome outcome{keyword, {}, events.collected(), events.failed(), events.retried()};
    outcome.unstored = unstored || events.unstored() > 0;
    outcome.refresh = job.refresh;
    outcome.searchFailed = runner.searchFailed();
    outcome.added = events.added();
    std::string note;
    if (runner.searchFailed())
        note = "search failed";
    else if (!runner.completed())
        note = "stopped";
    if (events.failed())
        note += (note.empty() ? "" : ", ") + std::to_string(events.failed()) + " members failed";
    if (events.unstored())
        note += (note.empty() ? "" : ", ") + std::to_string(events.unstored()) +
                " rows not stored";
    progress_.finished(slot, note);

    if (state) {
        outcome.status = state->status(keyword);
    } else {
        // Nothing kept: what this run saw is all there is.
        outcome.status.search = runner.searchFailed() ? SearchState::Failed : SearchState::Done;
        outcome.status.failed = events.failed();
        outcome.status.pending = runner.completed() || runner.searchFailed() ? 0 : 1;
    }
    if (job.resumed && state) printRows(keyword);
    // An interrupted task's files hold what was collected before the stop.
    // A refresh's files hold the keyword's whole list (--since limits it).
    if ((runner.completed() || interrupts_->interrupted() || job.refresh) && exports_->wanted())
        exportRows(keyword,
                   job.resumed || job.refresh ? rowsOf(keyword) : rows);
    addOutcome(std::move(outcome));
}

std::string Program::storeLocation() const {
    if (!o_.store.empty()) return o_.store;
    if (!o_.dbPath.empty()) return o_.dbPath;
    const char* env = std::getenv("COLLECTOR_STORE");
    return env ? env : "";
}

// The command that continues `keyword`'s task, for messages.
std::string Program::resumeCommand(const std::string& keyword) const {
    std::string command = "collector-cli";
    if (!o_.store.empty())
        command += " --store '" + redactedStoreLocation(o_.store) + "'";
    else if (!o_.dbPath.empty())
        command += " --db '" + o_.dbPath + "'";
    return command + " --resume '" + utf8(keyword) + "'";
}

int Program::finish() {
    if (state_) state_->releaseAll();
    bool incomplete = !incomplete_.empty() || refused_ || failedToClaim_;
    const bool interrupted = interrupts_->interrupted();
    for (const Outcome& o : outcomes_) {
        if (o.refused) continue;  // said when it was refused
        if (o.refresh && !o.searchFailed)
            std::fprintf(stderr, "%s: refreshed, %zu new members: ", utf8(o.keyword).c_str(),
                         o.added);
        else
            std::fprintf(stderr, "%s: ", utf8(o.keyword).c_str());
        std::fprintf(stderr, "%zu collected, %zu failed, %zu retried requests\n", o.collected,
                     o.failed, o.retried);
        if (o.refresh && o.searchFailed && !interrupted) {
            // The task is as it was before the refresh.
            incomplete = true;
            std::fprintf(stderr,
                         "collector-cli: the search page of \"%s\" could not be fetched; its "
                         "task is unchanged, refresh it again later\n",
                         utf8(o.keyword).c_str());
            continue;
        }
        if (o.unstored) {
            incomplete = true;
            std::fprintf(stderr, "collector-cli: rows of \"%s\" were not stored\n",
                         utf8(o.keyword).c_str());
        }
        if (o.status.complete()) continue;
        incomplete = true;
        if (interrupted && state_)
            std::fprintf(stderr, "collector-cli: \"%s\" was interrupted with %zu members left",
                         utf8(o.keyword).c_str(),
                         o.status.search == SearchState::Done ? o.status.failed + o.status.pending
                                                              : o.status.queued);
        else if (o.status.search != SearchState::Done)
            std::fprintf(stderr, "collector-cli: the search of \"%s\" failed (%s)",
                         utf8(o.keyword).c_str(),
                         o.status.searchError.empty() ? "not fetched"
                                                      : o.status.searchError.c_str());
        else
            std::fprintf(stderr, "collector-cli: %zu members of \"%s\" failed",
                         o.status.failed + o.status.pending, utf8(o.keyword).c_str());
        if (state_ && !o.unstored)
            std::fprintf(stderr, "; %s %s\n", resumeCommand(o.keyword).c_str(),
                         interrupted ? "finishes it" : "tries again");
        else
            std::fputc('\n', stderr);
    }
    if (interrupted) return interrupts_->exitCode();
    return incomplete || exports_->failed() ? kIncomplete : 0;
}

}  // namespace
}  // namespace collector::cli

int main(int argc, char** argv) {
    using namespace collector::cli;
#ifndef _WIN32
    // Blocked before any thread starts, so every thread inherits the mask and
    // only the interrupt watcher takes SIGINT and SIGTERM: a signal never ends
    // the process by its default action on some other thread.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
#endif
    // The arguments as UTF-8 (on Windows from the wide-character command line).
    std::vector<std::string> args = collector::platform::commandLineArguments(argc, argv);
    std::vector<char*> utf8Argv{argv[0]};
    for (std::string& a : args) utf8Argv.push_back(a.data());
    utf8Argv.push_back(nullptr);
    collector::platform::useBinaryStandardStreams();
    Options options;
    collector::Settings settings = collector::settingsFromEnvironment();
    const std::string problem =
        parseOptions(static_cast<int>(args.size()) + 1, utf8Argv.data(), options, settings);
    if (!problem.empty()) {
        std::fprintf(stderr, "collector-cli: %s; see collector-cli --help\n", problem.c_str());
        return kUsageError;
    }
    if (options.help) {
        printUsage(stdout);
        return 0;
    }
    if (std::string why; !ExportFiles::checkTargets(
            {options.xlsxDir, options.csvDir, options.mergeFile, options.sinceMs}, why)) {
        std::fprintf(stderr, "collector-cli: %s\n", why.c_str());
        return kUsageError;
    }
    for (const std::string& line : collector::unreadableSettings())
        std::fprintf(stderr, "collector-cli: %s\n", line.c_str());
    // Every keyword is checked before anything is fetched.
    std::vector<std::string> keywords;
    for (const std::string& k : options.keywords) {
        std::string gbkKeyword, why;
        if (!toSearchKeyword(k, gbkKeyword, why)) {
            std::fprintf(stderr, "collector-cli: cannot search for \"%s\": %s\n", k.c_str(),
                         why.c_str());
            return kUsageError;
        }
        // A keyword named twice is one task: its rows are stored once. The
        // file does not tell LED from led, so neither does the run.
        if (std::none_of(keywords.begin(), keywords.end(), [&](const std::string& o) {
                return collector::sameKeyword(o, gbkKeyword);
            }))
            keywords.push_back(std::move(gbkKeyword));
    }
    collector::setSettings(settings);
    collector::HttpGlobal http;
    return Program(options, keywords).run();
}
