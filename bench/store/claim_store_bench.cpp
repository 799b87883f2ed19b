// The server's side of a worker, through the Store interface alone: claim a
// batch of members, then store each member's row with its state, as
// collector-cli does when nothing waits on the network. The same on the
// SQLite file for comparison.
//
//   claim_store_bench [members] [--batch B]      default 2000 members, batch 8
//
// For each store: one worker storing each member in its own apply() (the
// CLI's pattern when answers come one at a time), one worker storing each
// claimed batch in one apply() (when rows pile up behind a slow disk), and
// four workers, each with a store of its own, on one keyword. Figures: ms per
// member (claim + store, per worker), members per second, CPU seconds of this
// process and, for the throwaway server, of the server.
//
// The server is a throwaway one (fsync on), or COLLECTOR_STORE when set (in a
// schema of its own, dropped at the end; its CPU is not seen then).

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "pg_test_cluster.h"
#include "store/postgres/pg_connection.h"
#include "store/postgres/pg_location.h"
#include "store/postgres/pg_schema.h"
#include "store/postgres/postgres_store.h"
#include "store/sqlite/sqlite_store.h"

using namespace collector;
using Clock = std::chrono::steady_clock;

namespace {

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Backend {
    std::string name;
    // A store of worker `n` (its own connection, its own identity).
    std::function<std::unique_ptr<Store>(int n)> open;
    pid_t server = 0;  // the server's postmaster, when seen
};

ProcessIdentity worker(int n) { return {"bench-worker-" + std::to_string(n), getpid(), n}; }

struct Figures {
    long stored = 0;
    double seconds = 0, cpu = 0, serverCpu = -1;
};

// One worker's loop: claim `batch`, store each (or the whole batch at once).
long work(Store& store, const std::string& keyword, std::size_t batch, bool oneApplyPerBatch) {
    long stored = 0;
    for (;;) {
        const auto claimed = store.claimMembers(keyword, batch);
        if (claimed.empty()) return stored;
        std::vector<StateWrite> writes;
        for (const ClaimedMember& m : claimed) {
            ContactRecord r = bench::sampleRecord(static_cast<long>(m.position));
            r[kLoginId] = m.member;
            writes.push_back(StateWrite::member(keyword, m.position, r, MemberState::Collected, 1, {}));
        }
        if (oneApplyPerBatch) {
            for (const bool ok : store.apply(writes)) stored += ok;
        } else {
            for (const StateWrite& w : writes) stored += store.apply({w}).at(0);
        }
    }
}

Figures run(const Backend& b, const std::string& keyword, int members, std::size_t batch,
            bool oneApplyPerBatch, int workers) {
    Figures f;
    {
        auto holder = b.open(0);
        if (holder->claimTask(keyword, ClaimMode::NewSearch).outcome != TaskClaim::Claimed) {
            std::fprintf(stderr, "claim_store_bench: %s: could not take %s\n", b.name.c_str(), keyword.c_str());
            return f;
        }
        std::vector<std::string> queue;
        for (int i = 1; i <= members; ++i) queue.push_back("member" + std::to_string(i));
        if (!holder->apply({StateWrite::queueOf(keyword, queue)}).at(0)) {
            std::fprintf(stderr, "claim_store_bench: %s: the queue was not stored\n", b.name.c_str());
            return f;
        }
        // The holder lets go: the workers' claims decide who writes what.
        holder->release(keyword);
    }
    std::vector<std::unique_ptr<Store>> stores;
    for (int w = 1; w <= workers; ++w) stores.push_back(b.open(w));
    std::vector<long> stored(static_cast<std::size_t>(workers), 0);
    const double cpu0 = bench::cpuSeconds(), server0 = bench::processTreeCpuSeconds(b.server);
    const auto start = Clock::now();
    {
        std::vector<std::jthread> threads;
        for (int w = 0; w < workers; ++w)
            threads.emplace_back([&, w] {
                stored[static_cast<std::size_t>(w)] =
                    work(*stores[static_cast<std::size_t>(w)], keyword, batch, oneApplyPerBatch);
            });
    }
    f.seconds = secondsSince(start);
    f.cpu = bench::cpuSeconds() - cpu0;
    const double server1 = bench::processTreeCpuSeconds(b.server);
    if (server0 >= 0 && server1 >= 0) f.serverCpu = server1 - server0;
    for (const long s : stored) f.stored += s;
    return f;
}

void report(const Backend& b, const char* pattern, int workers, std::size_t batch, const Figures& f,
            int members) {
    char server[16] = "     -";
    if (f.serverCpu >= 0) std::snprintf(server, sizeof server, "%6.2f", f.serverCpu);
    std::printf("%-10s | %-22s | %2d | %5zu | %5ld/%-5d | %7.2f | %9.3f | %9.0f | %6.2f | %s\n", b.name.c_str(),
                pattern, workers, batch, f.stored, members, f.seconds,
                f.stored ? 1000.0 * f.seconds * workers / static_cast<double>(f.stored) : 0.0,
                f.seconds > 0 ? static_cast<double>(f.stored) / f.seconds : 0.0, f.cpu, server);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    int members = 2000;
    std::size_t batch = 8;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--batch" && i + 1 < argc)
            batch = static_cast<std::size_t>(std::max(1, std::atoi(argv[++i])));
        else if (std::atoi(arg.c_str()) > 0)
            members = std::atoi(arg.c_str());
        else {
            std::fprintf(stderr, "usage: claim_store_bench [members] [--batch B]\n");
            return 2;
        }
    }

