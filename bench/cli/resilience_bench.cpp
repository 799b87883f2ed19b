// collector-cli against a marketplace that throttles and fails: does every
// member end collected, and how much longer does it take?
//
//   resilience_bench [--cli PATH] [--only CASE,...] [baseline-collector-cli]
//
// --cli runs the cases with another collector-cli (an older build, for its
// figures); --only picks cases by name:
//
// throttle   A throttled server (100 requests per second per host), 10
//            keywords x 60 members: wall time against the ideal (requests
//            the throttled host had to answer / 100 per second).
// 503        One keyword of 300 members at 5 ms, 5 % of answers 503 with
//            Retry-After: 1 and, separately, without it: time against the
//            fault-free run.
// mix        The same keyword with 429 10 %, 500 5 %, 503 (Retry-After: 1)
//            20 % and drops 20 %: time, members collected.
// busy       The same keyword on a host that answers 503 with Retry-After: 1
//            for 3 s and never again (from the start, and from 1 s into the
//            run; then 10 keywords of 100): time over the fault-free run.
// failfirst  Two keywords of 100 members at 5 ms on a server where every URL
//            fails its first try (one in ten a 429 with Retry-After: 1, the
//            rest drops, 500s and 503s), then its first two tries: time
//            against the fault-free run plus the pauses the server asked for.
// faults     Dropped connections and 503 answers (no Retry-After) at 20 % of
//            requests, 10 x 1000 members at 5 ms: share of members
//            collected, wall time against the fault-free run.
// free       Fault-free, 1 and 10 x 1000 members at zero latency: members per
//            second, and, when a baseline collector-cli is given, the same
//            runs of it interleaved with ours, for the ratio.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_run.h"
#include "marketsim/marketsim.h"

namespace {

using collector::marketsim::Faults;
using collector::marketsim::FailKind;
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

struct Bench {
    std::string cli;
    std::string dir;
    int runs = 0;

