// The team store when its server goes away (stopped and started for real) and
// when a worker comes back after its lease: writes are made again once the
// server answers, unreachable() says why meanwhile, past the lease operations
// fail until it answers again, and a worker that lost a member never writes
// over the result of the one that took it.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "common/settings.h"
#include "pg_test_support.h"
#include "store/postgres/pg_connection.h"
#include "store/postgres/pg_schema.h"
#include "store/postgres/postgres_store.h"
#include "store/shared_task.h"

namespace collector {
namespace {

using testing::freshSchema;
using testing::pgRecord;
using testing::sharedCluster;

StateWrite memberWrite(const std::string& k, std::size_t position, const std::string& prefix) {
    return StateWrite::member(k, position, pgRecord(prefix, "m" + std::to_string(position)),
                              MemberState::Collected, 1, {});
}

ProcessIdentity elsewhere(const std::string& host) { return {host, 4242, 1}; }

class PgStoreFaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PG_CLUSTER();
        saved_ = settings();
        schema_ = freshSchema("faults");
    }
    void TearDown() override {
        setSettings(saved_);
        sharedCluster().start();  // a case that stopped it leaves it running
    }
    void lease(long seconds) {
        Settings s = saved_;
        s.leaseSeconds = seconds;
        setSettings(s);
    }
    std::unique_ptr<PostgresStore> open(ProcessIdentity who) {
        auto s = std::make_unique<PostgresStore>(sharedCluster().location(), schema_, std::move(who));
        EXPECT_TRUE(s->ok()) << s->error();
        return s;
    }
    // Every claim of the schema ran out a minute ago.
    void ageLeases() {
        pg::PgConnection c(sharedCluster().location());
        const std::string s = pg::quotedIdentifier(schema_);
        c.exec("UPDATE " + s + ".member SET lease_until = now() - interval '1 minute' "
               "WHERE lease_until IS NOT NULL");
        c.exec("UPDATE " + s + ".keyword SET lease_until = now() - interval '1 minute' "
               "WHERE lease_until IS NOT NULL");
    }

    Settings saved_;
    std::string schema_;
};

