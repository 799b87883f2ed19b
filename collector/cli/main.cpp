// collector-cli: collects keywords from the marketplace without a window,
// stores the rows like the desktop program and prints them as TSV lines.

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#endif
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

#include "collect/task_events.h"
#include "collect/task_runner.h"
#include "common/gbk_text.h"
#include "common/http_get.h"
#include "common/platform.h"
#include "progress_display.h"
#include "row_writer.h"
#include "store/task_database.h"
#include "tsv_output.h"
#include "workbook_files.h"

namespace collector::cli {
namespace {

constexpr int kUsageError = 2;

struct Options {
    int jobs = 10;
    std::string dbPath;
    std::string xlsxDir;  // write each keyword's rows to DIR/<keyword>.xlsx
    bool list = false;
    std::vector<std::string> keywords;  // UTF-8, as given
};

void printUsage(std::FILE* to) {
    std::fputs(
        "usage: collector-cli [--jobs N] [--db FILE] [--xlsx DIR] KEYWORD...\n"
        "       collector-cli [--db FILE] --list\n"
        "\n"
        "Collects each KEYWORD from the marketplace (tasks in parallel, N = 1..10,\n"
        "default 10) and prints one line per member: the keyword and the twelve\n"
        "contact fields, tab-separated, UTF-8. A keyword that already has a table in\n"
        "the database is printed from it without any request. Rows are stored in\n"
        "FILE (default: <program folder>/date/lingshishuj.mdb).\n"
        "  --list       print the stored table names, one a line\n"
        "  --xlsx DIR   also write each keyword's rows to DIR/<keyword>.xlsx\n"
        "Hosts come from COLLECTOR_SEARCH_HOST, COLLECTOR_CARD_HOST and\n"
        "COLLECTOR_MEMBER_DOMAIN.\n",
        to);
}

bool parseJobs(const char* text, int& jobs) {
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    if (!end || *end || n < 1 || n > 10) return false;
    jobs = static_cast<int>(n);
    return true;
}

// Returns false on a usage error.
bool parseOptions(int argc, char** argv, Options& o) {
    bool endOfOptions = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (endOfOptions || a.empty() || a[0] != '-' || a == "-") {
            o.keywords.push_back(a);
        } else if (a == "--") {
            endOfOptions = true;
        } else if (a == "--jobs" || a == "-j") {
            if (++i >= argc || !parseJobs(argv[i], o.jobs)) return false;
        } else if (a.rfind("--jobs=", 0) == 0) {
            if (!parseJobs(a.c_str() + 7, o.jobs)) return false;
        } else if (a == "--db") {
            if (++i >= argc || !*argv[i]) return false;
            o.dbPath = argv[i];
        } else if (a.rfind("--db=", 0) == 0 && a.size() > 5) {
            o.dbPath = a.substr(5);
        } else if (a == "--xlsx") {
            if (++i >= argc || !*argv[i]) return false;
            o.xlsxDir = argv[i];
        } else if (a.rfind("--xlsx=", 0) == 0 && a.size() > 7) {
            o.xlsxDir = a.substr(7);
        } else if (a == "--list") {
            o.list = true;
        } else {
            return false;
        }
    }
    if (o.list) return o.keywords.empty() && o.xlsxDir.empty();
    return !o.keywords.empty();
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

// Where one task's reports go: the database, standard output, the progress.
// Rows are handed to the writer thread; each is printed once its INSERT has
// returned. Drain the writer before the events object goes away.
class CliEvents : public TaskEvents {
public:
    CliEvents(std::string keyword, std::size_t slot, TaskDatabase* db, RowWriter& writer,
              LineWriter& out, ProgressDisplay& progress, std::vector<ContactRecord>* keep)
        : keyword_(std::move(keyword)),
          slot_(slot),
          db_(db),
          writer_(writer),
          out_(out),
          progress_(progress),
          keep_(keep) {}

