// Workers of one team queue on a PostgreSQL store: collector-cli --work
// processes started together against the simulator, with a latency like a
// real marketplace's.
//
//   team_bench [--only scale,store,throttle,join] [--latency MS] [--scale KxM]
//              [--workers 1,2,4,8] [--shared-sim] [--store-size KxM] [--reps R]
//              [--throttle-size KxM] [--throttle-workers W] [--throttle-jobs J]
//              [--throttle-latency MS,...] [--join-members M] [--join-workers 1,4]
//              [--cli PATH] [--keep]
//
// scale     KxM (80x10) queued, then N workers (--jobs 10 each) at once, each
//           N on a fresh schema: wall time, speed-up over one worker, and CPU
//           seconds of the workers, the simulator (this process) and the
//           PostgreSQL server, with the cores they kept busy and the cores
//           the latency's floor (no wait but the answers') would need.
//           Each worker gets a simulator of its own (same seed, same pages):
//           one simulator serves 64 connections at once, fewer than 8
//           workers' 80 tasks; --shared-sim gives them one.
// store     One worker on KxM (20x10), the PostgreSQL store against the
//           SQLite file, R (3) runs of each, alternating: wall time and CPU
//           ratios of the medians.
// throttle  A simulator that answers 429 past 100 requests per second per
//           host, W (4) workers --jobs J (3) on KxM (10x60): members
//           collected, wall time against the ideal (requests the throttled
//           host answered / 100 per second) and against the latency's floor,
//           share of 429s, members each worker collected; at each latency
//           given (100 and 0 ms; at 100 ms ten tasks ask the card host less
//           than 100 times a second). With --jobs 10 the first worker to
//           start takes all ten keywords; 3 shares them out.
// join      One keyword of M (600) members: `collector-cli --store LOC KW`
//           started N times at once on it (one harvests, the others join and
//           split its members through member claims), each N on a fresh
//           schema, one simulator: wall time, speed-up over one process
//           (goal >= 0.9 N), the floor (search + 2 pages per member / N, at
//           the latency), CPU of the processes and the server, members each
//           process collected, and when each ended.
//
// The server is a throwaway one of this run (fsync on), or COLLECTOR_STORE
// when set (its schemas team_bench_PID_* are dropped at the end; its CPU is
// not known then). Children get no COLLECTOR_* setting of this environment.
// --keep leaves the workers' standard output and error in the run's folder.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "marketsim/marketsim.h"
#include "pg_test_cluster.h"
#include "store/postgres/pg_connection.h"
#include "store/postgres/pg_location.h"
#include "store/postgres/pg_result.h"
#include "store/postgres/pg_schema.h"

// Measures how collector-cli workers that share one PostgreSQL store behave, by spawning them as
// child processes against marketplace simulators running in this process and printing one table
// per section. Bench holds the run's folder, the server location, the postmaster pid and a counter
// that names every schema, keyword file and output tag. Each section builds simulators, queues
// keywords through a child `--enqueue-file` run, spawns workers with runTogether, and then takes
// wall time and CPU from wait4 and counts collected members in the store. main parses the options,
// uses COLLECTOR_STORE or starts a throwaway cluster, runs the chosen sections in a fixed order,
// then drops the schemas and removes the folder.
extern char** environ;

