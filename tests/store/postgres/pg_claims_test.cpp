// Claims on the team store against a real server with several connections
// (stores) at once: every member collected exactly once, a lost claim's late
// write refused, the search of a keyword made by one worker, the team's queue
// and pacing, and the team's merged list.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>
#include <tuple>

#include "common/gbk_text.h"
#include "common/settings.h"
#include "pg_test_support.h"
#include "store/postgres/pg_connection.h"
#include "store/postgres/pg_schema.h"
#include "store/postgres/postgres_store.h"

using namespace collector;
using namespace collector::pg;
using collector::testing::freshSchema;
using collector::testing::pgRecord;
using collector::testing::sharedCluster;

namespace {

ProcessIdentity worker(const std::string& host, std::int64_t pid) { return {host, pid, 1000 + pid}; }

StateWrite memberWrite(const std::string& keyword, std::size_t position, ContactRecord record,
                       MemberState state = MemberState::Collected, std::size_t tries = 1,
                       const std::string& error = {}) {
    return StateWrite::member(keyword, position, record, state, tries, error);
}

class TeamClaimsTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PG_CLUSTER();
        saved_ = settings();
        Settings s = saved_;
        s.leaseSeconds = 30;
        setSettings(s);
        schema_ = freshSchema("claims");
        s_ = quotedIdentifier(schema_);
    }
    void TearDown() override { setSettings(saved_); }

    std::unique_ptr<PostgresStore> open(const ProcessIdentity& who) {
        auto store = std::make_unique<PostgresStore>(sharedCluster().location(), schema_, who);
        EXPECT_TRUE(store->ok()) << store->error();
        return store;
    }

    static std::vector<std::string> logins(int n, const std::string& prefix = "m") {
        std::vector<std::string> out;
        for (int i = 1; i <= n; ++i) out.push_back(prefix + std::to_string(i));
        return out;
    }

    // A keyword whose search `store` made, with `queue` queued.
    void harvested(Store& store, const std::string& keyword, const std::vector<std::string>& queue) {
        EXPECT_EQ(store.claimTask(keyword, ClaimMode::NewSearch).outcome, TaskClaim::Claimed);
        EXPECT_TRUE(store.recordQueue(keyword, queue));
    }

    std::int64_t keywordId(const std::string& keyword) {
        const PgResult r = admin_.exec("SELECT id FROM " + s_ + ".keyword WHERE name_hash = sha256($1::bytea)",
                                       PgParams().bytes(keywordKey(keyword)));
        return r.rows() == 1 ? r.int64(0, 0) : -1;
    }

    std::int64_t count(const std::string& sqlAfterFrom, std::int64_t keywordId) {
        return admin_.exec("SELECT count(*) FROM " + s_ + "." + sqlAfterFrom, PgParams().int64(keywordId))
            .int64(0, 0);
    }

    Settings saved_;
    PgConnection admin_{sharedCluster().location()};
    std::string schema_, s_;
};

TEST_F(TeamClaimsTest, OneWorkerSearchesAKeywordAndOthersSeeWhoAndWhen) {
    auto a = open(worker("alpha", 1)), b = open(worker("beta", 2));

    const TaskClaim first = a->claimTask("LED lamp", ClaimMode::NewSearch);
    ASSERT_EQ(first.outcome, TaskClaim::Claimed);
    EXPECT_EQ(first.keyword, "LED lamp");
    // The same keyword in other ASCII letter case is the same keyword, held by a.
    const TaskClaim second = b->claimTask("led LAMP", ClaimMode::NewSearch);
    EXPECT_EQ(second.outcome, TaskClaim::Held);
    EXPECT_EQ(second.holder, a->self());
    EXPECT_EQ(second.keyword, "LED lamp");
    // Claiming again by its holder is fine (a resumed search).
    EXPECT_EQ(a->claimTask("LED lamp", ClaimMode::Resume).outcome, TaskClaim::Claimed);

    ASSERT_TRUE(a->recordQueue("LED lamp", logins(3)));
    const std::int64_t id = keywordId("LED lamp");
    EXPECT_EQ(count("member WHERE keyword_id = $1::bigint AND state = 0", id), 3);
    EXPECT_EQ(admin_.exec("SELECT login_id FROM " + s_ + ".member WHERE keyword_id = $1::bigint AND position = 2",
                          PgParams().int64(id)).bytes(0, 0), "m2");
    ASSERT_TRUE(a->release("LED lamp"));
    const TaskClaim done = b->claimTask("LED LAMP", ClaimMode::NewSearch);
    EXPECT_EQ(done.outcome, TaskClaim::Exists);
    EXPECT_EQ(done.keyword, "LED lamp");
    // The queue is the holder's to write: another's is refused.
    EXPECT_EQ(b->write({StateWrite::queueOf("LED lamp", logins(5))}),
              std::vector<WriteOutcome>{WriteOutcome::Refused});
    EXPECT_EQ(count("member WHERE keyword_id = $1::bigint", id), 3);
}