// The server restarted, or stopped for a moment, under a store that was in
// use: its next writes wait for the server and are made once, in place.
TEST_F(PgStoreFaultsTest, WritesAreMadeOnceTheServerAnswersAgain) {
    lease(30);
    auto store = open(ProcessIdentity::current());
    const std::string k = "restart";
    ASSERT_TRUE(store->claimTask(k, ClaimMode::NewSearch));
    ASSERT_TRUE(store->recordQueue(k, {"m1", "m2", "m3", "m4"}));
    ASSERT_EQ(store->apply({memberWrite(k, 1, "first")}), std::vector<bool>{true});

    ASSERT_TRUE(sharedCluster().stop()) << sharedCluster().error();
    auto written = std::async(std::launch::async, [&] {
        return store->write({memberWrite(k, 2, "b"), memberWrite(k, 3, "c"),
                             StateWrite::searchFailed("other keyword", "never held")});
    });
    // While the server is down the store says why, naming it.
    while (store->unreachable().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(store->unreachable().find(sharedCluster().host()), std::string::npos)
        << store->unreachable();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_TRUE(sharedCluster().start()) << sharedCluster().error();
    EXPECT_EQ(written.get(), (std::vector<WriteOutcome>{WriteOutcome::Stored, WriteOutcome::Stored,
                                                        WriteOutcome::Refused}));
    EXPECT_EQ(store->unreachable(), "");

    // And after a restart (the session ended while idle), claims and reads too.
    ASSERT_TRUE(sharedCluster().restart()) << sharedCluster().error();
    ASSERT_EQ(store->claimMembers(k, 5).size(), 1u);  // m4
    ASSERT_TRUE(sharedCluster().restart()) << sharedCluster().error();
    EXPECT_EQ(store->apply({memberWrite(k, 4, "d")}), std::vector<bool>{true});
    EXPECT_EQ(store->rows(k), (std::vector<ContactRecord>{pgRecord("first", "m1"), pgRecord("b", "m2"),
                                                          pgRecord("c", "m3"), pgRecord("d", "m4")}));
    EXPECT_TRUE(store->status(k).complete());
}

// Away for longer than the lease: the store gives up and says why; from then
// on each operation fails after one try, until the server answers again.
TEST_F(PgStoreFaultsTest, PastTheLeaseOperationsFailUntilTheServerAnswers) {
    lease(1);
    auto store = open(ProcessIdentity::current());
    const std::string k = "away";
    ASSERT_TRUE(store->claimTask(k, ClaimMode::NewSearch));
    ASSERT_TRUE(store->recordQueue(k, {"m1", "m2"}));

    ASSERT_TRUE(sharedCluster().stop()) << sharedCluster().error();
    EXPECT_FALSE(store->status(k).exists);
    EXPECT_NE(store->unreachable(), "");
    EXPECT_EQ(store->write({memberWrite(k, 1, "lost")}),
              std::vector<WriteOutcome>{WriteOutcome::Failed});
    EXPECT_TRUE(store->claimMembers(k, 5).empty());
    EXPECT_FALSE(store->reserveHostSlot("example.com", std::chrono::milliseconds(10)));
    EXPECT_NE(store->unreachable(), "");

    ASSERT_TRUE(sharedCluster().start()) << sharedCluster().error();
    const TaskStatus st = store->status(k);
    EXPECT_TRUE(st.exists);
    EXPECT_EQ(st.pending, 2u);
    EXPECT_EQ(store->unreachable(), "");
    EXPECT_EQ(store->apply({memberWrite(k, 1, "a")}), std::vector<bool>{true});
}

// The collect loop on a server away past the lease: this worker's claims
// have run out (others take its members over), so it stops claiming, says so
// once, and no other task of the process claims either; nor does a joiner
// wait for it any longer.
TEST_F(PgStoreFaultsTest, TheCollectLoopStopsClaimingPastTheLease) {
    lease(1);
    auto store = open(ProcessIdentity::current());
    const std::string k = "gone";
    ASSERT_TRUE(store->claimTask(k, ClaimMode::NewSearch));
    ASSERT_TRUE(store->recordQueue(k, {"m1", "m2", "m3"}));
    int said = 0;
    bool refused = true;
    std::string detail;
    ClaimingStop gone([&](bool r, const std::string& d) {
        ++said;
        refused = r;
        detail = d;
    });
    MemberClaims::Hooks hooks;
    hooks.gone = &gone;
    hooks.poll = std::chrono::milliseconds(20);
    MemberClaims first(*store, k, hooks, {1});
    ASSERT_EQ(first.next(1), std::vector<std::size_t>{1});

    ASSERT_TRUE(sharedCluster().stop()) << sharedCluster().error();
    EXPECT_TRUE(first.next(2).empty());
    EXPECT_TRUE(first.next(2).empty()) << "nor its failed members, once claiming stopped";
    EXPECT_EQ(said, 1);
    EXPECT_FALSE(refused);
    EXPECT_EQ(detail, store->location());
    MemberClaims second(*store, k, hooks);
    EXPECT_TRUE(second.next(2).empty());
    EXPECT_EQ(joinSharedTask(*store, "other", {}, &gone).outcome, JoinedTask::Failed);
    EXPECT_EQ(said, 1) << "said once";

    // The server back: what was left is there to resume.
    ASSERT_TRUE(sharedCluster().start()) << sharedCluster().error();
    EXPECT_EQ(store->status(k).pending, 3u);
}

// A worker that was away past its lease (paused, cut off) comes back: the
// members another worker took over are that worker's, whether it collected
// them already or not, even when the late one holds the task.
TEST_F(PgStoreFaultsTest, ALateWorkerNeverWritesOverTheWorkerThatTookItsMembers) {
    lease(30);
    auto holder = open(elsewhere("holder-host"));
    auto other = open(elsewhere("other-host"));
    const std::string k = "late";
    ASSERT_TRUE(holder->claimTask(k, ClaimMode::NewSearch));
    ASSERT_TRUE(holder->recordQueue(k, {"m1", "m2", "m3"}));
    ASSERT_EQ(holder->claimMembers(k, 2).size(), 2u);  // m1, m2

    // The holder is away past its lease: the other takes both over and
    // collects m1; then its own claims run out too.
    ageLeases();
    ASSERT_EQ(other->claimMembers(k, 5).size(), 3u);
    ASSERT_EQ(other->write({memberWrite(k, 1, "other")}),
              std::vector<WriteOutcome>{WriteOutcome::Stored});
    ageLeases();

    // The holder's late results: m1 is the other's collected row (refused);
    // m2, claimed by a worker whose lease ran out and not collected, is the
    // holder's to write, and then the other's late write of it is refused.
    EXPECT_EQ(holder->write({memberWrite(k, 1, "late"), memberWrite(k, 2, "holder")}),
              (std::vector<WriteOutcome>{WriteOutcome::Refused, WriteOutcome::Stored}));
    EXPECT_EQ(other->write({memberWrite(k, 2, "other late"), memberWrite(k, 3, "other")}),
              (std::vector<WriteOutcome>{WriteOutcome::Refused, WriteOutcome::Stored}));
    EXPECT_EQ(holder->rows(k), (std::vector<ContactRecord>{pgRecord("other", "m1"),
                                                           pgRecord("holder", "m2"),
                                                           pgRecord("other", "m3")}));
    EXPECT_TRUE(holder->status(k).complete());
}

}  // namespace
}  // namespace collector