    std::string db(const std::string& name) { return dir + "/" + name + std::to_string(runs++) + ".mdb"; }
    Run run(Simulator& sim, const std::vector<std::string>& kw, const std::string& dbFile) {
        return runCli(cli, sim.settings(), kw, dbFile);
    }
};

std::string host(const Simulator& sim) { return "127.0.0.1:" + std::to_string(sim.port()); }

void throttled(Bench& b) {
    Options o;
    o.members = 60;
    o.faults.throttle = 100;
    Simulator sim(o);
    if (!sim.start()) return;
    const std::string db = b.db("throttle");
    const Run r = b.run(sim, keywords("throttle", 10), db);
    const double answered =
        static_cast<double>(sim.hostRequestCount(host(sim)) - sim.replyCount(Reply::Throttled));
    const double ideal = answered / 100.0;
    std::printf(
        "throttled 100/s, 10 x 60 members: %.2f s, ideal %.2f s (%.0f requests to %s), "
        "ratio %.2f; %zu answered 429; collected %ld of 600 (exit %d)\n",
        r.seconds, ideal, answered, host(sim).c_str(), r.seconds / ideal,
        sim.replyCount(Reply::Throttled), collectedMembers(db), r.exitCode);
}

// `tasks` keywords of `members` members at 5 ms (one of 300 unless told):
// fault-free, then with `f` (set `faultsAfter` seconds into the run when
// given, else from its start).
void oneKeyword(Bench& b, const char* name, const Faults& f, double faultsAfter = -1, int tasks = 1,
                int members = 300) {
    Options o;
    o.members = members;
    o.latencyMs = 5;
    Simulator sim(o);
    if (!sim.start()) return;
    const Run clean = b.run(sim, keywords("clean", tasks), b.db("clean"));
    sim.setFaults(faultsAfter < 0 ? f : Faults{});
    sim.resetCounts();
    std::thread later;
    if (faultsAfter >= 0)
        later = std::thread([&sim, &f, faultsAfter] {
            std::this_thread::sleep_for(std::chrono::duration<double>(faultsAfter));
            sim.setFaults(f);
        });
    const std::string db = b.db("faulty");
    const Run faulty = b.run(sim, keywords("faulty", tasks), db);
    if (later.joinable()) later.join();
    // A Retry-After pauses the host it came from; only the search and card
    // host is shared by many requests.
    const std::size_t asked =
        sim.hostReplyCount(host(sim), Reply::Status429) +
        (f.retryAfterOn503 || f.busySeconds > 0 ? sim.hostReplyCount(host(sim), Reply::Status503) : 0);
    std::printf(
        "%s, %d x %d members at 5 ms: %.2f s against %.2f s fault-free (+%.2f s, ratio %.2f); "
        "%zu s of pauses asked by the card host; collected %ld of %d (exit %d); answered 429 %zu, "
        "500 %zu, 503 %zu, dropped %zu\n",
        name, tasks, members, faulty.seconds, clean.seconds, faulty.seconds - clean.seconds,
        faulty.seconds / clean.seconds, asked * static_cast<std::size_t>(f.retryAfterSeconds),
        collectedMembers(db), tasks * members, faulty.exitCode, sim.replyCount(Reply::Status429),
        sim.replyCount(Reply::Status500), sim.replyCount(Reply::Status503),
        sim.replyCount(Reply::Dropped));
}

void status503(Bench& b) {
    for (const bool retryAfter : {true, false}) {
        Faults f;
        f.status503 = 0.05;
        f.retryAfterOn503 = retryAfter;
        oneKeyword(b, retryAfter ? "503 at 5 % with Retry-After: 1" : "503 at 5 % without Retry-After",
                   f);
    }
}

void mix(Bench& b) {
    Faults f;
    f.status429 = 0.1;
    f.status500 = 0.05;
    f.status503 = 0.2;
    f.drop = 0.2;
    oneKeyword(b, "429 10 % + 500 5 % + 503 (Retry-After: 1) 20 % + drop 20 %", f);
}

void busy(Bench& b) {
    Faults f;
    f.busySeconds = 3;
    oneKeyword(b, "503 with Retry-After: 1 for the first 3 s", f);
    oneKeyword(b, "503 with Retry-After: 1 for 3 s, 1 s into the run", f, 1.0);
    oneKeyword(b, "503 with Retry-After: 1 for 3 s, 1 s into the run", f, 1.0, 10, 100);
}

void failFirst(Bench& b) {
    Options o;
    o.members = 100;
    o.latencyMs = 5;
    Simulator sim(o);
    if (!sim.start()) return;
    const Run clean = b.run(sim, keywords("clean", 2), b.db("clean"));
    for (const int k : {1, 2}) {
        Faults f;
        f.failFirst = k;
        f.failKind = FailKind::Mixed;
        f.retryAfterOn503 = false;
        sim.setFaults(f);
        sim.resetCounts();
        const std::string db = b.db("failfirst");
        const Run r = b.run(sim, keywords("first" + std::to_string(k) + "_", 2), db);
        // Each 429 asked for a pause of 1 s of the host it came from; only
        // the search and card host is shared by many requests.
        const double asked = static_cast<double>(sim.hostReplyCount(host(sim), Reply::Status429));
        const double bound = (clean.seconds + asked) * 1.2;
        std::printf(
            "every URL fails its first %d tr%s (mixed), 2 x 100 members at 5 ms: %.2f s; "
            "fault-free %.2f s + %.0f s of pauses asked = %.2f s, x 1.2 = %.2f s (ratio to it "
            "%.2f); collected %ld of 200 (exit %d); %zu requests\n",
            k, k == 1 ? "y" : "ies", r.seconds, clean.seconds, asked, clean.seconds + asked, bound,
            r.seconds / bound, collectedMembers(db), r.exitCode, sim.totalRequestCount());
    }
}

void faults20(Bench& b) {
    Options o;
    o.members = 1000;
    o.latencyMs = 5;
    Simulator sim(o);
    if (!sim.start()) return;
    const Run clean = b.run(sim, keywords("clean", 10), b.db("clean"));
    Faults f;
    f.drop = 0.10;
    f.status503 = 0.10;
    f.retryAfterOn503 = false;
    sim.setFaults(f);
    sim.resetCounts();
    const std::string db = b.db("faults");
    const Run faulty = b.run(sim, keywords("faults", 10), db);
    const long collected = collectedMembers(db);
    std::printf(
        "drop 10 %% + 503 10 %%, 10 x 1000 members at 5 ms: collected %ld of 10000 (%.2f %%), "
        "%.2f s against %.2f s fault-free: ratio %.2f (exit %d); %zu dropped, %zu answered 503\n",
        collected, collected / 100.0, faulty.seconds, clean.seconds, faulty.seconds / clean.seconds,
        faulty.exitCode, sim.replyCount(Reply::Dropped), sim.replyCount(Reply::Status503));
}

void faultFree(Bench& b, const std::string& baseline) {
    Options o;
    o.members = 1000;
    Simulator sim(o);
    if (!sim.start()) return;
    int runNo = 0;
    for (const int tasks : {1, 10}) {
        std::vector<double> mine, theirs;
        for (int rep = 0; rep < 5; ++rep) {
            const auto kw = keywords("free" + std::to_string(runNo++) + "_", tasks);
            mine.push_back(b.run(sim, kw, b.db("free")).seconds);
            if (!baseline.empty())
                theirs.push_back(runCli(baseline, sim.settings(), kw, b.db("base")).seconds);
        }
        std::sort(mine.begin(), mine.end());
        const double total = 1000.0 * tasks;
        std::printf("fault-free %2d x 1000 members: median %.0f members/s", tasks, total / mine[2]);
        if (!theirs.empty()) {
            std::sort(theirs.begin(), theirs.end());
            std::printf(", baseline %.0f members/s: ours takes %.3f x its time", total / theirs[2],
                        mine[2] / theirs[2]);
        }
        std::printf("\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    Bench b;
    b.cli = COLLECTOR_CLI_PATH;
    std::string baseline;
    std::set<std::string> only;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--cli" && i + 1 < argc) {
            b.cli = argv[++i];
        } else if (arg == "--only" && i + 1 < argc) {
            std::stringstream names(argv[++i]);
            for (std::string n; std::getline(names, n, ',');) only.insert(n);
        } else {
            baseline = arg;
        }
    }
    char dirTemplate[] = "/tmp/resilience-bench-XXXXXX";
    b.dir = mkdtemp(dirTemplate);
    auto wanted = [&only](const char* name) { return only.empty() || only.count(name) > 0; };

    if (wanted("throttle")) throttled(b);
    if (wanted("503")) status503(b);
    if (wanted("busy")) busy(b);
    if (wanted("failfirst")) failFirst(b);
    if (wanted("faults")) faults20(b);
    if (wanted("mix")) mix(b);
    if (wanted("free")) faultFree(b, baseline);
    std::fflush(stdout);
    const std::string cleanup = "rm -rf '" + b.dir + "'";
    return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
