// Task database figures: single-row INSERTs through TaskDatabase with one and
// with ten threads (rows/s), and the reload of a large table into records
// (milliseconds and peak resident memory, measured in a fresh process).
//
//   store_bench [rows]            default 100000
//   store_bench --reload FILE TABLE   (used by the benchmark itself)

#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "common/gbk_text.h"
#include "store/sqlite/task_database.h"
#include "store/sqlite/task_state.h"

extern char** environ;

namespace {

using collector::bench::sampleRecord;

using collector::bench::cpuSeconds;
using collector::bench::peakRssKiB;

using collector::ContactRecord;
using collector::TaskDatabase;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The folder holding the database file; createTaskTable is given it as its first argument for
// every table made here.
std::string columnsFolder(const std::string& path) {
    return std::filesystem::path(path).parent_path().string();
}

// Creates one table per thread, named prefix plus the thread's number ("one0", or "ten0" to
// "ten9"), and builds every record before the clock starts, so only the inserts are timed. Returns
// wall seconds; CPU time and any failed inserts are printed, not returned.
double insertRows(TaskDatabase& db, const std::string& path, int threads, long rows,
                  const std::string& prefix) {
    for (int t = 0; t < threads; ++t)
        db.createTaskTable(columnsFolder(path), "lingshishuj.mdb", prefix + std::to_string(t),
                           collector::taskTableColumns());
    std::vector<ContactRecord> records;
    records.reserve(static_cast<std::size_t>(rows));
    for (long i = 0; i < rows; ++i) records.push_back(sampleRecord(i));
    // One failure counter per thread, each written only by its own worker, so the threads share no
    // counter while they run.
    std::vector<long> failed(static_cast<std::size_t>(threads), 0);
    const double cpuStart = cpuSeconds();
    const auto start = Clock::now();
    {
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                const std::string table = prefix + std::to_string(t);
                // Thread t takes rows t, t + threads, t + 2·threads and so on: with 10 threads and
                // 100000 rows, thread 3 writes rows 3, 13, … 99993, 10000 rows in all, into its
                // own table.
                for (long i = t; i < rows; i += threads)
                    if (!db.insertContactRow(table, records[static_cast<std::size_t>(i)]))
                        ++failed[static_cast<std::size_t>(t)];
            });
    }
    // The jthreads were joined when their vector left the block above, so this time covers every
    // worker's last insert.
    const double seconds = secondsSince(start);
    std::printf("  (%.3f s CPU for %d thread(s))\n", cpuSeconds() - cpuStart, threads);
    long failures = 0;
    for (long f : failed) failures += f;
    if (failures) std::printf("  (%ld inserts failed)\n", failures);
    return seconds;
}

// The same rows written as a task writes them: each row with its member's
// new state, in one transaction.
double insertRowsWithState(TaskDatabase& db, const std::string& path, long rows,
                           const std::string& table) {
    db.createTaskTable(columnsFolder(path), "lingshishuj.mdb", table, collector::taskTableColumns());
    // The state store works through the same database object as the plain inserts, on the table
    // just created.
    collector::TaskStateStore state(db);
    std::vector<std::string> queue;
    std::vector<ContactRecord> records;
    for (long i = 0; i < rows; ++i) {
        queue.push_back("member" + std::to_string(i));
        records.push_back(sampleRecord(i));
    }
    // The search is begun and the whole queue recorded before the clock starts, so only the
    // per-member writes are timed.
    state.beginSearch(table);
    state.recordQueue(table, queue);
    long failed = 0;
    const double cpuStart = cpuSeconds();
    const auto start = Clock::now();
    for (long i = 0; i < rows; ++i)
        if (!state.recordMember(table, static_cast<std::size_t>(i + 1),
                                records[static_cast<std::size_t>(i)],
                                collector::MemberState::Collected, 2))
            ++failed;
    const double seconds = secondsSince(start);
    std::printf("  (%.3f s CPU)\n", cpuSeconds() - cpuStart);
    if (failed) std::printf("  (%ld writes failed)\n", failed);
    return seconds;
}

