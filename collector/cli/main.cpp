// collector-cli: collects keywords from the marketplace without a window,
// stores the rows and the tasks' progress like the desktop program and prints
// the rows as TSV lines.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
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
#include "state_batch.h"
#include "store/task_database.h"
#include "store/task_state.h"
#include "tsv_output.h"

namespace collector::cli {
namespace {

constexpr int kIncomplete = 1;
constexpr int kUsageError = 2;
constexpr int kInterrupted = 130;

enum class Mode { Collect, List, Status, Resume, Recollect, Delete };

struct Options {
    Mode mode = Mode::Collect;
    int jobs = 10;
    std::string dbPath;
    std::string xlsxDir;    // write each keyword's rows to DIR/<keyword>.xlsx
    std::string csvDir;     // ... and to DIR/<keyword>.csv
    std::string mergeFile;  // every keyword in one workbook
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
        "  --xlsx DIR      also write each keyword's rows to DIR/<keyword>.xlsx\n"
        "  --csv DIR       also write each keyword's rows to DIR/<keyword>.csv\n"
        "  --merge FILE    write every KEYWORD (all stored ones when none is named) to\n"
        "                  one workbook: a sheet with each member once, then a sheet\n"
        "                  per keyword\n"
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
        "  --delete        remove the keywords' tables and task state\n"
        "  --help          this text\n"
        "\n"
        "Exit status: 0 every member collected; 1 a search or a member failed, or a\n"
        "file could not be written; 2 usage error or refused keyword; 130 interrupted.\n"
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

bool setMode(Options& o, Mode m) {
    if (o.mode != Mode::Collect && o.mode != m) return false;
    o.mode = m;
    return true;
}

// Returns false on a usage error.
bool parseOptions(int argc, char** argv, Options& o, Settings& s) {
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
        auto take = [&](std::string& out) {
            if (!hasValue) {
                if (++i >= argc) return false;
                value = argv[i];
            }
            out = value;
            return !out.empty();
        };
        std::string v;
        long n = 0;
        if (endOfOptions || a.empty() || a[0] != '-' || a == "-") {
            o.keywords.push_back(argv[i]);
        } else if (a == "--") {
            endOfOptions = true;
        } else if (a == "--jobs" || a == "-j") {
            if (!take(v) || !parseNumber(v.c_str(), 1, 10, n)) return false;
            o.jobs = static_cast<int>(n);
        } else if (a == "--db") {
            if (!take(o.dbPath)) return false;
        } else if (a == "--xlsx") {
            if (!take(o.xlsxDir)) return false;
        } else if (a == "--csv") {
            if (!take(o.csvDir)) return false;
        } else if (a == "--merge") {
            if (!take(o.mergeFile)) return false;
        } else if (a == "--retries") {
            if (!take(v) || !parseNumber(v.c_str(), 0, 100, n)) return false;
            s.retries = static_cast<int>(n);
        } else if (a == "--max-rate") {
            if (!take(v)) return false;
            char* end = nullptr;
            const double r = std::strtod(v.c_str(), &end);
            if (!end || *end || !(r >= 0) || r > 1e9) return false;
            s.maxRatePerHost = r;
        } else if (a == "--proxy") {
            if (!take(s.proxy)) return false;
        } else if (a == "--list") {
            if (!setMode(o, Mode::List)) return false;
        } else if (a == "--status") {
            if (!setMode(o, Mode::Status)) return false;
        } else if (a == "--resume") {
            if (!setMode(o, Mode::Resume)) return false;
        } else if (a == "--recollect") {
            if (!setMode(o, Mode::Recollect)) return false;
        } else if (a == "--delete") {
            if (!setMode(o, Mode::Delete)) return false;
        } else if (a == "--help" || a == "-h") {
            o.help = true;
        } else {
            return false;
        }
    }
    const bool exports = !o.xlsxDir.empty() || !o.csvDir.empty() || !o.mergeFile.empty();
    switch (o.mode) {
    case Mode::List:
    case Mode::Status: return o.keywords.empty() && !exports;
    case Mode::Delete: return !o.keywords.empty() && !exports;
    case Mode::Resume: return true;
    case Mode::Collect: return !o.keywords.empty() || !o.mergeFile.empty() || o.help;
    case Mode::Recollect: return !o.keywords.empty() || o.help;
    }
    return false;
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
    return true;
}

bool isStored(const std::vector<std::string>& names, const std::string& k) {
    return std::find(names.begin(), names.end(), k) != names.end();
}

std::string utf8(const std::string& gbkText) { return gbk::toUtf8(gbkText); }

// One keyword of the run: a new search, the rest of a task cut short, or a
// stored keyword printed from the file.
struct Job {
    std::string keyword;  // GBK
    TaskPlan plan;
    bool resumed = false;
    bool reload = false;
};

// What became of a keyword by the end of the run.
struct Outcome {
    std::string keyword;
    TaskStatus status;
    std::size_t collected = 0, failed = 0, retried = 0;
};

class Program {
public:
    Program(const Options& o, const std::vector<std::string>& keywords)
        : o_(o), keywords_(keywords), progress_(stderr, isatty(STDERR_FILENO) != 0) {}