TEST_F(TeamClaimsTest, KeywordsOfAnyLengthAndBytesAreValuesNotNames) {
    auto a = open(worker("alpha", 1));
    const std::string gbk = gbk::fromUtf8("节能灯");
    // GBK characters whose trail bytes are ASCII letters ('A' and 'a'): not folded.
    const std::string upperTrail("\x81" "A", 2), lowerTrail("\x81" "a", 2);
    const std::vector<std::string> keywords = {
        std::string(200000, 'K') + gbk, "O'Brien; DROP TABLE keyword; --", gbk, upperTrail, lowerTrail,
        std::string(64, 'x'), std::string(63, 'x'),
    };
    std::set<std::int64_t> ids;
    for (const auto& k : keywords) {
        const TaskClaim claim = a->claimTask(k, ClaimMode::NewSearch);
        ASSERT_EQ(claim.outcome, TaskClaim::Claimed) << k.size();
        EXPECT_EQ(claim.keyword, k);
        ids.insert(keywordId(k));
    }
    EXPECT_EQ(ids.size(), keywords.size());
    EXPECT_EQ(ids.count(-1), 0u);
    EXPECT_EQ(keywordKey("ABC\x81" "Az"), "abc\x81" "Az");
}

TEST_F(TeamClaimsTest, ASearchWhoseClaimRanOutIsTakenOverAndTheOldHarvesterIsRefused) {
    auto a = open(worker("alpha", 1)), b = open(worker("beta", 2));
    ASSERT_EQ(a->claimTask("cable", ClaimMode::NewSearch).outcome, TaskClaim::Claimed);
    admin_.exec("UPDATE " + s_ + ".keyword SET lease_until = now() - interval '1 second'");
    const TaskClaim taken = b->claimTask("cable", ClaimMode::Resume);
    ASSERT_EQ(taken.outcome, TaskClaim::Claimed);
    EXPECT_TRUE(taken.searchAgain);
    EXPECT_EQ(a->write({StateWrite::queueOf("cable", logins(4, "late")),
                        StateWrite::searchFailed("cable", "late")}),
              (std::vector<WriteOutcome>{WriteOutcome::Refused, WriteOutcome::Refused}));
    const std::int64_t id = keywordId("cable");
    EXPECT_EQ(count("member WHERE keyword_id = $1::bigint", id), 0);
    // A failed search can be claimed again by anyone once its holder lets go.
    EXPECT_TRUE(b->recordSearchFailed("cable", "搜索页 503"));
    EXPECT_EQ(admin_.exec("SELECT search_state, search_error FROM " + s_ + ".keyword").text(0, 1), "搜索页 503");
    ASSERT_TRUE(b->releaseAll());
    const TaskClaim again = a->claimTask("CABLE", ClaimMode::Resume);
    ASSERT_EQ(again.outcome, TaskClaim::Claimed);
    EXPECT_TRUE(a->recordQueue("cable", logins(2)));
    EXPECT_EQ(count("member WHERE keyword_id = $1::bigint", id), 2);
}

