// The price of TLS on a team's store: a throwaway server with TLS (its own
// CA, made with openssl) and password logins on 127.0.0.1.
//
//   team_tls_bench [--connections N] [--latency MS] [--size KxM] [--reps R]
//
// connect   N (200) connection set-ups, each to a logged-in session that
//           answered one query, over plain TCP and over TLS (verify-full):
//           median and 90th percentile in ms.
// worker    One collector-cli --jobs 10 on KxM (10x20) against the simulator
//           at MS (100) ms latency, its store over plain TCP or over TLS
//           (verify-full), R (3) runs of each alternating: median wall time,
//           TLS / plain (goal <= 1.05), and CPU per member of the worker and
//           of the server.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "marketsim/marketsim.h"
#include "pg_test_cluster.h"

// Compares a store reached over plain TCP with one reached over TLS on the same throwaway cluster.
// First it times interleaved libpq connect, query and close cycles. Then it runs one collector-cli
// child per transport against a simulator and records the child's wall time and CPU. serverCpu
// adds up the postmaster's own CPU and the CPU of its reaped and running children from /proc, and
// is read before and after each child run, so the difference is the server's share of that run.
// Results are printed as medians, with percentile choosing a nearest-rank element.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using collector::testing::PgTestCluster;

// Nearest rank on a sorted copy, at index round(p (n - 1)). Of 200 values, p = 0.5 picks index 100
// and p = 0.9 picks index 179. An empty vector gives 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

using collector::bench::procText;

// CPU seconds of the server: the postmaster, its reaped children and its
// running ones (from /proc).
double serverCpu(pid_t root) {
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    // Fields of /proc/PID/stat after the command name, split at the last ')' because the name
    // itself may contain spaces or parentheses. An unreadable file gives no fields.
    auto fields = [](pid_t pid) {
        const std::string stat = procText("/proc/" + std::to_string(pid) + "/stat");
        std::vector<std::string> out;
        const auto close = stat.rfind(')');
        if (close == std::string::npos) return out;
        std::stringstream rest(stat.substr(close + 2));
        for (std::string f; rest >> f;) out.push_back(f);
        return out;  // out[0] is field 3 (state), out[1] the parent
    };
    // Until every client backend has ended (and is counted in cutime).
    for (int i = 0; i < 500; ++i) {
        bool client = false;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
            const std::string name = e.path().filename().string();
            if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
            const auto f = fields(std::atoi(name.c_str()));
            if (f.size() > 1 && std::atoi(f[1].c_str()) == root &&
                (procText("/proc/" + name + "/cmdline").find("127.0.0.1") != std::string::npos ||
                 f[0] == "Z"))
                client = true;
        }
        if (!client) break;
        usleep(10'000);
    }
    const auto own = fields(root);
    // Fields 14 to 17 (utime, stime, cutime and cstime) are own[11] to own[14]. Fewer than 15
    // fields means there is no reading, and the result is -1.
    if (own.size() < 15) return -1;
    double ticks = 0;
    for (int i = 11; i <= 14; ++i) ticks += std::atof(own[i].c_str());
    std::error_code ec;
    // Children that are still running add their own utime and stime, found in f[11] and f[12].
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        const auto f = fields(std::atoi(name.c_str()));
        if (f.size() >= 13 && std::atoi(f[1].c_str()) == root)
            ticks += std::atof(f[11].c_str()) + std::atof(f[12].c_str());
    }
    // Converts ticks to seconds with _SC_CLK_TCK: 250 ticks at 100 ticks a second give 2.5 s.
    return ticks / tick;
}

// One child's wall time, its user plus system CPU from wait4, and its exit code, which stays -1 if
// the child never started.
struct Run {
    double wall = 0, cpu = 0;
    int exitCode = -1;
};

