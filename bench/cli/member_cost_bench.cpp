// What one collected member costs: collector-cli on K keywords of M members
// (2 x 200) at a latency like a slow marketplace's (5 ms), on the file and on
// a team's PostgreSQL server, R runs of each, alternating.
//
//   member_cost_bench [--keywords K] [--members M] [--latency MS] [--reps R]
//                     [--only file,team] [--cli PATH] [--vs PATH] [--keep]
//
// For each run: wall time, the collector-cli process's user and system CPU
// per member, and on the team store the server's CPU per member (the
// postmaster's process tree: its backends and background processes, from
// /proc before and after); then the medians, the wall ratio team / file, and
// the load average. The server's figures come in clock ticks (10 ms): use
// enough members for them to mean something. --vs runs a second collector-cli
// (an older build) beside the first, run by run, same simulator and server,
// and prints both.
//
// The server is a throwaway one of this run (fsync on); each team run gets a
// fresh schema, made before the run (by --list) and not counted. Children get no COLLECTOR_* setting of this environment.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

extern char** environ;

namespace {

using collector::bench::awaitNoClients;
using collector::bench::countLines;
using collector::bench::lastLine;
using collector::bench::loadAverage;
using collector::bench::median;
using Clock = std::chrono::steady_clock;

struct Run {
    double wall = 0, user = 0, sys = 0, server = -1;
    long printed = 0, stored = -1;
    int exitCode = -1;
};

struct Bench {
    std::string dir;
    std::string location;  // the server
    pid_t postmaster = 0;
    int keywords = 2, members = 200, latencyMs = 5;
    int runs = 0;
    std::vector<std::string> schemas;
    collector::Settings hosts;
    bool said = false;

    std::vector<std::string> keywordArgs() const {
        std::vector<std::string> out;
        for (int k = 0; k < keywords; ++k) out.push_back("cost" + std::to_string(runs) + "k" + std::to_string(k));
        return out;
    }

    // One collector-cli run; its output to files in `dir`.
    Run spawn(std::vector<std::string> args, const std::vector<std::string>& extraEnv) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "COLLECTOR_", 10) != 0) env.push_back(*e);
        env.push_back("COLLECTOR_SEARCH_HOST=" + hosts.searchHost);
        env.push_back("COLLECTOR_CARD_HOST=" + hosts.cardHost);
        env.push_back("COLLECTOR_MEMBER_DOMAIN=" + hosts.memberDomain);
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        const std::string out = dir + "/run" + std::to_string(runs) + ".out";
        const std::string err = dir + "/run" + std::to_string(runs) + ".err";
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        Run r;
        const auto t0 = Clock::now();
        pid_t pid = 0;
        if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) == 0) {
            int status = 0;
            rusage ru{};
            wait4(pid, &status, 0, &ru);
            r.wall = std::chrono::duration<double>(Clock::now() - t0).count();
            r.user = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6;
            r.sys = ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
            r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        posix_spawn_file_actions_destroy(&fa);
        r.printed = countLines(out);
        if (r.exitCode != 0)
            std::printf("  run %d ended %d: %s\n", runs, r.exitCode, lastLine(err).c_str());
        return r;
    }

    Run file(const std::string& cli) {
        ++runs;
        const std::string db = dir + "/run" + std::to_string(runs) + ".mdb";
        std::vector<std::string> args = {cli, "--db", db, "--jobs", "10"};
        const auto kws = keywordArgs();
        args.insert(args.end(), kws.begin(), kws.end());
        Run r = spawn(args, {});
        const std::string cmd = "sqlite3 '" + db + "' 'SELECT count(*) FROM MSysMembers WHERE state=1'";
        std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
        if (!p || std::fscanf(p.get(), "%ld", &r.stored) != 1) r.stored = -1;
        return r;
    }

    Run team(const std::string& cli) {
        ++runs;
        schemas.push_back("cost_bench_" + std::to_string(getpid()) + "_" + std::to_string(runs));
        const std::string schema = schemas.back();
        std::vector<std::string> args = {cli, "--store", location, "--jobs", "10"};
        const auto kws = keywordArgs();
        args.insert(args.end(), kws.begin(), kws.end());
        // The schema is made first, outside the measure: a team makes it once.
        spawn({cli, "--store", location, "--list"}, {"COLLECTOR_STORE_SCHEMA=" + schema});
        awaitNoClients(postmaster);
        const double s0 = collector::bench::processTreeCpuSeconds(postmaster);
        Run r = spawn(args, {"COLLECTOR_STORE_SCHEMA=" + schema});
        awaitNoClients(postmaster);
        const double s1 = collector::bench::processTreeCpuSeconds(postmaster);
        // A run that cost the server nothing was not seen (it happens now and
        // then, reason not known): no figure rather than a zero.
        if (s0 >= 0 && s1 > s0) r.server = s1 - s0;
        try {
            collector::pg::PgConnection c(location);
            r.stored = c.exec("SELECT count(*) FROM " + collector::pg::quotedIdentifier(schema) +
                              ".member WHERE state = 1")
                           .int64(0, 0);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "member_cost_bench: %s\n", e.what());
        }
        return r;
    }

    void dropSchemas() {
        if (schemas.empty() || location.empty()) return;
        try {
            collector::pg::PgConnection c(location);
            for (const auto& s : schemas)
                c.exec("DROP SCHEMA IF EXISTS " + collector::pg::quotedIdentifier(s) + " CASCADE");
        } catch (const std::exception& e) {
            std::fprintf(stderr, "member_cost_bench: dropping the schemas: %s\n", e.what());
        }
    }
};