// Several workers, each on a connection of its own, claim batches of one
// keyword at the same time: the batches are disjoint and together hold every
// member once.
TEST_F(TeamClaimsTest, WorkersClaimingOneKeywordAtOnceCollectEveryMemberExactlyOnce) {
    auto searcher = open(worker("searcher", 9));
    const int members = 1000;
    harvested(*searcher, "lamp", logins(members));

    const int workers = 3;
    std::vector<std::future<std::vector<std::size_t>>> runs;
    for (int w = 0; w < workers; ++w)
        runs.push_back(std::async(std::launch::async, [&, w] {
            auto store = open(worker("host" + std::to_string(w), 100 + w));
            std::vector<std::size_t> mine;
            while (true) {
                const auto batch = store->claimMembers("lamp", 7);
                if (batch.empty()) break;
                std::vector<StateWrite> writes;
                for (const ClaimedMember& m : batch)
                    writes.push_back(memberWrite("lamp", m.position, pgRecord("w" + std::to_string(w), m.member)));
                const std::vector<WriteOutcome> outcomes = store->write(writes);
                for (std::size_t i = 0; i < batch.size(); ++i)
                    if (outcomes[i] == WriteOutcome::Stored) mine.push_back(batch[i].position);
            }
            return mine;
        }));
    std::vector<std::size_t> all;
    std::vector<std::size_t> perWorker;
    for (auto& r : runs) {
        const auto mine = r.get();
        perWorker.push_back(mine.size());
        all.insert(all.end(), mine.begin(), mine.end());
    }
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), static_cast<std::size_t>(members));
    for (int i = 0; i < members; ++i) EXPECT_EQ(all[static_cast<std::size_t>(i)], static_cast<std::size_t>(i + 1));
    for (auto n : perWorker) EXPECT_GT(n, 0u) << "a worker got nothing";
    const std::int64_t id = keywordId("lamp");
    EXPECT_EQ(count("member WHERE keyword_id = $1::bigint AND state = 1 AND first_collected IS NOT NULL", id),
              members);
    EXPECT_EQ(count("contact_row WHERE keyword_id = $1::bigint", id), members);
    // Each row is the one its member's claimer wrote: login IDs match the queue.
    EXPECT_EQ(count("contact_row c JOIN " + s_ + ".member m USING (keyword_id, position) "
                    "WHERE keyword_id = $1::bigint AND c.login_id = m.login_id", id),
              members);
}

TEST_F(TeamClaimsTest, ALostClaimsLateWriteIsRefusedAndTheNewOwnersRowKept) {
    auto searcher = open(worker("searcher", 9));
    auto a = open(worker("alpha", 1)), b = open(worker("beta", 2));
    // Same host name and pid, another start mark: another process.
    auto reborn = open(ProcessIdentity{"alpha", 1, 999999});
    harvested(*searcher, "bulb", logins(3));

    const auto mine = a->claimMembers("bulb", 2);
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_EQ(mine[0].position, 1u);
    EXPECT_EQ(mine[1].position, 2u);
    EXPECT_EQ(mine[0].member, "m1");
    // While a's lease runs, nobody else gets them.
    const auto others = b->claimMembers("bulb", 10);
    ASSERT_EQ(others.size(), 1u);
    EXPECT_EQ(others[0].position, 3u);

    const StateWrite write = memberWrite("bulb", 1, pgRecord("a", "m1"));
    const std::vector<WriteOutcome> refused{WriteOutcome::Refused};
    EXPECT_EQ(reborn->write({write}), refused);  // identity includes the start mark

    const std::int64_t id = keywordId("bulb");
    admin_.exec("UPDATE " + s_ + ".member SET lease_until = now() - interval '1 second' "
                "WHERE keyword_id = $1::bigint AND lease_until IS NOT NULL",
                PgParams().int64(id));
    const auto taken = b->claimMembers("bulb", 10);
    ASSERT_EQ(taken.size(), 2u);  // 1 and 2 from a (3 is b's already)
    const StateWrite bWrite = memberWrite("bulb", 1, pgRecord("b", "m1"), MemberState::Collected, 2);
    EXPECT_TRUE(b->apply({bWrite}).front());
    EXPECT_EQ(a->write({write}), refused);
    const auto row = admin_.exec("SELECT company FROM " + s_ + ".contact_row WHERE keyword_id = $1::bigint",
                                 PgParams().int64(id));
    ASSERT_EQ(row.rows(), 1);
    EXPECT_EQ(row.bytes(0, 0), "b-0");
    const auto state = admin_.exec("SELECT state, tries FROM " + s_ + ".member WHERE keyword_id = $1::bigint "
                                   "AND position = 1", PgParams().int64(id));
    EXPECT_EQ(state.int64(0, 0), 1);
    EXPECT_EQ(state.int64(0, 1), 2);
    // The owner writing the same again is harmless; a failed member keeps an empty row.
    EXPECT_TRUE(b->apply({bWrite}).front());
    EXPECT_TRUE(b->apply({memberWrite("bulb", 2, ContactRecord{}, MemberState::Failed, 3, "名片页 超时")}).front());
    EXPECT_EQ(admin_.exec("SELECT error FROM " + s_ + ".member WHERE keyword_id = $1::bigint AND position = 2",
                          PgParams().int64(id)).text(0, 0), "名片页 超时");
    EXPECT_EQ(count("contact_row WHERE keyword_id = $1::bigint", id), 2);
}