namespace {

using collector::bench::awaitNoClients;
using collector::bench::countLines;
using collector::bench::lastLine;
using collector::bench::loadAverage;
using collector::bench::median;

using collector::marketsim::Options;
using collector::marketsim::Reply;
using collector::marketsim::Simulator;
using Clock = std::chrono::steady_clock;

// Keywords, and members per keyword, of a KxM option; parseSize fills it and requires both to be
// above zero.
struct Size {
    int keywords = 0, members = 0;
};

// Reads "KxM" with sscanf, so "80x10" gives 80 keywords of 10 members. It returns false when
// either part is missing or not above zero; `out` may already be partly written by then, but every
// caller stops with usage in that case.
bool parseSize(const std::string& s, Size& out) {
    return std::sscanf(s.c_str(), "%dx%d", &out.keywords, &out.members) == 2 && out.keywords > 0 &&
           out.members > 0;
}

// Splits on commas and converts each item with atoi, so an empty or non-numeric item becomes 0;
// "1,2,4" gives {1, 2, 4}. main rejects worker lists that hold a value below 1, but it does not
// check latency lists.
std::vector<int> parseList(const std::string& s) {
    std::vector<int> out;
    std::stringstream in(s);
    for (std::string n; std::getline(in, n, ',');) out.push_back(std::atoi(n.c_str()));
    return out;
}

// One spawned process as runTogether reports it. pid is 0 when the spawn failed. out and err are
// the paths of its output files. seconds runs from the common start to the moment it was reaped,
// cpu is user plus system time from wait4, and exitCode stays -1 until the child is reaped.
struct Child {
    pid_t pid = 0;
    std::string out, err;
    double seconds = 0, cpu = 0;
    int exitCode = -1;
};

// The environment of a child: this one's without COLLECTOR_*, plus `add`.
std::vector<std::string> childEnvironment(const std::vector<std::string>& add) {
    // Every COLLECTOR_ variable of this process is dropped, so a COLLECTOR_STORE set for the bench
    // itself never reaches a child. The entries of `add` are appended last and are the only
    // COLLECTOR_ settings the child sees.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "COLLECTOR_", 10) != 0) env.push_back(*e);
    env.insert(env.end(), add.begin(), add.end());
    return env;
}

// The three variables that point a child collector-cli at this simulator's search host, card host
// and member domain.
std::vector<std::string> hostsOf(const Simulator& sim) {
    const auto s = sim.settings();
    return {"COLLECTOR_SEARCH_HOST=" + s.searchHost, "COLLECTOR_CARD_HOST=" + s.cardHost,
            "COLLECTOR_MEMBER_DOMAIN=" + s.memberDomain};
}

// Arguments of a child, with args[0] being the program path that posix_spawn runs as given, and
// the variables added to its stripped environment.
struct Command {
    std::vector<std::string> args;
    std::vector<std::string> env;
};

// Starts every command at once, standard output and error to files in
// `dir`, and waits for all: each one's time from the common start, its CPU
// and exit status.
std::vector<Child> runTogether(const std::vector<Command>& commands, const std::string& dir,
                               const std::string& tag) {
    std::vector<Child> children(commands.size());
    // t0 is taken once, before the first spawn, and every child's seconds is measured from it.
    // Starting all children before waiting for any keeps those times comparable.
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < commands.size(); ++i) {
        Child& c = children[i];
        c.out = dir + "/" + tag + "-" + std::to_string(i) + ".out";
        c.err = dir + "/" + tag + "-" + std::to_string(i) + ".err";
        // These are copies because posix_spawn takes non-const char*. argv and envp point into
        // them and are only used by the spawn in this same iteration.
        std::vector<std::string> args = commands[i].args, env = childEnvironment(commands[i].env);
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // Standard input comes from /dev/null. Standard output and error go to files named
        // tag-i.out and tag-i.err in `dir`, which lastLine and countLines read later.
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, c.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, c.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // When a spawn fails, the child keeps pid 0 and exitCode -1. It is never waited for, and
        // it reports 0 seconds and 0 CPU.
        if (posix_spawn(&c.pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) c.pid = 0;
        posix_spawn_file_actions_destroy(&fa);
    }
    // Counts only the children that were spawned, then reaps that many with wait4(-1), which also
    // returns the reaped child's own rusage. The loop stops early if wait4 fails.
    for (std::size_t left = std::count_if(children.begin(), children.end(), [](auto& c) { return c.pid > 0; });
         left > 0; --left) {
        int status = 0;
        rusage ru{};
        const pid_t pid = wait4(-1, &status, 0, &ru);
        if (pid < 0) break;
        for (Child& c : children) {
            if (c.pid != pid) continue;
            c.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
            c.cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
            // A child ended by a signal gets 128 plus the signal number, so SIGKILL (9) shows as
            // 137.
            c.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
    }
    return children;
}

// State shared by all sections: the CLI path, the run's folder, the server location, the
// postmaster pid for CPU readings, the simulated latency, the `runs` counter, and the schemas to
// drop at the end.
struct Bench {
    std::string cli = COLLECTOR_CLI_PATH;
    std::string dir;
    std::string location;  // the server
    pid_t postmaster = 0;  // 0: a server whose CPU is not seen
    int latencyMs = 100;
    // Incremented for each schema, keyword file, enqueue and spawn tag, so no two of them share a
    // name within one bench run.
    int runs = 0;
    std::vector<std::string> schemas;

    // Returns -1 when no postmaster pid is known. Otherwise it reads the CPU of the postmaster's
    // process tree after awaitNoClients returns.
    double serverCpu() const {
        if (postmaster <= 0) return -1;
        awaitNoClients(postmaster);
        return collector::bench::processTreeCpuSeconds(postmaster);
    }

    // The pid part keeps names apart between bench runs on one server, and the counter keeps them
    // apart within a run. Each name is recorded in `schemas`, so dropSchemas removes it even if
    // the section that used it failed.
    std::string freshSchema() {
        schemas.push_back("team_bench_" + std::to_string(getpid()) + "_" + std::to_string(++runs));
        return schemas.back();
    }

    // Writes one keyword per line: prefix "scale4_" with 3 keywords gives scale4_0, scale4_1 and
    // scale4_2. The file name takes a fresh counter value, so repeated calls never overwrite each
    // other.
    std::string keywordFile(const std::string& prefix, int keywords) {
        const std::string path = dir + "/" + prefix + std::to_string(++runs) + ".txt";
        std::ofstream f(path);
        for (int k = 0; k < keywords; ++k) f << prefix << k << "\n";
        return path;
    }

    // Queues `keywords` keywords on a store (--store LOC with its schema, or
    // --db FILE): false, said on standard error, when that failed.
    bool enqueue(const std::vector<std::string>& storeArgs, const std::vector<std::string>& env,
                 const std::string& prefix, int keywords) {
        // Runs the CLI once, on its own, through runTogether, so that its error file can be quoted
        // if it fails.
        Command c{{cli}, env};
        c.args.insert(c.args.end(), storeArgs.begin(), storeArgs.end());
        c.args.insert(c.args.end(), {"--enqueue-file", keywordFile(prefix, keywords)});
        const auto r = runTogether({c}, dir, "enqueue" + std::to_string(++runs));
        if (r[0].exitCode == 0) return true;
        std::fprintf(stderr, "team_bench: --enqueue ended %d: %s\n", r[0].exitCode, lastLine(r[0].err).c_str());
        return false;
    }

    // Counts the rows of the schema's member table whose state is 1. Returns -1, and prints the
    // message on standard error, if the connection or the query throws.
    long collectedOnServer(const std::string& schema) {
        try {
            collector::pg::PgConnection c(location);
            return c.exec("SELECT count(*) FROM " + collector::pg::quotedIdentifier(schema) + ".member WHERE state = 1")
                .int64(0, 0);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "team_bench: %s\n", e.what());
            return -1;
        }
    }

    // Asks the sqlite3 shell for the count and parses the first number it prints. The result is -1
    // if popen fails or nothing numeric comes back. pclose runs when `p` leaves scope.
    static long collectedInFile(const std::string& db) {
        const std::string cmd = "sqlite3 '" + db + "' 'SELECT count(*) FROM MSysMembers WHERE state=1'";
        std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
        long n = -1;
        if (!p || std::fscanf(p.get(), "%ld", &n) != 1) n = -1;
        return n;
    }

    // Prints one line per child with a non-zero exit: its pid, its exit code and the last line of
    // its error file.
    static void sayFailures(const std::vector<Child>& children) {
        for (const Child& c : children)
            if (c.exitCode != 0)
                std::printf("  worker pid %d ended %d: %s\n", c.pid, c.exitCode, lastLine(c.err).c_str());
    }

    // Drops every recorded schema, with CASCADE so that the tables inside go too. Errors are
    // printed, not fatal, so main still goes on to remove the folder.
    void dropSchemas() {
        if (schemas.empty()) return;
        try {
            collector::pg::PgConnection c(location);
            for (const auto& s : schemas) c.exec("DROP SCHEMA IF EXISTS " + collector::pg::quotedIdentifier(s) + " CASCADE");
        } catch (const std::exception& e) {
            std::fprintf(stderr, "team_bench: dropping the schemas: %s\n", e.what());
        }
    }

    // Result of one team run. wall is the slowest worker's time, and serverCpu is -1 when it is
    // not known. `workers` is empty when the enqueue failed, and callers use that to skip the row.
    struct TeamRun {
        double wall = 0, workerCpu = 0, simCpu = 0, serverCpu = -1;
        long collected = 0;
        std::vector<Child> workers;
    };

    // N workers on a fresh schema of `size`, started together; one simulator
    // each unless `sims` has one.
    TeamRun team(std::vector<std::unique_ptr<Simulator>>& sims, int workers, int jobs, const Size& size,
                 const std::string& prefix) {
        TeamRun run;
        const std::string schema = freshSchema();
        const std::vector<std::string> schemaEnv = {"COLLECTOR_STORE_SCHEMA=" + schema};
        // The keywords are queued on the fresh schema by a separate CLI run before any worker
        // starts, so the workers only consume a queue that already exists.
        if (!enqueue({"--store", location}, schemaEnv, prefix, size.keywords)) return run;
        std::vector<Command> commands;
        for (int w = 0; w < workers; ++w) {
            Command c{{cli, "--store", location, "--work", "--jobs", std::to_string(jobs)}, schemaEnv};
            // With a single simulator, every worker shares it. Otherwise worker w uses simulator
            // w, so `sims` must hold at least `workers` entries.
            const auto hosts = hostsOf(*sims[sims.size() == 1 ? 0 : w]);
            c.env.insert(c.env.end(), hosts.begin(), hosts.end());
            commands.push_back(std::move(c));
        }
        // The simulators run inside this process, so this process's CPU over the run is counted as
        // the simulators'. The server reading is taken just before the spawn.
        const double self0 = collector::bench::cpuSeconds(), server0 = serverCpu();
        run.workers = runTogether(commands, dir, "work" + std::to_string(++runs));
        const double server1 = serverCpu();
        run.simCpu = collector::bench::cpuSeconds() - self0;
        // The server difference is only filled in when both readings exist, that is, with the
        // throwaway server.
        if (server0 >= 0 && server1 >= 0) run.serverCpu = server1 - server0;
        for (const Child& c : run.workers) {
            run.wall = std::max(run.wall, c.seconds);
            run.workerCpu += c.cpu;
        }
        run.collected = collectedOnServer(schema);
        return run;
    }

    // Starts n simulators with the same options. If any of them fails to start, the whole bench
    // exits with 1.
    std::vector<std::unique_ptr<Simulator>> simulators(int n, int members, int latency, double throttle = 0) {
        std::vector<std::unique_ptr<Simulator>> sims;
        for (int i = 0; i < n; ++i) {
            Options o;
            o.members = members;
            o.latencyMs = latency;
            o.faults.throttle = throttle;
            sims.push_back(std::make_unique<Simulator>(o));
            if (!sims.back()->start()) {
                std::fprintf(stderr, "team_bench: the simulator did not start\n");
                std::exit(1);
            }
        }
        return sims;
    }

    // CPU seconds in a width of six, or a dash of the same width when the reading is unknown
    // (negative).
    static std::string cpuText(double s) {
        char buf[32];
        if (s < 0) return "     -";
        std::snprintf(buf, sizeof buf, "%6.2f", s);
        return buf;
    }

    void scale(const Size& size, const std::vector<int>& workerCounts, bool sharedSim) {
        std::printf("\nscale: %d keywords x %d members queued, N workers --jobs 10 started together, latency %d ms, %s\n",
                    size.keywords, size.members, latencyMs,
                    sharedSim ? "one simulator for all" : "a simulator per worker");
        std::printf("%2s | %7s | %7s | %11s | %8s | %8s | %9s | %8s | %9s | %10s | %10s | %9s | %12s | %s\n", "N",
                    "floor s", "wall s",
                    "first end s", "speed-up", "goal", "collected", "exit!=0", "worker s", "simulator s", "server s",
                    "cores busy", "cores needed", "load avg");
        std::printf("   (floor: rounds of 10 keywords per worker x (search + 2 pages per member) x latency; cores\n"
                    "    needed: all CPU / floor, cores the floor's wall time would take)\n");
        double oneWall = 0;
        // Simulators are made once, for the largest N, and reused for every N in the list; there
        // is one per worker slot unless --shared-sim is given.
        const int maxWorkers = *std::max_element(workerCounts.begin(), workerCounts.end());
        auto sims = simulators(sharedSim ? 1 : maxWorkers, size.members, latencyMs);
        for (const int n : workerCounts) {
            const TeamRun r = team(sims, n, 10, size, "scale" + std::to_string(n) + "_");
            // A failed enqueue leaves no workers, and this N prints no row.
            if (r.workers.empty()) continue;
            // The speed-up column needs N = 1 in the list, and rows run before it print a dash.
            if (n == 1) oneWall = r.wall;
            const long failed = std::count_if(r.workers.begin(), r.workers.end(), [](auto& c) { return c.exitCode != 0; });
            // All CPU counts an unknown server reading as 0.
            const double all = r.workerCpu + r.simCpu + std::max(0.0, r.serverCpu);
            // Each worker takes 10 keywords at a time, so rounds = ceil(K / 10N). With 80 keywords
            // that is 8 rounds at N = 1, 4 at N = 2 and 1 at N = 8.
            const int rounds = (size.keywords + 10 * n - 1) / (10 * n);
            // Each round waits for one search and then two pages per member, one after another. At
            // 10 members and 100 ms a round takes 2.1 s, so the floor is 16.8 s at N = 1 and 2.1 s
            // at N = 8.
            const double floor = rounds * (1 + 2.0 * size.members) * latencyMs / 1000.0;
            char speedUp[16] = "       -";
            if (oneWall > 0) std::snprintf(speedUp, sizeof speedUp, "%8.2f", oneWall / r.wall);
            // firstEnd is the earliest end of any worker, which shows how soon the first worker
            // ran out of queued keywords.
            double firstEnd = r.wall;
            for (const Child& c : r.workers) firstEnd = std::min(firstEnd, c.seconds);
            // The last two numbers are cores busy (all CPU / wall) and cores needed (all CPU /
            // floor). Cores needed prints 0 when the floor is 0, as happens at zero latency.
            std::printf("%2d | %7.2f | %7.2f | %11.2f | %8s | %8.1f | %4ld/%-4d | %8ld | %9s | %11s | %10s | %10.2f | %12.2f | %s\n",
                        n, floor, r.wall, firstEnd,
                        speedUp, 0.9 * n, r.collected, size.keywords * size.members, failed,
                        cpuText(r.workerCpu).c_str(), cpuText(r.simCpu).c_str(), cpuText(r.serverCpu).c_str(),
                        all / r.wall, floor > 0 ? all / floor : 0.0, loadAverage().c_str());
            sayFailures(r.workers);
            std::fflush(stdout);
        }
    }

    void compareStores(const Size& size, int reps) {
        std::printf("\nstore: one worker --jobs 10 on %d keywords x %d members, latency %d ms, %d run%s each\n",
                    size.keywords, size.members, latencyMs, reps, reps == 1 ? "" : "s");
        std::printf("%-10s | %3s | %7s | %8s | %9s | %9s | %4s\n", "store", "run", "wall s", "worker s",
                    "server s", "collected", "exit");
        auto sims = simulators(1, size.members, latencyMs);
        // Index 0 holds SQLite and index 1 PostgreSQL; the bool `pg` is used directly as the
        // index.
        std::vector<double> wall[2], cpu[2], cpuWithServer[2];
        for (int rep = 0; rep < reps; ++rep) {
            for (int k = 0; k < 2; ++k) {
                // rep 0 runs SQLite and then PostgreSQL, rep 1 runs them the other way round, and
                // so on, so neither store always runs first.
                const bool pg = (k + rep) % 2 == 1;  // alternating which goes first
                Child w;
                long collected = -1;
                double server = -1;
                if (pg) {
                    TeamRun r = team(sims, 1, 10, size, "cmp" + std::to_string(rep) + "_");
                    // A failed enqueue skips this measurement, and the medians are then taken over
                    // fewer values.
                    if (r.workers.empty()) continue;
                    w = r.workers[0];
                    collected = r.collected;
                    server = r.serverCpu;
                } else {
                    // Each SQLite run gets a new file in the run's folder, so no state carries
                    // over from one run to the next.
                    const std::string db = dir + "/store" + std::to_string(++runs) + ".mdb";
                    if (!enqueue({"--db", db}, {}, "cmp" + std::to_string(rep) + "_", size.keywords)) continue;
                    // The SQLite worker gets only the simulator's host settings; no schema
                    // variable applies to a file store.
                    Command c{{cli, "--db", db, "--work", "--jobs", "10"}, hostsOf(*sims[0])};
                    w = runTogether({c}, dir, "file" + std::to_string(++runs))[0];
                    collected = collectedInFile(db);
                }
                wall[pg].push_back(w.seconds);
                cpu[pg].push_back(w.cpu);
                // For SQLite, `server` stays -1 and counts as 0, so its entry equals its worker
                // CPU.
                cpuWithServer[pg].push_back(w.cpu + std::max(0.0, server));
                std::printf("%-10s | %3d | %7.2f | %8.2f | %9s | %4ld/%-4d | %4d\n", pg ? "PostgreSQL" : "SQLite",
                            rep + 1, w.seconds, w.cpu, cpuText(server).c_str(), collected,
                            size.keywords * size.members, w.exitCode);
                if (w.exitCode != 0) sayFailures({w});
                std::fflush(stdout);
            }
        }
        // The ratios need at least one completed run of each store.
        if (wall[0].empty() || wall[1].empty()) return;
        // The third ratio divides PostgreSQL worker plus server CPU by SQLite worker CPU alone,
        // since the SQLite side has no server process.
        std::printf("PostgreSQL / SQLite (medians): wall %.3f (goal <= 1.1), worker CPU %.3f (goal <= 1.3), "
                    "worker + server CPU %.3f; load avg %s\n",
                    median(wall[1]) / median(wall[0]), median(cpu[1]) / median(cpu[0]),
                    median(cpuWithServer[1]) / median(cpu[0]), loadAverage().c_str());
    }

    // N processes on one keyword; each prints a TSV line per member it
    // collected.
    void joined(int members, const std::vector<int>& workerCounts) {
        std::printf("\njoin: one keyword of %d members, N `collector-cli --store LOC KW` started together, "
                    "latency %d ms, one simulator\n",
                    members, latencyMs);
        std::printf("%2s | %7s | %7s | %8s | %6s | %9s | %8s | %9s | %10s | %10s | %s\n", "N", "floor s", "wall s",
                    "speed-up", "goal", "collected", "exit!=0", "worker s", "server s", "cores busy",
                    "members per process (ended at s)");
        auto sims = simulators(1, members, latencyMs);
        // All N processes get the same keyword. A fresh schema for each N keeps one row's queue
        // and claims apart from the next row's.
        const std::string keyword = "joinkw";
        double oneWall = 0;
        for (const int n : workerCounts) {
            const std::string schema = freshSchema();
            const std::vector<std::string> schemaEnv = {"COLLECTOR_STORE_SCHEMA=" + schema};
            std::vector<Command> commands;
            for (int w = 0; w < n; ++w) {
                // There is no --work here: the keyword is passed as an argument, and the shared
                // location and schema are what let the processes meet.
                Command c{{cli, "--store", location, keyword}, schemaEnv};
                const auto hosts = hostsOf(*sims[0]);
                c.env.insert(c.env.end(), hosts.begin(), hosts.end());
                commands.push_back(std::move(c));
            }
            // As in team, this process's CPU difference is the simulator's, and the server
            // readings bracket the spawn.
            const double self0 = collector::bench::cpuSeconds(), server0 = serverCpu();
            const auto workers = runTogether(commands, dir, "join" + std::to_string(++runs));
            const double server1 = serverCpu();
            const double simCpu = collector::bench::cpuSeconds() - self0;
            const double serverSeconds = server0 >= 0 && server1 >= 0 ? server1 - server0 : -1;
            double wall = 0, cpu = 0;
            std::string split;
            for (const Child& c : workers) {
                wall = std::max(wall, c.seconds);
                cpu += c.cpu;
                char part[48];
                // Each process's share is the line count of its standard output followed by its
                // end time, for example "150 (31.2), 148 (30.9)".
                std::snprintf(part, sizeof part, "%s%ld (%.1f)", split.empty() ? "" : ", ", countLines(c.out),
                              c.seconds);
                split += part;
            }
            if (n == 1) oneWall = wall;
            const long failed = std::count_if(workers.begin(), workers.end(), [](auto& c) { return c.exitCode != 0; });
            // One search, then two pages per member split N ways. With 600 members at 100 ms that
            // is 120.1 s for N = 1 and 30.1 s for N = 4.
            const double floor = (1 + 2.0 * members / n) * latencyMs / 1000.0;
            char speedUp[16] = "       -";
            if (oneWall > 0) std::snprintf(speedUp, sizeof speedUp, "%8.2f", oneWall / wall);
            std::printf("%2d | %7.2f | %7.2f | %8s | %6.1f | %4ld/%-4d | %8ld | %9s | %10s | %10.2f | %s\n", n, floor,
                        wall, speedUp, 0.9 * n, collectedOnServer(schema), members, failed, cpuText(cpu).c_str(),
                        cpuText(serverSeconds).c_str(), (cpu + simCpu + std::max(0.0, serverSeconds)) / wall,
                        split.c_str());
            sayFailures(workers);
            std::fflush(stdout);
        }
    }

    void throttled(const Size& size, int workers, int jobs, const std::vector<int>& latencies) {
        std::printf("\nthrottle: 100 requests/s per host, %d workers --jobs %d on %d keywords x %d members\n", workers,
                    jobs, size.keywords, size.members);
        std::printf("%7s | %9s | %8s | %7s | %8s | %9s | %8s | %8s | %12s | %s\n", "latency", "collected", "complete",
                    "wall s", "ideal s", "wall/ideal", "floor s", "requests", "429 (share)", "members per worker");
        for (const int latency : latencies) {
            // A new simulator with throttle 100 for each latency, so the request and 429 counts
            // start from zero on each row.
            auto sims = simulators(1, size.members, latency, 100);
            const TeamRun r = team(sims, workers, jobs, size, "thr" + std::to_string(latency) + "_");
            if (r.workers.empty()) continue;
            const Simulator& sim = *sims[0];
            const std::string host = "127.0.0.1:" + std::to_string(sim.port());
            const double requests = static_cast<double>(sim.hostRequestCount(host));
            const double throttled = static_cast<double>(sim.hostReplyCount(host, Reply::Throttled));
            // Only answered requests count toward the ideal, at 100 a second. For example, 5000
            // requests of which 800 were throttled give 42 s.
            const double ideal = (requests - throttled) / 100.0;
            // One keyword's members go one after another: a search, then a
            // card and a contact page per member.
            const double floor = latency / 1000.0 * (1 + 2.0 * size.members);
            // A row is complete only when every member of every keyword was collected and every
            // worker exited with 0.
            const bool complete = r.collected == static_cast<long>(size.keywords) * size.members &&
                                  std::all_of(r.workers.begin(), r.workers.end(), [](auto& c) { return c.exitCode == 0; });
            std::string split;
            // Members per worker are the slash-separated line counts of their outputs, for example
            // "180/200/220".
            for (const Child& c : r.workers) split += (split.empty() ? "" : "/") + std::to_string(countLines(c.out));
            char share[40];
            // The share is guarded so that zero requests prints 0 % rather than dividing by zero.
            std::snprintf(share, sizeof share, "%.0f (%.1f %%)", throttled, requests > 0 ? 100.0 * throttled / requests : 0.0);
            std::printf("%4d ms | %4ld/%-4d | %8s | %7.2f | %8.2f | %10.2f | %8.2f | %8.0f | %12s | %s\n", latency,
                        r.collected, size.keywords * size.members, complete ? "yes" : "no", r.wall, ideal,
                        r.wall / ideal, floor, requests, share, split.c_str());
            sayFailures(r.workers);
            std::fflush(stdout);
        }
    }
};

// Exit status 2 marks a usage error, apart from the status 1 of runtime failures.
int usage() {
    std::fprintf(stderr,
                 "usage: team_bench [--only scale,store,throttle,join] [--latency MS] [--scale KxM] [--workers 1,2,4,8]\n"
                 "                  [--shared-sim] [--store-size KxM] [--reps R] [--throttle-size KxM]\n"
                 "                  [--throttle-workers W] [--throttle-jobs J] [--throttle-latency MS,...]\n"
                 "                  [--join-members M] [--join-workers 1,4] [--cli PATH] [--keep]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Bench b;
    Size scaleSize{80, 10}, storeSize{20, 10}, throttleSize{10, 60};
    std::vector<int> workerCounts = {1, 2, 4, 8};
    std::vector<int> throttleLatencies;
    std::vector<int> joinWorkers = {1, 4};
    int joinMembers = 600;
    int reps = 3, throttleWorkers = 4, throttleJobs = 3;
    bool sharedSim = false, keep = false;
    std::set<std::string> only;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Every option other than the two flags needs a value. A value-taking option given last,
        // with nothing after it, ends with usage.
        const bool hasValue = i + 1 < argc;
        if (arg == "--shared-sim") {
            sharedSim = true;
        } else if (arg == "--keep") {
            keep = true;
        } else if (!hasValue) {
            return usage();
        } else if (arg == "--only") {
            std::stringstream names(argv[++i]);
            for (std::string n; std::getline(names, n, ',');) only.insert(n);
        } else if (arg == "--latency") {
            b.latencyMs = std::atoi(argv[++i]);
        } else if (arg == "--scale") {
            if (!parseSize(argv[++i], scaleSize)) return usage();
        } else if (arg == "--workers") {
            workerCounts = parseList(argv[++i]);
        } else if (arg == "--store-size") {
            if (!parseSize(argv[++i], storeSize)) return usage();
        } else if (arg == "--reps") {
            // Counts are kept at least 1, and --throttle-jobs is clamped to 1..10; the value of
            // --latency is taken as given.
            reps = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--throttle-size") {
            if (!parseSize(argv[++i], throttleSize)) return usage();
        } else if (arg == "--throttle-workers") {
            throttleWorkers = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--throttle-jobs") {
            throttleJobs = std::clamp(std::atoi(argv[++i]), 1, 10);
        } else if (arg == "--throttle-latency") {
            throttleLatencies = parseList(argv[++i]);
        } else if (arg == "--join-members") {
            joinMembers = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--join-workers") {
            joinWorkers = parseList(argv[++i]);
        } else if (arg == "--cli") {
            b.cli = argv[++i];
        } else {
            return usage();
        }
    }
    // Both worker lists must be non-empty with every count at least 1. N = 0 would make the scale
    // rounds divide by 10N = 0 and the join floor divide by N.
    if (workerCounts.empty() || *std::min_element(workerCounts.begin(), workerCounts.end()) < 1) return usage();
    if (joinWorkers.empty() || *std::min_element(joinWorkers.begin(), joinWorkers.end()) < 1) return usage();
    // Without --throttle-latency, the throttle section runs at the --latency value and then at 0.
    if (throttleLatencies.empty()) throttleLatencies = {b.latencyMs, 0};
    // Without --only, every section runs. Otherwise only the named ones run, always in the order
    // below, whatever order they were given in.
    auto wanted = [&only](const char* name) { return only.empty() || only.count(name) > 0; };

    char dirTemplate[] = "/tmp/team-bench-XXXXXX";
    // mkdtemp fills in the X's in place and returns that same buffer, so b.dir takes the new
    // folder's path.
    b.dir = mkdtemp(dirTemplate);
    std::unique_ptr<collector::testing::PgTestCluster> cluster;
    const char* store = std::getenv("COLLECTOR_STORE");
    // A set, non-empty COLLECTOR_STORE takes precedence. postmaster then stays 0, so every server
    // CPU reading is -1.
    if (store && *store) {
        b.location = store;
        std::printf("server: %s (its CPU is not seen)\n", collector::pg::redactedLocation(store).c_str());
    } else {
        // A local-socket server (no TCP) with durable commits, matching the fsync that the printed
        // line reports.
        cluster = std::make_unique<collector::testing::PgTestCluster>(
            collector::testing::PgTestCluster::Options{.tcp = false, .durable = true});
        if (!cluster->ok()) {
            std::fprintf(stderr, "team_bench: %s\n", cluster->error().c_str());
            return 1;
        }
        b.location = cluster->location();
        // Only the first line of postmaster.pid, the postmaster's pid, is read. If the read fails,
        // postmaster stays 0 and server CPU shows as unknown.
        std::ifstream pidFile(cluster->socketDir() + "/data/postmaster.pid");
        pidFile >> b.postmaster;
        std::printf("server: throwaway PostgreSQL (fsync on), started in %.2f s\n", cluster->startSeconds());
    }
    std::printf("%ld cores online, load average %s; CPU in seconds; cores busy = all CPU / wall\n",
                sysconf(_SC_NPROCESSORS_ONLN), loadAverage().c_str());
    std::fflush(stdout);

    if (wanted("scale")) b.scale(scaleSize, workerCounts, sharedSim);
    if (wanted("store")) b.compareStores(storeSize, reps);
    if (wanted("throttle")) b.throttled(throttleSize, throttleWorkers, throttleJobs, throttleLatencies);
    if (wanted("join")) b.joined(joinMembers, joinWorkers);

    std::printf("\nload average at the end %s\n", loadAverage().c_str());
    // The schemas are dropped before the folder is handled, and this also happens with --keep.
    b.dropSchemas();
    if (keep) {
        std::printf("the workers' output is kept in %s\n", b.dir.c_str());
        return 0;
    }
    // The folder is removed with rm -rf through the shell; if that fails, the exit status is 1.
    const std::string cleanup = "rm -rf '" + b.dir + "'";
    return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
