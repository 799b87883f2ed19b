// Team store figures on PostgreSQL: what claiming and storing one member
// costs (one worker, one round trip per member or pipelined per batch; and
// several workers at once), and how many rows one connection stores per
// second with the pipeline against one round trip per row.
//
//   pg_store_bench [members]     default 5000
//
// Runs against COLLECTOR_STORE when set (in a schema of its own, dropped at
// the end), else against a throwaway server started for the run, with fsync
// on as a real server has it.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench_support.h"
#include "pg_test_cluster.h"
#include "store/postgres/pg_connection.h"
#include "store/postgres/pg_location.h"
#include "store/postgres/pg_schema.h"
#include "store/postgres/postgres_store.h"

using namespace collector;
using namespace collector::pg;
using Clock = std::chrono::steady_clock;

namespace {

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Bench {
    std::string location;
    std::string schema;
    int keywords = 0;

    ProcessIdentity worker(int n) const { return {"bench-host-" + std::to_string(n), getpid(), n}; }

    std::unique_ptr<PostgresStore> open(int n) const {
        auto store = std::make_unique<PostgresStore>(location, schema, worker(n));
        if (!store->ok()) {
            std::fprintf(stderr, "pg_store_bench: %s\n", store->error().c_str());
            std::exit(1);
        }
        return store;
    }

    // A harvested keyword of `members` pending members.
    std::string keyword(Store& store, int members) {
        const std::string name = "bench keyword " + std::to_string(++keywords);
        std::vector<std::string> queue;
        for (int i = 1; i <= members; ++i) queue.push_back("member" + std::to_string(i));
        if (store.claimTask(name, ClaimMode::NewSearch).outcome != TaskClaim::Claimed ||
            !store.recordQueue(name, queue)) {
            std::fprintf(stderr, "pg_store_bench: could not make a keyword\n");
            std::exit(1);
        }
        return name;
    }

    // The writes of `claimed`, as a worker makes them.
    static std::vector<StateWrite> writesOf(const std::string& keyword,
                                            const std::vector<ClaimedMember>& claimed, long& n) {
        std::vector<StateWrite> writes;
        for (const ClaimedMember& m : claimed) {
            ContactRecord r = bench::sampleRecord(++n);
            r[kLoginId] = m.member;
            writes.push_back(StateWrite::member(keyword, m.position, r, MemberState::Collected, 1, {}));
        }
        return writes;
    }

    // Stores `writes` in one batch (one round trip, pipelined), or each alone.
    static long store(Store& store, const std::vector<StateWrite>& writes, bool batched) {
        long stored = 0;
        if (batched) {
            for (WriteOutcome o : store.write(writes)) stored += o == WriteOutcome::Stored;
        } else {
            for (const StateWrite& w : writes) stored += store.write({w}).front() == WriteOutcome::Stored;
        }
        return stored;
    }

    // One worker claims batches of `batch` and stores each member, in one
    // batch per claim or one round trip per member. Returns members stored.
    static long work(Store& store, const std::string& keyword, int batch, bool pipelined) {
        long stored = 0;
        long n = 0;
        while (true) {
            const auto claimed = store.claimMembers(keyword, static_cast<std::size_t>(batch));
            if (claimed.empty()) return stored;
            stored += Bench::store(store, writesOf(keyword, claimed, n), pipelined);
        }
    }

    void claimAndStore(int members, int batch, bool pipelined, int workers) {
        auto searcher = open(0);
        const std::string name = keyword(*searcher, members);
        const auto start = Clock::now();
        std::vector<std::future<long>> runs;
        for (int w = 1; w <= workers; ++w)
            runs.push_back(std::async(std::launch::async, [&, w] {
                auto store = open(w);
                return work(*store, name, batch, pipelined);
            }));
        long stored = 0;
        for (auto& r : runs) stored += r.get();
        const double s = secondsSince(start);
        std::printf("claim+store, %d worker%s, batch %d, %-22s %6ld members  %7.3f ms/member/worker  %8.0f members/s\n",
                    workers, workers == 1 ? " " : "s", batch,
                    pipelined ? "pipelined per batch:" : "one round trip each:", stored,
                    1000.0 * s / static_cast<double>(stored) * workers, stored / s);
        if (stored != members) std::printf("  (expected %d stored)\n", members);
    }

    // Rows only: every member claimed beforehand, then stored by one connection.
    void storeRate(int members, bool pipelined, bool synchronousCommit) {
        // The store's session takes the setting from libpq's options.
        if (!synchronousCommit) setenv("PGOPTIONS", "-c synchronous_commit=off", 1);
        auto s50 = open(50);
        if (!synchronousCommit) unsetenv("PGOPTIONS");
        const std::string name = keyword(*s50, members);
        long n = 0;
        const std::vector<StateWrite> writes =
            writesOf(name, s50->claimMembers(name, static_cast<std::size_t>(members)), n);
        const auto start = Clock::now();
        const long stored = store(*s50, writes, pipelined);
        const double s = secondsSince(start);
        std::printf("store rows, one connection, synchronous_commit %-3s %-22s %6ld rows  %9.0f rows/s\n",
                    synchronousCommit ? "on," : "off,", pipelined ? "pipeline:" : "one round trip per row:",
                    stored, stored / s);
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int members = argc > 1 ? std::atoi(argv[1]) : 5000;
    if (members <= 0) {
        std::fprintf(stderr, "usage: pg_store_bench [members]\n");
        return 2;
    }
    std::unique_ptr<testing::PgTestCluster> cluster;
    Bench bench;
    const char* store = std::getenv("COLLECTOR_STORE");
    if (store && *store) {
        bench.location = store;
        std::printf("server: %s\n", redactedLocation(store).c_str());
    } else {
        cluster = std::make_unique<testing::PgTestCluster>(testing::PgTestCluster::Options{.durable = true});
        if (!cluster->ok()) {
            std::fprintf(stderr, "pg_store_bench: %s\n", cluster->error().c_str());
            return 1;
        }
        bench.location = cluster->location();
        std::printf("server: throwaway PostgreSQL (fsync on), started in %.2f s\n", cluster->startSeconds());
    }
    bench.schema = "collector_bench_" + std::to_string(getpid());
    try {
        PgConnection admin(bench.location);
        std::string why;
        if (!ensureSchema(admin, bench.schema, why)) {
            std::fprintf(stderr, "pg_store_bench: %s\n", why.c_str());
            return 1;
        }
        std::printf("%d members per keyword\n", members);
        bench.claimAndStore(members, 50, false, 1);
        bench.claimAndStore(members, 50, true, 1);
        bench.claimAndStore(members, 50, true, 4);
        for (const bool sync : {true, false}) {
            bench.storeRate(members, false, sync);
            bench.storeRate(members, true, sync);
        }
        admin.exec("DROP SCHEMA " + quotedIdentifier(bench.schema) + " CASCADE");
    } catch (const PgError& e) {
        std::fprintf(stderr, "pg_store_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