TEST_F(TeamClaimsTest, LeasesAreRenewedAndClaimsReleased) {
    auto a = open(worker("alpha", 1)), b = open(worker("beta", 2));
    harvested(*a, "switch", logins(5));
    ASSERT_EQ(a->claimMembers("switch", 4).size(), 4u);
    admin_.exec("UPDATE " + s_ + ".member SET lease_until = now() + interval '1 second' "
                "WHERE lease_until IS NOT NULL");
    const std::int64_t id = keywordId("switch");
    EXPECT_TRUE(a->renewHolds());
    EXPECT_EQ(count("member WHERE keyword_id = $1::bigint AND lease_until > now() + interval '25 seconds'", id),
              4);
    EXPECT_TRUE(b->renewHolds());  // nothing of b's to renew
    EXPECT_EQ(count("member WHERE keyword_id = $1::bigint AND claimed_host = 'beta'", id), 0);
    EXPECT_EQ(b->claimMembers("switch", 10).size(), 1u);
    EXPECT_TRUE(a->releaseAll());  // four members and the keyword's hold
    EXPECT_FALSE(a->holder("switch"));
    EXPECT_EQ(b->claimMembers("switch", 10).size(), 4u);
}

TEST_F(TeamClaimsTest, BatchedMemberWritesTellStoredFromRefusedFromFailed) {
    auto a = open(worker("alpha", 1)), b = open(worker("beta", 2));
    harvested(*a, "fan", logins(6));
    ASSERT_EQ(a->claimMembers("fan", 4).size(), 4u);  // 1..4 are a's
    ASSERT_EQ(b->claimMembers("fan", 2).size(), 2u);  // 5, 6 are b's
    std::vector<StateWrite> writes;
    for (std::size_t p = 1; p <= 6; ++p)
        writes.push_back(memberWrite("fan", p, pgRecord("a", "m" + std::to_string(p))));
    // An error text that is not UTF-8 is refused by the server: that write alone fails.
    writes[2].error = std::string("\xff\xfe", 2);
    EXPECT_EQ(a->write(writes),
              (std::vector<WriteOutcome>{WriteOutcome::Stored, WriteOutcome::Stored, WriteOutcome::Failed,
                                         WriteOutcome::Stored, WriteOutcome::Refused, WriteOutcome::Refused}));
    const std::int64_t id = keywordId("fan");
    EXPECT_EQ(count("contact_row WHERE keyword_id = $1::bigint", id), 3);
    EXPECT_EQ(count("member WHERE keyword_id = $1::bigint AND state = 0", id), 3);
}

// The whole team's list in one query: collected rows of every keyword, each
// login ID once (its first row by keyword, then queue order), rows without a
// login ID all kept, failed members left out.
TEST_F(TeamClaimsTest, TheMergedListHoldsEachLoginIdOnce) {
    auto a = open(worker("alpha", 1));
    harvested(*a, "k1", {"q1", "q2", "q3", "q4"});
    harvested(*a, "k2", {"q5", "q6", "q7", "q8", "q9"});
    ASSERT_EQ(a->claimMembers("k1", 10).size(), 4u);
    ASSERT_EQ(a->claimMembers("k2", 10).size(), 5u);
    const std::vector<std::tuple<std::string, std::size_t, std::string, MemberState>> rows = {
        {"k1", 1, "alice", MemberState::Collected}, {"k1", 2, "bob", MemberState::Collected},
        {"k1", 3, "", MemberState::Collected},      {"k1", 4, "dave", MemberState::Failed},
        {"k2", 1, "bob", MemberState::Collected},   {"k2", 2, "carol", MemberState::Collected},
        {"k2", 3, "", MemberState::Collected},      {"k2", 4, "dave", MemberState::Collected},
        {"k2", 5, "alice", MemberState::Collected},
    };
    // Written out of order: the list's order is the keywords' and the queue's.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        const auto& [k, pos, login, state] = *it;
        ASSERT_TRUE(a->apply({memberWrite(k, pos, pgRecord(k + "/" + std::to_string(pos), login), state)}).front());
    }
    const PgResult merged = admin_.exec("SELECT keyword, position, login_id, company FROM " + s_ + ".merged_contacts");
    std::vector<std::string> got;
    for (int i = 0; i < merged.rows(); ++i)
        got.push_back(merged.bytes(i, 0) + ":" + std::to_string(merged.int64(i, 1)) + ":" + merged.bytes(i, 2));
    const std::vector<std::string> expected = {"k1:1:alice", "k1:2:bob", "k1:3:", "k2:2:carol", "k2:3:", "k2:4:dave"};
    EXPECT_EQ(got, expected);
    EXPECT_EQ(merged.bytes(0, 3), "k1/1-0");
}