    int run();

private:
    int listNames();
    int printStatus();
    int deleteTasks();
    void reload(const std::string& keyword);
    void collect(std::vector<Job>& jobs);
    void collectOne(Job& job);
    void exportRows(const std::string& keyword, const std::vector<ContactRecord>& rows);
    void printRows(const std::string& keyword);
    int finish();

    const Options& o_;
    const std::vector<std::string>& keywords_;
    std::string dbPath_;
    TaskDatabase db_;
    std::unique_ptr<TaskStateStore> state_;  // null: rows are not stored
    std::unique_ptr<StateBatch> batch_;
    ProgressDisplay progress_;
    LineWriter out_{stdout};
    // One thread stores and prints the rows of every task: requests never
    // wait on the disk, and writes never queue for the database's lock.
    RowWriter writer_;
    std::unique_ptr<ExportFiles> exports_;
    std::unique_ptr<Interrupts> interrupts_;
    std::mutex outcomesMutex_;
    std::vector<Outcome> outcomes_;
    std::vector<std::string> incomplete_;  // reloaded tasks that are not complete
};

int Program::run() {
    dbPath_ = o_.dbPath.empty() ? databasePath(platform::runDirectory()) : o_.dbPath;
    if (db_.prepareTemporaryDatabase(dbPath_)) {
        state_ = std::make_unique<TaskStateStore>(db_);
        batch_ = std::make_unique<StateBatch>(*state_);
    } else {
        std::fprintf(stderr, "collector-cli: rows will not be stored: %s\n", db_.error().c_str());
        if (o_.mode != Mode::Collect) return kIncomplete;
    }
    switch (o_.mode) {
    case Mode::List: return listNames();
    case Mode::Status: return printStatus();
    case Mode::Delete: return deleteTasks();
    default: break;
    }

    const std::vector<std::string> storedNames = db_.loadStoredTableNames();
    std::vector<Job> jobs;
    if (o_.mode == Mode::Resume) {
        // The named tasks, or every one that is not complete.
        const auto& candidates = o_.keywords.empty() ? storedNames : keywords_;
        for (const std::string& k : candidates) {
            if (!isStored(storedNames, k)) {
                std::fprintf(stderr, "collector-cli: \"%s\" has no stored task to resume\n",
                             utf8(k).c_str());
                return kUsageError;
            }
            const std::optional<StoredTask> task = state_->load(k);
            if (!task || state_->status(k).complete()) {
                if (!o_.keywords.empty())
                    progress_.message(utf8(k) + ": the task is complete; nothing to resume");
                continue;
            }
            Job job{k, TaskPlan::newSearch(), true, false};
            if (task->search == SearchState::Done)
                job.plan = TaskPlan::resume(task->queue, task->positionsToResume());
            jobs.push_back(std::move(job));
        }
    } else {
        for (const std::string& k : keywords_) {
            const bool stored = isStored(storedNames, k);
            if (o_.mode == Mode::Recollect && stored && !state_->clear(k)) {
                std::fprintf(stderr, "collector-cli: the table of \"%s\" could not be emptied\n",
                             utf8(k).c_str());
                return kIncomplete;
            }
            jobs.push_back({k, TaskPlan::newSearch(), false, o_.mode == Mode::Collect && stored});
        }
    }

    // --xlsx, --csv and --merge: each keyword's rows also go to files.
    exports_ = std::make_unique<ExportFiles>(
        ExportFiles::Targets{o_.xlsxDir, o_.csvDir, o_.mergeFile}, state_ ? &db_ : nullptr,
        [this](const std::string& line) { progress_.message(line); });
    std::vector<std::string> jobOrder;
    for (const Job& job : jobs) jobOrder.push_back(job.keyword);
    exports_->reserveNames(jobOrder);
    interrupts_ = std::make_unique<Interrupts>();

    // Stored keywords are printed from the file, in the order given; the
    // rest are collected.
    std::vector<Job> toCollect;
    for (Job& job : jobs) {
        if (job.reload)
            reload(job.keyword);
        else
            toCollect.push_back(std::move(job));
    }
    collect(toCollect);
    if (!interrupts_->interrupted()) exports_->writeMerged(keywords_);
    return finish();
}

int Program::listNames() {
    for (const std::string& name : db_.loadStoredTableNames())
        std::printf("%s\n", utf8(name).c_str());
    return 0;
}

int Program::printStatus() {
    for (const std::string& name : db_.loadStoredTableNames()) {
        const TaskStatus st = state_->status(name);
        std::printf("%s\t%zu\t%zu\t%zu\t%zu\t%zu\t%s\n", utf8(name).c_str(), st.rows, st.queued,
                    st.collected, st.failed, st.pending, st.word());
    }
    return 0;
}

int Program::deleteTasks() {
    const std::vector<std::string> storedNames = db_.loadStoredTableNames();
    for (const std::string& k : keywords_)
        if (!isStored(storedNames, k)) {
            std::fprintf(stderr, "collector-cli: \"%s\" has no stored task to delete\n",
                         utf8(k).c_str());
            return kUsageError;
        }
    int result = 0;
    for (const std::string& k : keywords_) {
        if (state_->remove(k)) {
            std::fprintf(stderr, "%s: deleted\n", utf8(k).c_str());
        } else {
            std::fprintf(stderr, "collector-cli: \"%s\" could not be deleted\n", utf8(k).c_str());
            result = kIncomplete;
        }
    }
    return result;
}

void Program::reload(const std::string& k) {
    const auto rows = db_.reloadTaskRows(k);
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
                              "); collector-cli --resume continues it");
        }
    }
    exportRows(k, rows);
}