    void status(int, const std::string&) override {}
    void started(std::size_t total) override { progress_.started(slot_, total); }
    void recordCollected(std::size_t i, const ContactRecord& record) override {
        writer_.post([this, i, record] {
            if (db_ && !db_->insertContactRow(keyword_, record)) ++unstored_;
            out_.write(tsvLine(keyword_, record));
            if (keep_) keep_->push_back(record);
            progress_.advanced(slot_, i);
        });
    }
    void finished(std::size_t) override {}
    void requestFailed(const std::string& what, const std::string& error) override {
        if (failed_++ == 0 || what == "search page")
            progress_.message(gbk::toUtf8(keyword_) + ": " + what + " request failed: " + error);
    }
    std::size_t unstored() const { return unstored_; }
    std::size_t failedRequests() const { return failed_; }

private:
    std::string keyword_;
    std::size_t slot_;
    TaskDatabase* db_;
    RowWriter& writer_;
    LineWriter& out_;
    ProgressDisplay& progress_;
    std::vector<ContactRecord>* keep_;
    std::atomic<std::size_t> unstored_ = 0;
    std::atomic<std::size_t> failed_ = 0;
};

#ifdef _WIN32

// Stops every running task on Ctrl+C, Ctrl+Break, a closed console window,
// log-off or shut-down. The system calls the handler on a thread of its own;
// for the last three it ends the process when the handler returns, so the
// handler then never returns: the process ends when main() does (or when the
// system's grace time is over).
class Interrupts {
public:
    Interrupts() {
        instance_ = this;
        SetConsoleCtrlHandler(&Interrupts::onControl, TRUE);
    }
    ~Interrupts() {
        SetConsoleCtrlHandler(&Interrupts::onControl, FALSE);
        std::lock_guard lock(mutex_);
        instance_ = nullptr;
    }
    void add(TaskRunner* r) {
        std::lock_guard lock(mutex_);
        running_.push_back(r);
        if (interrupted_) r->requestStop();
    }
    void remove(TaskRunner* r) {
        std::lock_guard lock(mutex_);
        std::erase(running_, r);
    }
    bool interrupted() const { return interrupted_; }

private:
    static BOOL WINAPI onControl(DWORD type) {
        {
            std::lock_guard lock(mutex_);
            if (!instance_) return FALSE;
            instance_->interrupted_ = true;
            for (TaskRunner* r : instance_->running_) r->requestStop();
        }
        if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT ||
            type == CTRL_SHUTDOWN_EVENT) {
            for (;;) Sleep(1000);
        }
        return TRUE;
    }

    static inline std::mutex mutex_;
    static inline Interrupts* instance_ = nullptr;
    std::vector<TaskRunner*> running_;
    std::atomic<bool> interrupted_{false};
};

#else

// Stops every running task on SIGINT or SIGTERM.
class Interrupts {
public:
    Interrupts() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
        watcher_ = std::thread([this] {
            int sig = 0;
            sigwait(&set_, &sig);
            if (sig == SIGTERM && done_) return;  // our own wake-up at the end
            interrupted_ = true;
            std::lock_guard lock(mutex_);
            for (TaskRunner* r : running_) r->requestStop();
        });
    }
    ~Interrupts() {
        done_ = true;
        pthread_kill(watcher_.native_handle(), SIGTERM);
        watcher_.join();
    }
    void add(TaskRunner* r) {
        std::lock_guard lock(mutex_);
        running_.push_back(r);
        if (interrupted_) r->requestStop();
    }
    void remove(TaskRunner* r) {
        std::lock_guard lock(mutex_);
        std::erase(running_, r);
    }
    bool interrupted() const { return interrupted_; }

private:
    sigset_t set_;
    std::thread watcher_;
    std::mutex mutex_;
    std::vector<TaskRunner*> running_;
    std::atomic<bool> interrupted_{false};
    std::atomic<bool> done_{false};
};

#endif

