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
#include "store/postgres/pg_claims.h"
#include "store/postgres/pg_connection.h"
#include "store/postgres/pg_location.h"
#include "store/postgres/pg_schema.h"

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

    // A harvested keyword of `members` pending members.
    std::int64_t keyword(PgClaims& claims, int members) {
        const auto claim = claims.claimSearch("bench keyword " + std::to_string(++keywords));
        std::vector<std::string> queue;
        for (int i = 1; i <= members; ++i) queue.push_back("member" + std::to_string(i));
        if (claim.outcome != PgClaims::SearchClaim::Claimed ||
            claims.storeQueue(claim.keywordId, queue) != PgClaims::Write::Stored) {
            std::fprintf(stderr, "pg_store_bench: could not make a keyword\n");
            std::exit(1);
        }
        return claim.keywordId;
    }

    // One worker claims batches of `batch` and stores each member, pipelined
    // per batch or one round trip per member. Returns members stored.
    static long work(PgClaims& claims, std::int64_t keywordId, int batch, bool pipelined) {
        long stored = 0;
        long n = 0;
        while (true) {
            const auto claimed = claims.claimMembers(keywordId, batch);
            if (claimed.empty()) return stored;
            std::vector<PgClaims::MemberWrite> writes;
            for (const auto& m : claimed) {
                ContactRecord r = bench::sampleRecord(++n);
                r[kLoginId] = m.loginId;
                writes.push_back({keywordId, m.position, std::move(r), MemberState::Collected, 1, {}});
            }
            if (pipelined) {
                for (const auto& o : claims.storeMembers(writes)) stored += o.kind == PgClaims::BatchOutcome::Stored;
            } else {
                for (const auto& w : writes) stored += claims.storeMember(w) == PgClaims::Write::Stored;
            }
        }
    }

    void claimAndStore(int members, int batch, bool pipelined, int workers) {
        PgConnection setup(location);
        PgClaims searcher(setup, schema, worker(0));
        const auto keywordId = keyword(searcher, members);
        const auto start = Clock::now();
        std::vector<std::future<long>> runs;
        for (int w = 1; w <= workers; ++w)
            runs.push_back(std::async(std::launch::async, [&, w] {
                PgConnection c(location);
                PgClaims claims(c, schema, worker(w));
                return work(claims, keywordId, batch, pipelined);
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
        PgConnection c(location);
        if (!synchronousCommit) c.exec("SET synchronous_commit = off");
        PgClaims claims(c, schema, worker(50));
        const auto keywordId = keyword(claims, members);
        const auto claimed = claims.claimMembers(keywordId, members);
        std::vector<PgClaims::MemberWrite> writes;
        long n = 0;
        for (const auto& m : claimed) {
            ContactRecord r = bench::sampleRecord(++n);
            r[kLoginId] = m.loginId;
            writes.push_back({keywordId, m.position, std::move(r), MemberState::Collected, 1, {}});
        }
        const auto start = Clock::now();
        long stored = 0;
        if (pipelined) {
            for (const auto& o : claims.storeMembers(writes)) stored += o.kind == PgClaims::BatchOutcome::Stored;
        } else {
            for (const auto& w : writes) stored += claims.storeMember(w) == PgClaims::Write::Stored;
        }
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