void Program::exportRows(const std::string& keyword, const std::vector<ContactRecord>& rows) {
    if (exports_->wanted()) exports_->keywordDone(keyword, rows);
}

void Program::printRows(const std::string& keyword) {
    for (const ContactRecord& r : db_.reloadTaskRows(keyword)) out_.write(tsvLine(keyword, r));
}

void Program::collect(std::vector<Job>& jobs) {
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < jobs.size();) {
            if (interrupts_->interrupted()) return;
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
    const std::string& keyword = job.keyword;
    const std::size_t slot = progress_.addTask(utf8(keyword));
    TaskStateStore* state = state_.get();
    if (state && job.plan.harvest) {
        const std::filesystem::path dbFile = platform::toPath(dbPath_);
        if (db_.createTaskTable(platform::fromPath(dbFile.parent_path()),
                                platform::fromPath(dbFile.filename()), keyword,
                                taskTableColumns()) != 0 ||
            !state->beginSearch(keyword)) {
            progress_.message(utf8(keyword) + ": its table could not be created; " +
                              "rows will not be stored");
            state = nullptr;
        }
    }
    RowWriter& writer = writer_;
    std::vector<ContactRecord> rows;
    std::vector<bool> rowFailed;
    CliEvents::Sinks sinks;
    sinks.state = state ? batch_.get() : nullptr;
    sinks.writer = &writer;
    // A resumed task is printed whole from the file when it is done.
    sinks.out = job.resumed && state ? nullptr : &out_;
    sinks.progress = &progress_;
    if (exports_->wanted() && !job.resumed) {
        sinks.keep = &rows;
        sinks.keepFailed = &rowFailed;
    }
    CliEvents events(keyword, slot, sinks, job.plan.harvest ? 0 : job.plan.positions.size());
    TaskRunner runner(keyword, events, job.plan);
    interrupts_->add(&runner);
    progress_.harvesting(slot);
    runner.start();
    runner.join();
    interrupts_->remove(&runner);
    writer.drain();  // every row of this task stored and printed

    Outcome outcome{keyword, {}, events.collected(), events.failed(), events.retried()};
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
    if (job.resumed && state && !interrupts_->interrupted()) printRows(keyword);
    if (runner.completed() && exports_->wanted())
        exportRows(keyword, job.resumed ? db_.reloadTaskRows(keyword) : rows);
    std::lock_guard lock(outcomesMutex_);
    outcomes_.push_back(std::move(outcome));
}