// Spawns one command and waits for it alone. Its environment is this one minus COLLECTOR_
// variables, plus `add`. Input comes from /dev/null, output goes to `out` and errors go to
// out.err. The wall time starts just before the spawn.
Run runCli(const std::vector<std::string>& args, const std::vector<std::string>& add,
           const std::string& out) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "COLLECTOR_", 10) != 0) env.push_back(*e);
    env.insert(env.end(), add.begin(), add.end());
    std::vector<std::string> a = args;
    std::vector<char*> argv, envp;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (out + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    Run r;
    pid_t pid = 0;
    const auto t0 = Clock::now();
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) return r;
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    r.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    r.cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
    // A child ended by a signal gets 128 plus the signal number.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    int connections = 200, latency = 100, keywords = 10, members = 20, reps = 3;
    // Options are read in pairs. A trailing option without a value is ignored, and any unknown
    // option ends with usage.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--connections") connections = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--latency") latency = std::max(0, std::atoi(argv[i + 1]));
        else if (a == "--reps") reps = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--size") std::sscanf(argv[i + 1], "%dx%d", &keywords, &members);
        else {
            std::fprintf(stderr, "usage: team_tls_bench [--connections N] [--latency MS] [--size KxM] [--reps R]\n");
            return 2;
        }
    }
    // Durable and with TLS; the TCP port and the CA file used below come from this cluster.
    PgTestCluster server(PgTestCluster::Options{.durable = true, .tls = true});
    if (!server.ok()) {
        std::fprintf(stderr, "team_tls_bench: %s\n", server.error().c_str());
        return 1;
    }
    std::string out;
    // A role with a password, so that both connection strings log in by password over TCP. The
    // psql output is not checked.
    server.psql("CREATE ROLE bench LOGIN SUPERUSER PASSWORD 'bench-pw'", out);
    const std::string plain = server.tcpLocation("bench", "bench-pw", "sslmode=disable");
    // verify-full checks the server certificate against caFile and against the host name, so this
    // string names localhost while the plain one is built by tcpLocation.
    const std::string tls = "host=localhost port=" + std::to_string(server.tcpPort()) +
                            " user=bench password=bench-pw dbname=postgres sslmode=verify-full sslrootcert=" +
                            server.caFile();
    std::printf("team_tls_bench: server started in %.2f s; load %s\n", server.startSeconds(),
                collector::bench::loadAverage().c_str());

    // Connection set-up.
    std::printf("\nconnect: %d set-ups each (log in, one query, close), interleaved\n", connections);
    std::vector<double> times[2];
    const char* names[2] = {"plain TCP", "TLS verify-full"};
    // Alternates plain and TLS, 2 × connections set-ups in all, so a change in load affects both
    // alike. Each time covers the connect, one SELECT 1 and the close.
    for (int i = 0; i < 2 * connections; ++i) {
        const int which = i % 2;
        const auto t0 = Clock::now();
        PGconn* c = PQconnectdb(which == 0 ? plain.c_str() : tls.c_str());
        PGresult* r = PQexec(c, "SELECT 1");
        const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
        PQclear(r);
        // Any failed set-up prints libpq's message and ends the bench with 1.
        if (!ok) {
            std::fprintf(stderr, "team_tls_bench: %s", PQerrorMessage(c));
            PQfinish(c);
            return 1;
        }
        PQfinish(c);
        times[which].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    for (int w = 0; w < 2; ++w)
        std::printf("  %-16s median %6.2f ms   p90 %6.2f ms\n", names[w], percentile(times[w], 0.5),
                    percentile(times[w], 0.9));
    std::printf("  TLS adds %.2f ms a connection (median)\n", percentile(times[1], 0.5) - percentile(times[0], 0.5));

    // One worker at the marketplace's latency.
    collector::marketsim::Options o;
    o.members = members;
    o.latencyMs = latency;
    collector::marketsim::Simulator sim(o);
    if (!sim.start()) {
        std::fprintf(stderr, "team_tls_bench: the simulator did not start\n");
        return 1;
    }
    const auto settings = sim.settings();
    const std::string dir = server.socketDir();
    // The postmaster pid is the number at the start of postmaster.pid; atoi stops at the newline
    // that follows it.
    const pid_t postmaster = std::atoi(procText(dir + "/data/postmaster.pid").c_str());
    std::printf("\nworker: one collector-cli --jobs 10 on %d keywords x %d members, latency %d ms, %d runs each\n",
                keywords, members, latency, reps);
    std::vector<double> wall[2], cpuPerMember[2], serverPerMember[2];
    // A new schema name for every run, so each worker starts on its own empty schema.
    int schema = 0;
    for (int rep = 0; rep < reps; ++rep) {
        for (int w = 0; w < 2; ++w) {
            // Keywords are passed as kw0, kw1, and so on. w 0 uses plain TCP and w 1 uses TLS,
            // alternating within each rep.
            std::vector<std::string> args = {COLLECTOR_CLI_PATH, "--jobs", "10", "--store", w == 0 ? plain : tls};
            for (int k = 0; k < keywords; ++k) args.push_back("kw" + std::to_string(k));
            // Server CPU is read on both sides of the run, and each reading first waits for the
            // worker's sessions to end.
            const double s0 = serverCpu(postmaster);
            const Run r = runCli(args,
                                 {"COLLECTOR_SEARCH_HOST=" + settings.searchHost,
                                  "COLLECTOR_CARD_HOST=" + settings.cardHost,
                                  "COLLECTOR_MEMBER_DOMAIN=" + settings.memberDomain,
                                  "COLLECTOR_STORE_SCHEMA=tls_bench_" + std::to_string(++schema)},
                                 dir + "/worker.out");
            const double s1 = serverCpu(postmaster);
            if (r.exitCode != 0) {
                std::fprintf(stderr, "team_tls_bench: the worker ended with %d: %s\n", r.exitCode,
                             procText(dir + "/worker.out.err").c_str());
                return 1;
            }
            // Per-member figures are in ms: 0.5 s of CPU over 10 × 20 = 200 members is 2.5 ms.
            const double n = static_cast<double>(keywords) * members;
            wall[w].push_back(r.wall);
            cpuPerMember[w].push_back(r.cpu / n * 1000);
            serverPerMember[w].push_back((s1 - s0) / n * 1000);
        }
    }
    // Each line prints the medians of wall time, worker CPU and server CPU for one transport.
    for (int w = 0; w < 2; ++w)
        std::printf("  %-16s wall %6.2f s   CPU per member: worker %.3f ms, server %.3f ms\n", names[w],
                    percentile(wall[w], 0.5), percentile(cpuPerMember[w], 0.5),
                    percentile(serverPerMember[w], 0.5));
    std::printf("  TLS / plain wall time: %.3f (goal <= 1.05)\n",
                percentile(wall[1], 0.5) / percentile(wall[0], 0.5));
    return 0;
}
