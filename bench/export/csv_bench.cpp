// CSV export figures: rows x 12 fields written by writeTaskCsv (seconds, with
// the sync and rename of the finished file), and the same rows written by
// Python's csv module in the same run (utf-8-sig, CR LF; the rows already in
// memory, only the writing timed), as the ratio Python / ours.
//
//   csv_bench [rows]   default 100000

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_support.h"
#include "common/gbk_text.h"
#include "export_bench_support.h"
#include "export/csv_export.h"

namespace {

using Clock = std::chrono::steady_clock;

// Returns the user-mode CPU time of this process from getrusage. Subtracting it from cpuSeconds
// gives the time spent in the kernel, where the writes and the sync happen.
double userSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6;
}

// The Python counterpart reads the TSV rows before any timing starts. It writes them argv[3] times
// to argv[2] with csv.writer and prints the best wall and process times as "python-seconds" and
// "python-cpu" lines for figureAfter to read.
constexpr const char* kPythonScript = R"PY(
import csv, sys, time
rows = [line.rstrip("\n").split("\t") for line in open(sys.argv[1], encoding="utf-8")]
best = best_cpu = None
for _ in range(int(sys.argv[3])):
    start, cpu = time.perf_counter(), time.process_time()
    with open(sys.argv[2], "w", encoding="utf-8-sig", newline="") as f:
        csv.writer(f, lineterminator="\r\n").writerows(rows)
    took, took_cpu = time.perf_counter() - start, time.process_time() - cpu
    best = took if best is None else min(best, took)
    best_cpu = took_cpu if best_cpu is None else min(best_cpu, took_cpu)
print("python-seconds %.6f" % best)
print("python-cpu %.6f" % best_cpu)
)PY";

}  // namespace

int main(int argc, char** argv) {
    const long count = argc > 1 ? std::atol(argv[1]) : 100000;
    constexpr int kRuns = 5;
    // mkdtemp fills in the XXXXXX in place, so pattern names the created directory afterwards.
    char pattern[] = "/tmp/csv-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const std::filesystem::path dir = pattern;
    const auto rows = collector::bench::sampleRows(count);

    // Best of a few runs each, so a busy machine shows less in the ratio.
    double best = 1e9;
    double bestCpu = 1e9;
    double bestUser = 1e9;
    // Every run overwrites the same ours.csv. The wall, total CPU and user minima are taken
    // separately, so they may come from different runs.
    for (int run = 0; run < kRuns; ++run) {
        const double cpuStart = collector::bench::cpuSeconds();
        const double userStart = userSeconds();
        const auto start = Clock::now();
        const auto result = collector::writeTaskCsv((dir / "ours.csv").string(), rows);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // A failed export returns 1 before anything is printed.
        if (!result.ok) {
            std::fprintf(stderr, "export failed: %s\n", result.error.c_str());
            return 1;
        }
        best = std::min(best, seconds);
        bestCpu = std::min(bestCpu, collector::bench::cpuSeconds() - cpuStart);
        bestUser = std::min(bestUser, userSeconds() - userStart);
    }
    // Dividing by 1048576 gives MiB, so a file of 12,582,912 bytes prints 12.0.
    std::printf(
        "ours: %ld rows x 12 fields in %.3f s, %.3f s CPU of which %.3f s in the program and the "
        "rest in the kernel (best of %d; goal <= 0.3 s); file %.1f MB\n",
        count, best, bestCpu, bestUser, kRuns,
        std::filesystem::file_size(dir / "ours.csv") / 1048576.0);

    // What the disk alone costs here: the same bytes written with write(2) in
    // 1 MB pieces and synced, as the export does.
    double floor = 1e9;
    {
        // The whole exported file is read back, so the floor writes exactly the same bytes.
        std::ifstream in(dir / "ours.csv", std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        for (int run = 0; run < kRuns; ++run) {
            const auto start = Clock::now();
            const int fd = ::open((dir / "floor.csv").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // Offsets step by 1,048,576 and the last piece is the remainder: a 2.5 MiB file is
            // written as 1, 1 and 0.5 MiB. A failed write only ends the loop, and the file is
            // still synced and closed.
            for (std::size_t off = 0; off < bytes.size(); off += 1 << 20)
                if (::write(fd, bytes.data() + off,
                            std::min<std::size_t>(1 << 20, bytes.size() - off)) < 0)
                    break;
            ::fsync(fd);
            ::close(fd);
            floor = std::min(floor, std::chrono::duration<double>(Clock::now() - start).count());
        }
    }
    std::printf("the same bytes written with write(2) and synced, nothing else: %.3f s\n", floor);

    // Python gets the same rows as UTF-8 TSV, one line per row with no heading line.
    collector::bench::writeRowsTsv(dir / "rows.tsv", rows);
    std::ofstream(dir / "write.py") << kPythonScript;
    std::string theirs;
    // run captures the script's standard output in theirs and returns its exit status, which also
    // becomes this program's exit status.
    const int rc = collector::bench::run("/usr/bin/python3",
                                         {(dir / "write.py").string(), (dir / "rows.tsv").string(),
                                          (dir / "python.csv").string(), std::to_string(kRuns)},
                                         theirs);
    const double python = collector::bench::figureAfter(theirs, "python-seconds");
    const double pythonCpu = collector::bench::figureAfter(theirs, "python-cpu");
    // figureAfter returns -1 for a missing key, so a missing figure takes the failure branch,
    // which prints the script's raw output.
    if (rc == 0 && python > 0 && pythonCpu > 0)
        std::printf(
            "python csv module (no sync): %.3f s, %.3f s CPU (best of %d); ratio python/ours "
            "= %.1f by clock, %.1f by CPU time (goal >= 10)\n",
            python, pythonCpu, kRuns, python / best, pythonCpu / bestCpu);
    else
        std::printf("python run failed: %s\n", theirs.c_str());
    std::filesystem::remove_all(dir);
    return rc;
}