int run(const Options& o) {
    // Every keyword is checked before anything is fetched.
    std::vector<std::string> keywords;
    for (const std::string& k : o.keywords) {
        std::string gbkKeyword, why;
        if (!toSearchKeyword(k, gbkKeyword, why)) {
            std::fprintf(stderr, "collector-cli: cannot search for \"%s\": %s\n", k.c_str(),
                         why.c_str());
            return kUsageError;
        }
        keywords.push_back(std::move(gbkKeyword));
    }

    const std::string dbPath =
        o.dbPath.empty() ? databasePath(platform::runDirectory()) : o.dbPath;
    TaskDatabase db;
    const bool stored = db.prepareTemporaryDatabase(dbPath);
    if (!stored) {
        std::fprintf(stderr, "collector-cli: rows will not be stored: %s\n", db.error().c_str());
        if (o.list) return 1;
    }

    if (o.list) {
        for (const std::string& name : db.loadStoredTableNames())
            std::printf("%s\n", gbk::toUtf8(name).c_str());
        return 0;
    }

    Interrupts interrupts;
    LineWriter out(stdout);
    ProgressDisplay progress(stderr, isatty(STDERR_FILENO) != 0);

    // With --xlsx every keyword's rows also go to a workbook of its own.
    std::unique_ptr<WorkbookFiles> workbooks;
    if (!o.xlsxDir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(platform::toPath(o.xlsxDir), ec);
        workbooks = std::make_unique<WorkbookFiles>(o.xlsxDir);
    }
    std::atomic<bool> exportFailed{false};
    auto exportRows = [&](const std::string& keyword, const std::vector<ContactRecord>& rows) {
        if (!workbooks) return;
        std::string path, error;
        if (workbooks->write(keyword, rows, path, error)) {
            progress.message(gbk::toUtf8(keyword) + ": " + std::to_string(rows.size()) +
                             " rows written to " + path);
        } else {
            exportFailed = true;
            progress.message(gbk::toUtf8(keyword) + ": the workbook " + path +
                             " could not be written: " + error);
        }
    };

    // A keyword that names a stored table is printed from it; the rest are
    // collected.
    const std::vector<std::string> storedNames = db.loadStoredTableNames();
    std::vector<std::string> toCollect;
    for (const std::string& k : keywords) {
        if (std::find(storedNames.begin(), storedNames.end(), k) != storedNames.end()) {
            const auto rows = db.reloadTaskRows(k);
            for (const ContactRecord& r : rows) out.write(tsvLine(k, r));
            progress.message(gbk::toUtf8(k) + ": " + std::to_string(rows.size()) +
                             " rows from the database");
            exportRows(k, rows);
        } else {
            toCollect.push_back(k);
        }
    }

    const std::filesystem::path dbFile = platform::toPath(dbPath);
    const std::string folder = platform::fromPath(dbFile.parent_path());
    const std::string fileName = platform::fromPath(dbFile.filename());
    RowWriter writer;
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < toCollect.size();) {
            if (interrupts.interrupted()) return;
            const std::string& keyword = toCollect[i];
            const std::size_t slot = progress.addTask(gbk::toUtf8(keyword));
            if (stored && db.createTaskTable(folder, fileName, keyword, taskTableColumns()) != 0)
                progress.message(gbk::toUtf8(keyword) + ": its table could not be created; " +
                                 "rows will not be stored");
            std::vector<ContactRecord> rows;
            CliEvents events(keyword, slot, stored ? &db : nullptr, writer, out, progress,
                             workbooks ? &rows : nullptr);
            TaskRunner runner(keyword, events);
            interrupts.add(&runner);
            progress.harvesting(slot);
            runner.start();
            runner.join();
            interrupts.remove(&runner);
            writer.drain();  // every row of this task stored and printed
            std::string note;
            if (!runner.completed()) note = "stopped";
            if (events.failedRequests())
                note += (note.empty() ? "" : ", ") + std::to_string(events.failedRequests()) +
                        " requests failed";
            if (events.unstored())
                note += (note.empty() ? "" : ", ") + std::to_string(events.unstored()) +
                        " rows not stored";
            progress.finished(slot, note);
            if (runner.completed()) exportRows(keyword, rows);
        }
    };
    std::vector<std::thread> pool;
    const std::size_t jobs = std::min<std::size_t>(o.jobs, toCollect.size());
    for (std::size_t j = 0; j < jobs; ++j) pool.emplace_back(worker);
    for (auto& t : pool) t.join();
    progress.flush();
    if (interrupts.interrupted()) return 130;
    return exportFailed ? 1 : 0;
}

}  // namespace
}  // namespace collector::cli

int main(int argc, char** argv) {
    // The arguments as UTF-8 (on Windows from the wide-character command line).
    std::vector<std::string> args = collector::platform::commandLineArguments(argc, argv);
    std::vector<char*> utf8Argv{argv[0]};
    for (std::string& a : args) utf8Argv.push_back(a.data());
    utf8Argv.push_back(nullptr);
    collector::platform::useBinaryStandardStreams();
    collector::cli::Options options;
    if (!collector::cli::parseOptions(static_cast<int>(args.size()) + 1, utf8Argv.data(), options)) {
        collector::cli::printUsage(stderr);
        return collector::cli::kUsageError;
    }
    collector::HttpGlobal http;
    return collector::cli::run(options);
}