    char pattern[] = "/tmp/claim-store-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const std::string dir = pattern;

    std::unique_ptr<testing::PgTestCluster> cluster;
    std::string location;
    pid_t postmaster = 0;
    const char* env = std::getenv("COLLECTOR_STORE");
    if (env && *env) {
        location = env;
        std::printf("server: %s (its CPU is not seen)\n", pg::redactedLocation(env).c_str());
    } else {
        cluster = std::make_unique<testing::PgTestCluster>(testing::PgTestCluster::Options{.durable = true});
        if (!cluster->ok()) {
            std::fprintf(stderr, "claim_store_bench: %s\n", cluster->error().c_str());
            return 1;
        }
        location = cluster->location();
        std::ifstream pidFile(cluster->socketDir() + "/data/postmaster.pid");
        pidFile >> postmaster;
        std::printf("server: throwaway PostgreSQL (fsync on), started in %.2f s\n", cluster->startSeconds());
    }
    const std::string schema = "claim_bench_" + std::to_string(getpid());

    const std::string file = dir + "/date/lingshishuj.mdb";
    std::vector<Backend> backends = {
        {"SQLite", [&](int n) { return std::make_unique<SqliteStore>(file, worker(n)); }, 0},
        {"PostgreSQL",
         [&](int n) {
             auto s = std::make_unique<PostgresStore>(location, schema, worker(n));
             if (!s->ok()) {
                 std::fprintf(stderr, "claim_store_bench: %s\n", s->error().c_str());
                 std::exit(1);
             }
             return s;
         },
         postmaster},
    };

    std::printf("%d members per keyword; ms per member = wall x workers / members stored; CPU in seconds\n",
                members);
    std::printf("%-10s | %-22s | %2s | %5s | %11s | %7s | %9s | %9s | %6s | %s\n", "store", "pattern", "W", "batch",
                "stored", "wall s", "ms/member", "members/s", "CPU s", "server CPU s");
    int keywords = 0;
    for (const Backend& b : backends) {
        for (const auto& [pattern, perBatch, workers] :
             {std::tuple{"claim, apply each", false, 1}, std::tuple{"claim, apply the batch", true, 1},
              std::tuple{"claim, apply each", false, 4}}) {
            const std::string keyword = "bench" + std::to_string(++keywords);
            report(b, pattern, workers, batch, run(b, keyword, members, batch, perBatch, workers), members);
        }
    }

    try {
        pg::PgConnection admin(location);
        admin.exec("DROP SCHEMA IF EXISTS " + pg::quotedIdentifier(schema) + " CASCADE");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "claim_store_bench: dropping the schema: %s\n", e.what());
    }
    std::filesystem::remove_all(dir);
    return 0;
}
