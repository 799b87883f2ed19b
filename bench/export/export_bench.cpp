// Workbook export figures: rows x 12 text cells written by writeTaskWorkbook
// (seconds and peak resident memory, in a process of its own), and the same
// rows written by openpyxl in write-only mode in the same run, as the ratio
// openpyxl / ours.
//
//   export_bench [rows]            default 100000
//   export_bench --ours FILE ROWS  (used by the benchmark itself)

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "export_bench_support.h"
#include "common/gbk_text.h"
#include "export/workbook_export.h"


namespace {

using collector::bench::cpuSeconds;
using collector::bench::peakRssKiB;

using collector::ContactRecord;
using Clock = std::chrono::steady_clock;

// Sample rows with a postcode with a leading zero, which must stay text.
using collector::bench::sampleRows;
using collector::bench::figureAfter;
using collector::bench::run;

// This is the child-process side. It builds the rows, times writeTaskWorkbook, and prints a
// readable line followed by "ours-seconds" and "ours-cpu" lines for the parent to read with
// figureAfter.
int oursMode(const std::string& path, long count) {
    const auto rows = sampleRows(count);
    // Peak RSS is a high-water mark, so this reading already includes the rows built just before.
    // The difference peak minus before is then what the writer added on top of them.
    const long before = peakRssKiB();
    const double cpuStart = cpuSeconds();
    const auto start = Clock::now();
    const auto result = collector::writeTaskWorkbook(path, rows);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = cpuSeconds() - cpuStart;
    if (!result.ok) {
        std::fprintf(stderr, "export failed: %s\n", result.error.c_str());
        return 1;
    }
    const long peak = peakRssKiB();
    std::printf("ours: %ld rows x 12 cells in %.3f s, %.3f s CPU (goal <= 1.5 s); peak RSS %.1f MB, of which "
                "%.1f MB for the rows themselves, %.1f MB added by the writer (goal <= 50 MB); "
                "file %.1f MB\n",
                count, seconds, cpu, peak / 1024.0, before / 1024.0, (peak - before) / 1024.0,
                std::filesystem::file_size(path) / 1048576.0);
    std::printf("ours-seconds %.6f\nours-cpu %.6f\n", seconds, cpu);
    return 0;
}

// The openpyxl counterpart uses a write-only workbook and gives each cell number format "@", so
// values such as a postcode with a leading zero stay text. Only building and saving the workbook
// are timed.
constexpr const char* kOpenpyxlScript = R"PY(
import sys, time
from openpyxl import Workbook
from openpyxl.cell import WriteOnlyCell
rows = [line.rstrip("\n").split("\t") for line in open(sys.argv[1], encoding="utf-8")]
start = time.perf_counter()
cpu = time.process_time()
wb = Workbook(write_only=True)
ws = wb.create_sheet()
for values in rows:
    cells = []
    for v in values:
        c = WriteOnlyCell(ws, value=v)
        c.number_format = "@"
        cells.append(c)
    ws.append(cells)
wb.save(sys.argv[2])
print("openpyxl-seconds %.6f" % (time.perf_counter() - start))
print("openpyxl-cpu %.6f" % (time.process_time() - cpu))
)PY";

}  // namespace

int main(int argc, char** argv) {
    // Exactly three arguments starting with "--ours" select the measured side. The parent starts
    // itself with them through /proc/self/exe, so the peak RSS covers the export alone and not the
    // parent's TSV work.
    if (argc == 4 && std::string(argv[1]) == "--ours") return oursMode(argv[2], std::atol(argv[3]));
    const long count = argc > 1 ? std::atol(argv[1]) : 100000;
    char pattern[] = "/tmp/export-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const std::filesystem::path dir = pattern;

    std::string ours;
    // ours collects the child's output, and rc is its exit status or 1 if the spawn failed.
    int rc = run("/proc/self/exe", {"--ours", (dir / "ours.xlsx").string(), std::to_string(count)},
                 ours);
    std::fputs(ours.c_str(), stdout);

    // The same rows for openpyxl: heading and rows as UTF-8 TSV.
    {
        // The TSV has the UTF-8 headings first, then each row's fields converted from GBK to
        // UTF-8. Fields are tab-separated and each line ends with a newline. The rows are built
        // again here with the same sampleRows(count).
        std::ofstream tsv(dir / "rows.tsv", std::ios::binary);
        const auto& headings = collector::workbookHeadingsUtf8();
        for (std::size_t k = 0; k < headings.size(); ++k)
            tsv << headings[k] << (k + 1 < headings.size() ? "\t" : "\n");
        for (const auto& r : sampleRows(count))
            for (std::size_t k = 0; k < collector::kContactFieldCount; ++k)
                tsv << collector::gbk::toUtf8(r[k])
                    << (k + 1 < collector::kContactFieldCount ? "\t" : "\n");
        std::ofstream(dir / "write.py") << kOpenpyxlScript;
    }
    std::string theirs;
    // openpyxl runs only if our export succeeded; otherwise theirs stays empty and the failure
    // line prints nothing after the colon.
    if (rc == 0)
        rc = run("/usr/bin/python3",
                 {(dir / "write.py").string(), (dir / "rows.tsv").string(),
                  (dir / "openpyxl.xlsx").string()},
                 theirs);
    const double a = figureAfter(ours, "ours-seconds");
    const double b = figureAfter(theirs, "openpyxl-seconds");
    const double aCpu = figureAfter(ours, "ours-cpu");
    const double bCpu = figureAfter(theirs, "openpyxl-cpu");
    // The ratios divide theirs by ours, for example 12.0 s / 1.2 s = 10.0. Any figure of -1 or 0
    // sends the output to the failure line instead.
    if (rc == 0 && a > 0 && b > 0 && aCpu > 0 && bCpu > 0)
        std::printf("openpyxl write-only: %.3f s, %.3f s CPU; ratio openpyxl/ours = %.1f by "
                    "clock, %.1f by CPU time (goal >= 10)\n",
                    b, bCpu, b / a, bCpu / aCpu);
    else
        std::printf("openpyxl run failed: %s\n", theirs.c_str());
    std::filesystem::remove_all(dir);
    return rc;
}
