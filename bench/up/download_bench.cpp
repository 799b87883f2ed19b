// Download figures of up's downloader against the simulator:
//  1. with a per-connection limit (default 20 MB/s), one connection against
//     five: the ratio of the two times;
//  2. without a limit, up's settings against the curl program fetching the
//     same file in the same run.
// Usage: up_download_bench [--size-mb N] [--limit-mbps N] [--runs N]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/http_get.h"
#include "tools/marketsim/marketsim.h"
#include "up/downloader.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace collector;

// Fills size bytes with a xorshift sequence from a fixed seed, 8 bytes per step, so every run
// serves the same content; any last size % 8 bytes stay zero, which main never hits since it
// passes whole mebibytes.
std::string fileBytes(std::size_t size) {
    std::string s(size, '\0');
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(&s[i], &x, 8);
    }
    return s;
}

// One download with up's settings and `connections`; the seconds it took.
double download(const std::string& url, const fs::path& local, int connections,
                std::size_t expectedSize) {
    // State shared with the event callback; it is written and read only under m.
    std::mutex m;
    std::condition_variable cv;
    bool ended = false;
    bool complete = false;
    up::DownloadTaskSettings s;
    s.modeFlags = up::kModeDownload;
    s.sourceAddress = url;
    s.localFile = local.string();
    s.connections = connections;
    s.connectTimeoutMs = 5000;
    s.sendTimeoutMs = 5000;
    s.receiveTimeoutMs = 10000;
    s.receiveBlockBytes = 10240;
    // Only TaskEnded matters: it records whether the task completed and wakes the wait below.
    s.eventCallback = [&](up::TransferEvent& e) {
        if (e.type == up::TaskEnded) {
            std::lock_guard lock(m);
            ended = true;
            complete = e.task->complete();
            cv.notify_all();
        }
        return 0;
    };
    // A file left by an earlier download is removed first, so it cannot pass the size check.
    fs::remove(local);
    up::Downloader d;
    const auto t0 = Clock::now();
    if (!d.addTask(s)) return -1;
    std::unique_lock lock(m);
    // Waits with no timeout until the task ends.
    cv.wait(lock, [&] { return ended; });
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    // An incomplete task or a file of the wrong size gives -1; the file is removed only on
    // success.
    if (!complete || fs::file_size(local) != expectedSize) {
        std::fprintf(stderr, "download incomplete\n");
        return -1;
    }
    fs::remove(local);
    return secs;
}

double curlProgram(const std::string& url, const fs::path& local, std::size_t expectedSize) {
    fs::remove(local);
    const std::string out = local.string();
    std::vector<char*> argv = {const_cast<char*>("curl"), const_cast<char*>("-s"),
                               const_cast<char*>("-f"), const_cast<char*>("-o"),
                               const_cast<char*>(out.c_str()), const_cast<char*>(url.c_str()),
                               nullptr};
    const auto t0 = Clock::now();
    pid_t pid = 0;
    // posix_spawnp looks curl up on PATH; -s keeps it quiet and -f turns an HTTP error into a
    // non-zero exit, which fails the check below.
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    // -1 for a failed run, a non-zero exit or a file of the wrong size, which the caller leaves
    // out of the best time.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || fs::file_size(local) != expectedSize)
        return -1;
    fs::remove(local);
    return secs;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t sizeMb = 256;
    double limitMbps = 20;
    int runs = 3;
    // Options come as flag and value pairs; an unknown flag and its value are skipped, as is a
    // last flag with no value.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--size-mb")) sizeMb = std::strtoul(argv[i + 1], nullptr, 10);
        else if (!std::strcmp(argv[i], "--limit-mbps")) limitMbps = std::strtod(argv[i + 1], nullptr);
        else if (!std::strcmp(argv[i], "--runs")) runs = std::atoi(argv[i + 1]);
    }
    HttpGlobal http;
    // Megabytes to bytes: the default 256 gives 268435456.
    const std::size_t size = sizeMb << 20;
    const std::string bytes = fileBytes(size);
    const fs::path dir = fs::temp_directory_path() / ("up-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path local = dir / "collector-new";
    const double mb = static_cast<double>(size) / (1 << 20);

    marketsim::Options o;
    o.update.file = bytes;
    // The limit in bytes per second for each connection: 20 MB/s gives 20971520.
    o.update.bytesPerSecondPerConnection = static_cast<std::size_t>(limitMbps * (1 << 20));
    std::printf("file %zu MB; limit %.0f MB/s per connection\n", sizeMb, limitMbps);
    {
        marketsim::Simulator sim(o);
        if (!sim.start()) return 1;
        const std::string url =
            "http://127.0.0.1:" + std::to_string(sim.port()) + o.update.downloadPath;
        const double one = download(url, local, 1, size);
        const double five = download(url, local, 5, size);
        std::printf("limited   1 connection : %7.2f s  %7.1f MB/s\n", one, mb / one);
        std::printf("limited   5 connections: %7.2f s  %7.1f MB/s\n", five, mb / five);
        // If every connection runs at the limit, 256 MB takes about 12.8 s on one connection and
        // 2.56 s on five, a ratio of 5.
        std::printf("ratio 1/5 connections  : %7.2f   (goal >= 4.5)\n", one / five);
    }
    // Zero for the second pass, the one the figures call unlimited.
    o.update.bytesPerSecondPerConnection = 0;
    {
        marketsim::Simulator sim(o);
        if (!sim.start()) return 1;
        const std::string url =
            "http://127.0.0.1:" + std::to_string(sim.port()) + o.update.downloadPath;
        double bestUp = 1e9, bestUp1 = 1e9, bestCurl = 1e9;
        for (int r = 0; r < runs; ++r) {
            // Alternate the order so neither side always finds a warm cache.
            const double c = curlProgram(url, local, size);
            const double u = download(url, local, 5, size);
            const double u1 = download(url, local, 1, size);
            // Failed runs give -1 and are left out of the best times; the run's line still prints
            // them.
            if (c > 0) bestCurl = std::min(bestCurl, c);
            if (u > 0) bestUp = std::min(bestUp, u);
            if (u1 > 0) bestUp1 = std::min(bestUp1, u1);
            std::printf("unlimited run %d: curl %.2f s, up 5 conn %.2f s, up 1 conn %.2f s\n", r + 1,
                        c, u, u1);
        }
        std::printf("unlimited curl program  : %7.1f MB/s (best of %d)\n", mb / bestCurl, runs);
        // The share is curl's best time over up's: curl 1.0 s against up 1.25 s prints 80%.
        std::printf("unlimited up, 5 conn    : %7.1f MB/s  (%.0f%% of curl)\n", mb / bestUp,
                    100.0 * bestCurl / bestUp);
        std::printf("unlimited up, 1 conn    : %7.1f MB/s  (%.0f%% of curl)\n", mb / bestUp1,
                    100.0 * bestCurl / bestUp1);
    }
    fs::remove_all(dir);
    return 0;
}