TEST_F(TeamClaimsTest, HostPacingIsSharedByTheTeam) {
    auto a = open(worker("alpha", 1)), b = open(worker("beta", 2));
    using std::chrono::milliseconds;
    const auto first = a->reserveHostSlot("s.example", milliseconds(2000));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->count(), 0);
    const auto second = b->reserveHostSlot("s.example", milliseconds(2000));
    ASSERT_TRUE(second);
    EXPECT_GT(second->count(), 1500);
    EXPECT_LE(second->count(), 2000);
    const auto third = a->reserveHostSlot("s.example", milliseconds(2000));
    ASSERT_TRUE(third);
    EXPECT_GT(third->count(), 3500);
    EXPECT_EQ(b->reserveHostSlot("other.example", milliseconds(2000))->count(), 0);
}

TEST_F(TeamClaimsTest, TheTeamQueueHandsEachKeywordToOneWorker) {
    auto a = open(worker("alpha", 1)), b = open(worker("beta", 2));
    EXPECT_EQ(a->enqueue("LED"), Enqueued::Queued);
    EXPECT_EQ(b->enqueue("led"), Enqueued::AlreadyQueued);  // the same keyword
    EXPECT_EQ(a->enqueue(gbk::fromUtf8("节能灯")), Enqueued::Queued);
    EXPECT_EQ(b->enqueue("cable"), Enqueued::Queued);

    // Oldest first; a keyword a worker runs is not handed to another.
    const auto first = a->claimQueued();
    const auto second = b->claimQueued();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, "LED");
    EXPECT_EQ(*second, gbk::fromUtf8("节能灯"));
    const auto third = a->claimQueued();
    ASSERT_TRUE(third);
    EXPECT_EQ(*third, "cable");
    EXPECT_FALSE(b->claimQueued());

    // a's claims run out: b takes one over, and a can no longer finish it.
    admin_.exec("UPDATE " + s_ + ".work_queue SET lease_until = now() - interval '1 second' "
                "WHERE claimed_host = 'alpha'");
    const auto takenOver = b->claimQueued();
    ASSERT_TRUE(takenOver);
    EXPECT_EQ(*takenOver, "LED");
    EXPECT_FALSE(a->finishQueued("led"));
    EXPECT_TRUE(b->finishQueued("led"));
    EXPECT_EQ(b->enqueue("Led"), Enqueued::AlreadyStored);
    // a gives "cable" back, b takes it.
    EXPECT_TRUE(b->renewHolds());
    EXPECT_TRUE(a->releaseAll());
    const auto released = b->claimQueued();
    ASSERT_TRUE(released);
    EXPECT_EQ(*released, "cable");
    EXPECT_EQ(count("work_queue WHERE state = $1::bigint", 2), 1);
}

// Many workers asking for the search of one new keyword at the same moment:
// one makes it, every other is told who holds it.
TEST_F(TeamClaimsTest, OneHarvesterWhenManyClaimANewKeywordAtOnce) {
    const int workers = 6;
    std::vector<std::future<TaskClaim>> claims;
    for (int w = 0; w < workers; ++w)
        claims.push_back(std::async(std::launch::async, [&, w] {
            auto mine = open(worker("host" + std::to_string(w), w + 1));
            return mine->claimTask(w % 2 ? "Solar Panel" : "solar panel", ClaimMode::NewSearch);
        }));
    int claimed = 0, held = 0;
    std::vector<ProcessIdentity> holders;
    for (auto& f : claims) {
        const TaskClaim c = f.get();
        if (c.outcome == TaskClaim::Claimed) {
            ++claimed;
        } else if (c.outcome == TaskClaim::Held) {
            ++held;
            holders.push_back(c.holder);
        }
    }
    EXPECT_EQ(claimed, 1);
    EXPECT_EQ(held, workers - 1);
    const auto row = admin_.exec("SELECT holder_host, holder_pid FROM " + s_ + ".keyword");
    ASSERT_EQ(row.rows(), 1);
    for (const auto& h : holders) {
        EXPECT_EQ(h.host, row.text(0, 0));
        EXPECT_EQ(h.pid, row.int64(0, 1));
    }
}

}  // namespace