int Program::finish() {
    bool incomplete = !incomplete_.empty();
    for (const Outcome& o : outcomes_) {
        std::fprintf(stderr, "%s: %zu collected, %zu failed, %zu retried requests\n",
                     utf8(o.keyword).c_str(), o.collected, o.failed, o.retried);
        if (o.status.complete()) continue;
        incomplete = true;
        if (interrupts_->interrupted()) continue;
        if (o.status.search != SearchState::Done)
            std::fprintf(stderr, "collector-cli: the search of \"%s\" failed (%s)",
                         utf8(o.keyword).c_str(),
                         o.status.searchError.empty() ? "not fetched"
                                                      : o.status.searchError.c_str());
        else
            std::fprintf(stderr, "collector-cli: %zu members of \"%s\" failed",
                         o.status.failed + o.status.pending, utf8(o.keyword).c_str());
        if (state_)
            std::fprintf(stderr, "; collector-cli --resume '%s' tries again\n",
                         utf8(o.keyword).c_str());
        else
            std::fputc('\n', stderr);
    }
    if (interrupts_->interrupted()) return kInterrupted;
    return incomplete || exports_->failed() ? kIncomplete : 0;
}

}  // namespace
}  // namespace collector::cli

int main(int argc, char** argv) {
    using namespace collector::cli;
    // The arguments as UTF-8 (on Windows from the wide-character command line).
    std::vector<std::string> args = collector::platform::commandLineArguments(argc, argv);
    std::vector<char*> utf8Argv{argv[0]};
    for (std::string& a : args) utf8Argv.push_back(a.data());
    utf8Argv.push_back(nullptr);
    collector::platform::useBinaryStandardStreams();
    Options options;
    collector::Settings settings = collector::settingsFromEnvironment();
    if (!parseOptions(static_cast<int>(args.size()) + 1, utf8Argv.data(), options, settings)) {
        printUsage(stderr);
        return kUsageError;
    }
    if (options.help) {
        printUsage(stdout);
        return 0;
    }
    if (std::string why; !ExportFiles::checkTargets(
            {options.xlsxDir, options.csvDir, options.mergeFile}, why)) {
        std::fprintf(stderr, "collector-cli: %s\n", why.c_str());
        return kUsageError;
    }
    // Every keyword is checked before anything is fetched.
    std::vector<std::string> keywords;
    for (const std::string& k : options.keywords) {
        std::string gbkKeyword, why;
        if (!toSearchKeyword(k, gbkKeyword, why)) {
            std::fprintf(stderr, "collector-cli: cannot search for \"%s\": %s\n", k.c_str(),
                         why.c_str());
            return kUsageError;
        }
        // A keyword named twice is one task: its rows are stored once.
        if (std::find(keywords.begin(), keywords.end(), gbkKeyword) == keywords.end())
            keywords.push_back(std::move(gbkKeyword));
    }
    collector::setSettings(settings);
    collector::HttpGlobal http;
    return Program(options, keywords).run();
}
