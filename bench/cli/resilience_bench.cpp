// collector-cli against a marketplace that throttles and fails: does every
// member end collected, and how much longer does it take?
//
//   resilience_bench [baseline-collector-cli]
//
// 1. A throttled server (100 requests per second per host), 10 keywords x 60
//    members: wall time against the ideal (requests the throttled host had to
//    answer / 100 per second).
// 2. Dropped connections and 503 answers at 20 % of requests, 10 x 200
//    members at 5 ms latency: share of members collected, wall time against
//    the fault-free run of the same bench.
// 3. Fault-free, 1 and 10 x 1000 members at zero latency: members per second,
//    and, when a baseline collector-cli (an older build) is given, the same
//    runs of it interleaved with ours, for the ratio.


#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli_run.h"
#include "marketsim/marketsim.h"

namespace {

using collector::marketsim::Options;
using collector::marketsim::Reply;
using collector::marketsim::Simulator;

using collector::bench::runCli;
using Run = collector::bench::CliRun;

// Members the database holds as collected, over all tasks.
long collectedMembers(const std::string& db) {
    const std::string cmd = "sqlite3 '" + db + "' 'SELECT count(*) FROM MSysMembers WHERE state=1'";
    FILE* p = popen(cmd.c_str(), "r");
    long n = -1;
    if (p) {
        if (std::fscanf(p, "%ld", &n) != 1) n = -1;
        pclose(p);
    }
    return n;
}

std::vector<std::string> keywords(const std::string& prefix, int n) {
    std::vector<std::string> out;
    for (int k = 0; k < n; ++k) out.push_back(prefix + std::to_string(k));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string ours = COLLECTOR_CLI_PATH;
    const std::string baseline = argc > 1 ? argv[1] : "";
    char dirTemplate[] = "/tmp/resilience-bench-XXXXXX";
    const std::string dir = mkdtemp(dirTemplate);

    {  // 1. throttled
        Options o;
        o.members = 60;
        o.faults.throttle = 100;
        Simulator sim(o);
        if (!sim.start()) return 1;
        const std::string host = "127.0.0.1:" + std::to_string(sim.port());
        const std::string db = dir + "/throttle.mdb";
        const Run r = runCli(ours, sim.settings(), keywords("throttle", 10), db);
        const double answered =
            static_cast<double>(sim.hostRequestCount(host) - sim.replyCount(Reply::Throttled));
        const double ideal = answered / 100.0;
        std::printf(
            "throttled 100/s, 10 x 60 members: %.2f s, ideal %.2f s (%.0f requests to %s), "
            "ratio %.2f; %zu answered 429; collected %ld of 600 (exit %d)\n",
            r.seconds, ideal, answered, host.c_str(), r.seconds / ideal,
            sim.replyCount(Reply::Throttled), collectedMembers(db), r.exitCode);
    }

    {  // 2. faults at 20 %
        Options o;
        o.members = 200;
        o.latencyMs = 5;
        Simulator sim(o);
        if (!sim.start()) return 1;
        const Run clean = runCli(ours, sim.settings(), keywords("clean", 10), dir + "/clean.mdb");
        collector::marketsim::Faults f;
        f.drop = 0.10;
        f.status503 = 0.10;
        f.retryAfterOn503 = false;
        sim.setFaults(f);
        sim.resetCounts();
        const std::string db = dir + "/faults.mdb";
        const Run faulty = runCli(ours, sim.settings(), keywords("faults", 10), db);
        const long collected = collectedMembers(db);
        std::printf(
            "drop 10 %% + 503 10 %%, 10 x 200 members at 5 ms: collected %ld of 2000 (%.1f %%), "
            "%.2f s against %.2f s fault-free: ratio %.2f (exit %d); %zu dropped, %zu answered 503\n",
            collected, collected / 20.0, faulty.seconds, clean.seconds,
            faulty.seconds / clean.seconds, faulty.exitCode, sim.replyCount(Reply::Dropped),
            sim.replyCount(Reply::Status503));
    }

    {  // 3. fault-free speed, against an older build when given
        Options o;
        o.members = 1000;
        Simulator sim(o);
        if (!sim.start()) return 1;
        int runNo = 0;
        for (const int tasks : {1, 10}) {
            std::vector<double> mine, theirs;
            for (int rep = 0; rep < 5; ++rep) {
                const auto kw = keywords("free" + std::to_string(runNo) + "_", tasks);
                mine.push_back(runCli(ours, sim.settings(), kw,
                                      dir + "/free" + std::to_string(runNo++) + ".mdb")
                                   .seconds);
                if (!baseline.empty())
                    theirs.push_back(runCli(baseline, sim.settings(), kw,
                                            dir + "/base" + std::to_string(runNo++) + ".mdb")
                                         .seconds);
            }
            std::sort(mine.begin(), mine.end());
            const double total = 1000.0 * tasks;
            std::printf("fault-free %2d x 1000 members: median %.0f members/s", tasks,
                        total / mine[2]);
            if (!theirs.empty()) {
                std::sort(theirs.begin(), theirs.end());
                std::printf(", baseline %.0f members/s: ours takes %.3f x its time", total / theirs[2],
                            mine[2] / theirs[2]);
            }
            std::printf("\n");
        }
    }
    const std::string cleanup = "rm -rf '" + dir + "'";
    return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