int reloadMode(const std::string& path, const std::string& table) {
    // Peak resident memory before the database is opened, printed as the process's starting point
    // next to the final peak.
    const long baseline = peakRssKiB();
    TaskDatabase db;
    if (!db.prepareTemporaryDatabase(path)) {
        std::fprintf(stderr, "%s\n", db.error().c_str());
        return 1;
    }
    double best = 1e9;
    std::size_t count = 0;
    // Three reloads; the best wall time is kept. A peak never falls, so the last line's RSS covers
    // all three runs, and count is the last run's row count.
    for (int run = 1; run <= 3; ++run) {
        const double cpuStart = cpuSeconds();
        const auto start = Clock::now();
        const auto rows = db.reloadTaskRows(table);
        const double ms = secondsSince(start) * 1000.0;
        const double cpuMs = (cpuSeconds() - cpuStart) * 1000.0;
        count = rows.size();
        best = std::min(best, ms);
        std::printf("reload run %d: %zu rows in %.1f ms (%.1f ms CPU), peak RSS %.1f MB\n", run,
                    count, ms, cpuMs, peakRssKiB() / 1024.0);
    }
    std::printf("reload: best %.1f ms for %zu rows (goal <= 250 ms); peak RSS %.1f MB "
                "(process start %.1f MB; goal <= 80 MB)\n",
                best, count, peakRssKiB() / 1024.0, baseline / 1024.0);
    return 0;
}

// Runs this program again with `args`, waits, and gives its exit code.
int runSelf(std::vector<std::string> args) {
    // The Linux path of the running program, used both as the file to start and as the child's
    // argv[0].
    std::string self = "/proc/self/exe";
    std::vector<char*> argv = {self.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int status = 0;
    // A failed spawn and a child ended by a signal both give 1, the same code as a failed run.
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return 1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int insertMode(const std::string& path, long rows) {
    TaskDatabase db;
    if (!db.prepareTemporaryDatabase(path)) {
        std::fprintf(stderr, "%s\n", db.error().c_str());
        return 1;
    }
    // The single-thread pass writes table "one0", the table main later has reloaded.
    const double one = insertRows(db, path, 1, rows, "one");
    std::printf("insert, 1 thread: %ld rows in %.3f s = %.0f rows/s (goal >= 30000)\n", rows, one,
                rows / one);
    const double ten = insertRows(db, path, 10, rows, "ten");
    std::printf("insert, 10 threads: %ld rows in %.3f s = %.0f rows/s (goal >= 30000)\n", rows,
                ten, rows / ten);
    // A plain row against a row with its member's state, alternated so both
    // see the same machine.
    double plain = 0, withState = 0;
    // A tenth of the rows per round, at least 1: 100000 rows give 10000 per round and 30000 of
    // each kind over three rounds, which the printed rates divide by the summed times.
    const long part = std::max(1L, rows / 10);
    for (int round = 0; round < 3; ++round) {
        plain += insertRows(db, path, 1, part, "plain" + std::to_string(round) + "_");
        withState += insertRowsWithState(db, path, part, "state" + std::to_string(round));
    }
    std::printf("row alone %.0f rows/s, row with its state %.0f rows/s: %.2f x the time\n",
                3 * part / plain, 3 * part / withState, withState / plain);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The two child modes that main starts through runSelf; any other argument count runs the
    // parent.
    if (argc == 4 && std::string(argv[1]) == "--reload") return reloadMode(argv[2], argv[3]);
    if (argc == 4 && std::string(argv[1]) == "--insert")
        return insertMode(argv[2], std::atol(argv[3]));
    const long rows = argc > 1 ? std::atol(argv[1]) : 100000;

    // Inserts and reload each run in a process of their own, started from
    // this small one, so the reload's peak memory is its own.
    char pattern[] = "/tmp/store-bench-XXXXXX";
    // mkdtemp fills in the XXXXXX of the array in place, so pattern then names the new folder.
    if (!mkdtemp(pattern)) return 1;
    const std::string dir = pattern;
    const std::string path = collector::databasePath(dir);
    int rc = runSelf({"--insert", path, std::to_string(rows)});
    // The reload runs only if the inserts succeeded, in a fresh process, and reads the
    // single-thread table.
    if (rc == 0) rc = runSelf({"--reload", path, "one0"});
    // The folder and the database in it are removed whatever the children returned.
    std::filesystem::remove_all(dir);
    return rc;
}