std::string ms(double seconds, double n) {
    char buf[32];
    if (seconds < 0) return "     -";
    std::snprintf(buf, sizeof buf, "%6.3f", seconds * 1000.0 / n);
    return buf;
}

int usage() {
    std::fprintf(stderr,
                 "usage: member_cost_bench [--keywords K] [--members M] [--latency MS] [--reps R]\n"
                 "                         [--only file,team] [--cli PATH] [--vs PATH] [--keep]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Bench b;
    int reps = 3;
    bool keep = false;
    std::set<std::string> only;
    std::vector<std::string> clis = {COLLECTOR_CLI_PATH};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--keep") {
            keep = true;
            continue;
        }
        if (i + 1 >= argc) return usage();
        const std::string value = argv[++i];
        if (arg == "--keywords") b.keywords = std::max(1, std::atoi(value.c_str()));
        else if (arg == "--members") b.members = std::max(1, std::atoi(value.c_str()));
        else if (arg == "--latency") b.latencyMs = std::max(0, std::atoi(value.c_str()));
        else if (arg == "--reps") reps = std::max(1, std::atoi(value.c_str()));
        else if (arg == "--cli") clis[0] = value;
        else if (arg == "--vs") clis.push_back(value);
        else if (arg == "--only") {
            std::stringstream names(value);
            for (std::string n; std::getline(names, n, ',');) only.insert(n);
        } else return usage();
    }
    auto wanted = [&only](const char* name) { return only.empty() || only.count(name) > 0; };

    char dirTemplate[] = "/tmp/member-cost-XXXXXX";
    b.dir = mkdtemp(dirTemplate);
    collector::marketsim::Options o;
    o.members = b.members;
    o.latencyMs = b.latencyMs;
    collector::marketsim::Simulator sim(o);
    if (!sim.start()) {
        std::fprintf(stderr, "member_cost_bench: the simulator did not start\n");
        return 1;
    }
    b.hosts = sim.settings();
    std::unique_ptr<collector::testing::PgTestCluster> cluster;
    if (wanted("team")) {
        cluster = std::make_unique<collector::testing::PgTestCluster>(
            collector::testing::PgTestCluster::Options{.tcp = false, .durable = true});
        if (!cluster->ok()) {
            std::fprintf(stderr, "member_cost_bench: %s\n", cluster->error().c_str());
            return 1;
        }
        b.location = cluster->location();
        std::ifstream pidFile(cluster->socketDir() + "/data/postmaster.pid");
        pidFile >> b.postmaster;
    }
    const double n = static_cast<double>(b.keywords) * b.members;
    std::printf("%d keywords x %d members, latency %d ms, %d run%s of each; %ld cores online, load average %s\n",
                b.keywords, b.members, b.latencyMs, reps, reps == 1 ? "" : "s", sysconf(_SC_NPROCESSORS_ONLN),
                loadAverage().c_str());
    std::printf("CPU in ms per member; server: the PostgreSQL server's process tree (fsync on)\n");
    std::printf("%-4s | %-5s | %3s | %7s | %7s | %7s | %7s | %8s | %7s | %6s | %s\n", "cli", "store", "run", "wall s",
                "user", "sys", "cli cpu", "server", "printed", "stored", "load avg");
    std::fflush(stdout);

    // [cli][store] -> runs
    std::vector<std::vector<std::vector<Run>>> all(clis.size(), std::vector<std::vector<Run>>(2));
    for (int rep = 0; rep < reps; ++rep) {
        for (int k = 0; k < 2; ++k) {
            const int store = (k + rep) % 2;  // 0 file, 1 team; alternating which goes first
            if (!wanted(store ? "team" : "file")) continue;
            for (std::size_t c = 0; c < clis.size(); ++c) {
                const std::size_t ci = (c + rep) % clis.size();  // and which build
                const Run r = store ? b.team(clis[ci]) : b.file(clis[ci]);
                all[ci][store].push_back(r);
                std::printf("%-4s | %-5s | %3d | %7.2f | %7s | %7s | %7s | %8s | %7ld | %6ld | %s\n",
                            ci == 0 ? "A" : "B", store ? "team" : "file", rep + 1, r.wall, ms(r.user, n).c_str(),
                            ms(r.sys, n).c_str(), ms(r.user + r.sys, n).c_str(), ms(r.server, n).c_str(),
                            r.printed, r.stored, loadAverage().c_str());
                std::fflush(stdout);
            }
        }
    }
    std::printf("\nmedians (ms per member):\n");
    for (std::size_t c = 0; c < clis.size(); ++c) {
        std::printf("%s = %s\n", c == 0 ? "A" : "B", clis[c].c_str());
        double wall[2] = {0, 0};
        for (int store = 0; store < 2; ++store) {
            const auto& runs = all[c][store];
            if (runs.empty()) continue;
            std::vector<double> w, u, s, cpu, srv;
            for (const Run& r : runs) {
                w.push_back(r.wall);
                u.push_back(r.user);
                s.push_back(r.sys);
                cpu.push_back(r.user + r.sys);
                if (r.server >= 0) srv.push_back(r.server);
            }
            wall[store] = median(w);
            std::printf("  %-4s: wall %.2f s, user %s, sys %s, cli cpu %s (goal %s), server %s%s\n",
                        store ? "team" : "file", wall[store], ms(median(u), n).c_str(), ms(median(s), n).c_str(),
                        ms(median(cpu), n).c_str(), store ? "<= 0.8" : "<= 0.6",
                        srv.empty() ? "     -" : ms(median(srv), n).c_str(), store ? " (goal <= 0.4)" : "");
        }
        if (wall[0] > 0 && wall[1] > 0)
            std::printf("  wall team / file %.3f (goal <= 1.1)\n", wall[1] / wall[0]);
    }
    std::printf("load average at the end %s\n", loadAverage().c_str());
    b.dropSchemas();
    if (keep) {
        std::printf("the runs' output is kept in %s\n", b.dir.c_str());
        return 0;
    }
    const std::string cleanup = "rm -rf '" + b.dir + "'";
    return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
