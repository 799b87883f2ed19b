// Merged workbook figures: K keywords x N rows, 30 % of the rows members
// that already came up under an earlier keyword or row, written by
// writeMergedWorkbook (seconds, CPU, peak memory, file size).
//
//   merged_bench [keywords rows]   default 10 10000

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "common/gbk_text.h"
#include "export/merged_workbook.h"

int main(int argc, char** argv) {
    // Both counts are read only when at least two arguments are given. A lone argument is ignored
    // and the defaults of 10 and 10000 apply.
    const long keywords = argc > 2 ? std::atol(argv[1]) : 10;
    const long perKeyword = argc > 2 ? std::atol(argv[2]) : 10000;
    char pattern[] = "/tmp/merged-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const std::filesystem::path dir = pattern;

    // The fixed seed gives every run the same choice of repeated members.
    std::mt19937 random(12345);
    std::vector<collector::KeywordRows> input;
    std::vector<collector::ContactRecord> seen;  // members so far, to repeat
    long next = 0;
    for (long k = 0; k < keywords; ++k) {
        collector::KeywordRows kw;
        kw.keyword = collector::gbk::fromUtf8("灯具") + std::to_string(k);
        kw.rows.reserve(static_cast<std::size_t>(perKeyword));
        for (long i = 0; i < perKeyword; ++i) {
            // The test random() % 10 < 3 is true for 3 of every 10 values, giving about 30 %
            // repeats. The first row is always new because seen is still empty. A repeat may copy
            // a member from the same keyword or from an earlier one.
            if (!seen.empty() && random() % 10 < 3) {
                kw.rows.push_back(seen[random() % seen.size()]);
            } else {
                // next numbers new records 0, 1, 2 and so on across all keywords, so no two new
                // records share an index.
                kw.rows.push_back(collector::bench::sampleRecord(next++, "011100"));
                seen.push_back(kw.rows.back());
            }
        }
        input.push_back(std::move(kw));
    }
    // The size of mergedRowOrder is the number of member rows on the 全部 sheet. It is computed
    // before the timing starts.
    const std::size_t members = collector::mergedRowOrder(input).size();

    const long before = collector::bench::peakRssKiB();
    const double cpuStart = collector::bench::cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    const auto result = collector::writeMergedWorkbook((dir / "merged.xlsx").string(), input);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = collector::bench::cpuSeconds() - cpuStart;
    if (!result.ok) {
        std::fprintf(stderr, "export failed: %s\n", result.error.c_str());
        return 1;
    }
    // Rows in all is the keyword sheets plus 全部: for example 10 × 10000 + 73000 members = 173000.
    std::printf(
        "merged: %ld keywords x %ld rows (%zu members on 全部, %ld rows in all) in %.3f s, "
        "%.3f s CPU (goal <= 2 s); peak RSS %.1f MB (+%.1f MB while writing); file %.1f MB\n",
        keywords, perKeyword, members, keywords * perKeyword + static_cast<long>(members), seconds,
        cpu, collector::bench::peakRssKiB() / 1024.0,
        (collector::bench::peakRssKiB() - before) / 1024.0,
        std::filesystem::file_size(dir / "merged.xlsx") / 1048576.0);
    // Setting MERGED_BENCH_KEEP keeps the directory with merged.xlsx and prints its path.
    if (!std::getenv("MERGED_BENCH_KEEP"))
        std::filesystem::remove_all(dir);
    else
        std::printf("kept %s\n", dir.c_str());
    return 0;
}
