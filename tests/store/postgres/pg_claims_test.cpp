// Claims against a real server with several connections at once: every
// member collected exactly once, a lost claim's late write refused, the
// search of a keyword made by one worker, and the team's merged list.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>

#include "common/gbk_text.h"
#include "pg_test_support.h"
#include "store/postgres/pg_claims.h"
#include "store/postgres/pg_connection.h"
#include "store/postgres/pg_schema.h"

using namespace collector;
using namespace collector::pg;
using collector::testing::freshSchema;
using collector::testing::pgRecord;
using collector::testing::sharedCluster;

namespace {

ProcessIdentity worker(const std::string& host, std::int64_t pid) { return {host, pid, 1000 + pid}; }

class PgClaimsTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PG_CLUSTER();
        schema_ = freshSchema("claims");
        std::string why;
        ASSERT_TRUE(ensureSchema(admin_, schema_, why)) << why;
        s_ = quotedIdentifier(schema_);
    }

    std::vector<std::string> logins(int n, const std::string& prefix = "m") {
        std::vector<std::string> out;
        for (int i = 1; i <= n; ++i) out.push_back(prefix + std::to_string(i));
        return out;
    }

    // A keyword whose search `claims` made, with `n` members queued.
    std::int64_t harvested(PgClaims& claims, const std::string& keyword, const std::vector<std::string>& queue) {
        const auto claim = claims.claimSearch(keyword);
        EXPECT_EQ(claim.outcome, PgClaims::SearchClaim::Claimed);
        EXPECT_EQ(claims.storeQueue(claim.keywordId, queue), PgClaims::Write::Stored);
        return claim.keywordId;
    }

    void expireMemberLeases(std::int64_t keywordId) {
        admin_.exec("UPDATE " + s_ + ".member SET lease_until = now() - interval '1 second' "
                    "WHERE keyword_id = $1::bigint AND lease_until IS NOT NULL",
                    PgParams().int64(keywordId));
    }

    std::int64_t count(const std::string& sqlAfterFrom, std::int64_t keywordId) {
        return admin_.exec("SELECT count(*) FROM " + s_ + "." + sqlAfterFrom, PgParams().int64(keywordId))
            .int64(0, 0);
    }

    PgConnection admin_{sharedCluster().location()};
    std::string schema_, s_;
};

TEST_F(PgClaimsTest, OneWorkerSearchesAKeywordAndOthersSeeWhoAndWhen) {
    PgConnection ca(sharedCluster().location()), cb(sharedCluster().location());
    PgClaims a(ca, schema_, worker("alpha", 1)), b(cb, schema_, worker("beta", 2));

    const auto first = a.claimSearch("LED lamp");
    ASSERT_EQ(first.outcome, PgClaims::SearchClaim::Claimed);
    EXPECT_TRUE(first.created);
    EXPECT_EQ(first.storedName, "LED lamp");
    // The same keyword in other ASCII letter case is the same keyword, held by a.
    const auto second = b.claimSearch("led LAMP");
    EXPECT_EQ(second.outcome, PgClaims::SearchClaim::Held);
    EXPECT_EQ(second.keywordId, first.keywordId);
    EXPECT_EQ(second.holder, a.self());
    EXPECT_EQ(second.storedName, "LED lamp");
    // Claiming again by its holder is fine (a resumed search).
    EXPECT_EQ(a.claimSearch("LED lamp").outcome, PgClaims::SearchClaim::Claimed);

    EXPECT_EQ(a.storeQueue(first.keywordId, logins(3)), PgClaims::Write::Stored);
    EXPECT_EQ(count("member WHERE keyword_id = $1::bigint AND state = 0", first.keywordId), 3);
    EXPECT_EQ(admin_.exec("SELECT login_id FROM " + s_ + ".member WHERE keyword_id = $1::bigint AND position = 2",
                          PgParams().int64(first.keywordId)).bytes(0, 0), "m2");
    const auto done = b.claimSearch("LED LAMP");
    EXPECT_EQ(done.outcome, PgClaims::SearchClaim::Exists);
    EXPECT_EQ(done.keywordId, first.keywordId);
    // The queue is written once: a second write is refused.
    EXPECT_EQ(a.storeQueue(first.keywordId, logins(5)), PgClaims::Write::ClaimLost);
    EXPECT_EQ(count("member WHERE keyword_id = $1::bigint", first.keywordId), 3);
}

TEST_F(PgClaimsTest, KeywordsOfAnyLengthAndBytesAreValuesNotNames) {
    PgConnection c(sharedCluster().location());
    PgClaims a(c, schema_, worker("alpha", 1));
    const std::string gbk = gbk::fromUtf8("节能灯");
    // GBK characters whose trail bytes are ASCII letters ('A' and 'a'): not folded.
    const std::string upperTrail("\x81" "A", 2), lowerTrail("\x81" "a", 2);
    const std::vector<std::string> keywords = {
        std::string(200000, 'K') + gbk, "O'Brien; DROP TABLE keyword; --", gbk, upperTrail, lowerTrail,
        std::string(64, 'x'), std::string(63, 'x'),
    };
    std::set<std::int64_t> ids;
    for (const auto& k : keywords) {
        const auto claim = a.claimSearch(k);
        ASSERT_EQ(claim.outcome, PgClaims::SearchClaim::Claimed) << k.size();
        EXPECT_TRUE(claim.created);
        EXPECT_EQ(claim.storedName, k);
        ids.insert(claim.keywordId);
    }
    EXPECT_EQ(ids.size(), keywords.size());
    EXPECT_EQ(keywordKey("ABC\x81" "Az"), "abc\x81" "Az");
}

TEST_F(PgClaimsTest, ASearchWhoseClaimRanOutIsTakenOverAndTheOldHarvesterIsRefused) {
    PgConnection ca(sharedCluster().location()), cb(sharedCluster().location());
    PgClaims a(ca, schema_, worker("alpha", 1)), b(cb, schema_, worker("beta", 2));
    const auto claim = a.claimSearch("cable");
    ASSERT_EQ(claim.outcome, PgClaims::SearchClaim::Claimed);
    admin_.exec("UPDATE " + s_ + ".keyword SET lease_until = now() - interval '1 second'");
    const auto taken = b.claimSearch("cable");
    ASSERT_EQ(taken.outcome, PgClaims::SearchClaim::Claimed);
    EXPECT_FALSE(taken.created);
    EXPECT_EQ(a.storeQueue(claim.keywordId, logins(4, "late")), PgClaims::Write::ClaimLost);
    EXPECT_EQ(a.recordSearchFailed(claim.keywordId, "late"), PgClaims::Write::ClaimLost);
    EXPECT_EQ(count("member WHERE keyword_id = $1::bigint", claim.keywordId), 0);
    // A failed search can be claimed again by anyone once its holder lets go.
    EXPECT_EQ(b.recordSearchFailed(taken.keywordId, "搜索页 503"), PgClaims::Write::Stored);
    EXPECT_EQ(admin_.exec("SELECT search_state, search_error FROM " + s_ + ".keyword").text(0, 1), "搜索页 503");
    EXPECT_EQ(b.releaseClaims(), 1);
    const auto again = a.claimSearch("CABLE");
    ASSERT_EQ(again.outcome, PgClaims::SearchClaim::Claimed);
    EXPECT_EQ(a.storeQueue(again.keywordId, logins(2)), PgClaims::Write::Stored);
    EXPECT_EQ(count("member WHERE keyword_id = $1::bigint", again.keywordId), 2);
}

// Several workers, each on a connection of its own, claim batches of one
// keyword at the same time: the batches are disjoint and together hold every
// member once.
TEST_F(PgClaimsTest, WorkersClaimingOneKeywordAtOnceCollectEveryMemberExactlyOnce) {
    PgConnection cs(sharedCluster().location());
    PgClaims searcher(cs, schema_, worker("searcher", 9));
    const int members = 1000;
    const auto keywordId = harvested(searcher, "lamp", logins(members));

    const int workers = 3;
    std::vector<std::future<std::vector<std::int32_t>>> runs;
    for (int w = 0; w < workers; ++w)
        runs.push_back(std::async(std::launch::async, [&, w] {
            PgConnection c(sharedCluster().location());
            PgClaims claims(c, schema_, worker("host" + std::to_string(w), 100 + w));
            std::vector<std::int32_t> mine;
            while (true) {
                const auto batch = claims.claimMembers(keywordId, 7);
                if (batch.empty()) break;
                for (const auto& m : batch) {
                    PgClaims::MemberWrite write;
                    write.keywordId = keywordId;
                    write.position = m.position;
                    write.record = pgRecord("w" + std::to_string(w), m.loginId);
                    write.tries = 1;
                    if (claims.storeMember(write) == PgClaims::Write::Stored) mine.push_back(m.position);
                }
            }
            return mine;
        }));
    std::vector<std::int32_t> all;
    std::vector<std::size_t> perWorker;
    for (auto& r : runs) {
        const auto mine = r.get();
        perWorker.push_back(mine.size());
        all.insert(all.end(), mine.begin(), mine.end());
    }
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), static_cast<std::size_t>(members));
    for (int i = 0; i < members; ++i) EXPECT_EQ(all[static_cast<std::size_t>(i)], i + 1);
    for (auto n : perWorker) EXPECT_GT(n, 0u) << "a worker got nothing";
    EXPECT_EQ(count("member WHERE keyword_id = $1::bigint AND state = 1 AND first_collected IS NOT NULL", keywordId),
              members);
    EXPECT_EQ(count("contact_row WHERE keyword_id = $1::bigint", keywordId), members);
    // Each row is the one its member's claimer wrote: login IDs match the queue.
    EXPECT_EQ(count("contact_row c JOIN " + s_ + ".member m USING (keyword_id, position) "
                    "WHERE keyword_id = $1::bigint AND c.login_id = m.login_id", keywordId),
              members);
}

TEST_F(PgClaimsTest, ALostClaimsLateWriteIsRefusedAndTheNewOwnersRowKept) {
    PgConnection ca(sharedCluster().location()), cb(sharedCluster().location());
    PgClaims a(ca, schema_, worker("alpha", 1)), b(cb, schema_, worker("beta", 2));
    // Same host name and pid, another start mark: another process.
    PgConnection cc(sharedCluster().location());
    PgClaims reborn(cc, schema_, ProcessIdentity{"alpha", 1, 999999});
    const auto keywordId = harvested(a, "bulb", logins(3));

    const auto mine = a.claimMembers(keywordId, 2);
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_EQ(mine[0].position, 1);
    EXPECT_EQ(mine[1].position, 2);
    EXPECT_EQ(mine[0].loginId, "m1");
    // While a's lease runs, nobody else gets them.
    const auto others = b.claimMembers(keywordId, 10);
    ASSERT_EQ(others.size(), 1u);
    EXPECT_EQ(others[0].position, 3);

    PgClaims::MemberWrite write{keywordId, 1, pgRecord("a", "m1"), MemberState::Collected, 1, {}};
    EXPECT_EQ(reborn.storeMember(write), PgClaims::Write::ClaimLost);  // identity includes the start mark

    expireMemberLeases(keywordId);
    // Ran out but not yet taken: the late write is refused all the same.
    EXPECT_EQ(a.storeMember(write), PgClaims::Write::ClaimLost);
    const auto taken = b.claimMembers(keywordId, 10);
    ASSERT_EQ(taken.size(), 3u);  // 1 and 2 from a, 3 whose lease ran out too
    PgClaims::MemberWrite bWrite{keywordId, 1, pgRecord("b", "m1"), MemberState::Collected, 2, {}};
    EXPECT_EQ(b.storeMember(bWrite), PgClaims::Write::Stored);
    EXPECT_EQ(a.storeMember(write), PgClaims::Write::ClaimLost);
    const auto row = admin_.exec("SELECT company FROM " + s_ + ".contact_row WHERE keyword_id = $1::bigint",
                                 PgParams().int64(keywordId));
    ASSERT_EQ(row.rows(), 1);
    EXPECT_EQ(row.bytes(0, 0), "b-0");
    const auto state = admin_.exec("SELECT state, tries FROM " + s_ + ".member WHERE keyword_id = $1::bigint "
                                   "AND position = 1", PgParams().int64(keywordId));
    EXPECT_EQ(state.int64(0, 0), 1);
    EXPECT_EQ(state.int64(0, 1), 2);
    // The owner writing the same again is harmless; a failed member keeps an empty row.
    EXPECT_EQ(b.storeMember(bWrite), PgClaims::Write::Stored);
    PgClaims::MemberWrite failed{keywordId, 2, ContactRecord{}, MemberState::Failed, 3, "名片页 超时"};
    EXPECT_EQ(b.storeMember(failed), PgClaims::Write::Stored);
    EXPECT_EQ(admin_.exec("SELECT error FROM " + s_ + ".member WHERE keyword_id = $1::bigint AND position = 2",
                          PgParams().int64(keywordId)).text(0, 0), "名片页 超时");
    EXPECT_EQ(count("contact_row WHERE keyword_id = $1::bigint", keywordId), 2);
}

TEST_F(PgClaimsTest, LeasesAreRenewedAndClaimsReleased) {
    PgConnection ca(sharedCluster().location()), cb(sharedCluster().location());
    PgClaims a(ca, schema_, worker("alpha", 1), std::chrono::seconds(30));
    PgClaims b(cb, schema_, worker("beta", 2));
    const auto keywordId = harvested(a, "switch", logins(5));
    ASSERT_EQ(a.claimMembers(keywordId, 4).size(), 4u);
    admin_.exec("UPDATE " + s_ + ".member SET lease_until = now() + interval '1 second' "
                "WHERE lease_until IS NOT NULL");
    // Four members and the search's hold (the search is done: not renewed).
    EXPECT_EQ(a.renewLeases(), 4);
    EXPECT_EQ(count("member WHERE keyword_id = $1::bigint AND lease_until > now() + interval '25 seconds'",
                    keywordId), 4);
    EXPECT_EQ(b.renewLeases(), 0);
    EXPECT_EQ(b.claimMembers(keywordId, 10).size(), 1u);
    EXPECT_EQ(a.releaseClaims(), 5);  // four members and the keyword's hold
    const auto freed = b.claimMembers(keywordId, 10);
    EXPECT_EQ(freed.size(), 4u);
}

TEST_F(PgClaimsTest, PipelinedMemberWritesTellStoredFromLostFromFailed) {
    PgConnection ca(sharedCluster().location()), cb(sharedCluster().location());
    PgClaims a(ca, schema_, worker("alpha", 1)), b(cb, schema_, worker("beta", 2));
    const auto keywordId = harvested(a, "fan", logins(6));
    ASSERT_EQ(a.claimMembers(keywordId, 4).size(), 4u);  // 1..4 are a's
    ASSERT_EQ(b.claimMembers(keywordId, 2).size(), 2u);  // 5, 6 are b's
    std::vector<PgClaims::MemberWrite> writes;
    for (int p = 1; p <= 6; ++p)
        writes.push_back({keywordId, p, pgRecord("a", "m" + std::to_string(p)), MemberState::Collected, 1, {}});
    // An error text that is not UTF-8 is refused by the server: that write alone fails.
    writes[2].errorUtf8 = std::string("\xff\xfe", 2);
    const auto outcomes = a.storeMembers(writes);
    ASSERT_EQ(outcomes.size(), 6u);
    EXPECT_EQ(outcomes[0].kind, PgClaims::BatchOutcome::Stored);
    EXPECT_EQ(outcomes[1].kind, PgClaims::BatchOutcome::Stored);
    EXPECT_EQ(outcomes[2].kind, PgClaims::BatchOutcome::Failed);
    EXPECT_FALSE(outcomes[2].error.empty());
    EXPECT_EQ(outcomes[3].kind, PgClaims::BatchOutcome::Stored);
    EXPECT_EQ(outcomes[4].kind, PgClaims::BatchOutcome::ClaimLost);
    EXPECT_EQ(outcomes[5].kind, PgClaims::BatchOutcome::ClaimLost);
    EXPECT_EQ(count("contact_row WHERE keyword_id = $1::bigint", keywordId), 3);
    EXPECT_EQ(count("member WHERE keyword_id = $1::bigint AND state = 0", keywordId), 3);
}

// The whole team's list in one query: collected rows of every keyword, each
// login ID once (its first row by keyword, then queue order), rows without a
// login ID all kept, failed members left out.
TEST_F(PgClaimsTest, TheMergedListHoldsEachLoginIdOnce) {
    PgConnection c(sharedCluster().location());
    PgClaims a(c, schema_, worker("alpha", 1));
    const auto k1 = harvested(a, "k1", {"q1", "q2", "q3", "q4"});
    const auto k2 = harvested(a, "k2", {"q5", "q6", "q7", "q8", "q9"});
    ASSERT_EQ(a.claimMembers(k1, 10).size(), 4u);
    ASSERT_EQ(a.claimMembers(k2, 10).size(), 5u);
    const std::vector<std::tuple<std::int64_t, int, std::string, MemberState>> rows = {
        {k1, 1, "alice", MemberState::Collected}, {k1, 2, "bob", MemberState::Collected},
        {k1, 3, "", MemberState::Collected},      {k1, 4, "dave", MemberState::Failed},
        {k2, 1, "bob", MemberState::Collected},   {k2, 2, "carol", MemberState::Collected},
        {k2, 3, "", MemberState::Collected},      {k2, 4, "dave", MemberState::Collected},
        {k2, 5, "alice", MemberState::Collected},
    };
    // Written out of order: the list's order is the keywords' and the queue's.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        const auto& [k, pos, login, state] = *it;
        PgClaims::MemberWrite w{k, pos, pgRecord(std::to_string(k) + "/" + std::to_string(pos), login), state, 1, {}};
        ASSERT_EQ(a.storeMember(w), PgClaims::Write::Stored);
    }
    const PgResult merged = c.exec("SELECT keyword, position, login_id, company FROM " + s_ + ".merged_contacts");
    std::vector<std::string> got;
    for (int i = 0; i < merged.rows(); ++i)
        got.push_back(merged.bytes(i, 0) + ":" + std::to_string(merged.int64(i, 1)) + ":" + merged.bytes(i, 2));
    const std::vector<std::string> expected = {"k1:1:alice", "k1:2:bob", "k1:3:", "k2:2:carol", "k2:3:", "k2:4:dave"};
    EXPECT_EQ(got, expected);
    EXPECT_EQ(merged.bytes(0, 3), std::to_string(k1) + "/1-0");
}

TEST_F(PgClaimsTest, HostPacingIsSharedByTheTeam) {
    PgConnection ca(sharedCluster().location()), cb(sharedCluster().location());
    PgClaims a(ca, schema_, worker("alpha", 1)), b(cb, schema_, worker("beta", 2));
    using std::chrono::milliseconds;
    EXPECT_EQ(a.reserveHostSlot("s.example", milliseconds(2000)).count(), 0);
    const auto second = b.reserveHostSlot("s.example", milliseconds(2000));
    EXPECT_GT(second.count(), 1500);
    EXPECT_LE(second.count(), 2000);
    const auto third = a.reserveHostSlot("s.example", milliseconds(2000));
    EXPECT_GT(third.count(), 3500);
    EXPECT_EQ(b.reserveHostSlot("other.example", milliseconds(2000)).count(), 0);
}

}  // namespace

namespace {

TEST_F(PgClaimsTest, TheTeamQueueHandsEachKeywordToOneWorker) {
    PgConnection ca(sharedCluster().location()), cb(sharedCluster().location());
    PgClaims a(ca, schema_, worker("alpha", 1)), b(cb, schema_, worker("beta", 2));
    using E = PgClaims::Enqueued;
    EXPECT_EQ(a.enqueue("LED"), E::Queued);
    EXPECT_EQ(b.enqueue("led"), E::AlreadyQueued);  // the same keyword
    EXPECT_EQ(a.enqueue(gbk::fromUtf8("节能灯")), E::Queued);
    EXPECT_EQ(b.enqueue("cable"), E::Queued);

    // Oldest first; a keyword a worker runs is not handed to another.
    const auto first = a.claimQueued();
    const auto second = b.claimQueued();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, "LED");
    EXPECT_EQ(*second, gbk::fromUtf8("节能灯"));
    const auto third = a.claimQueued();
    ASSERT_TRUE(third);
    EXPECT_EQ(*third, "cable");
    EXPECT_FALSE(b.claimQueued());

    // a's claims run out: b takes one over, and a can no longer finish it.
    admin_.exec("UPDATE " + s_ + ".work_queue SET lease_until = now() - interval '1 second' "
                "WHERE claimed_host = 'alpha'");
    const auto takenOver = b.claimQueued();
    ASSERT_TRUE(takenOver);
    EXPECT_EQ(*takenOver, "LED");
    EXPECT_EQ(a.finishQueued("led"), PgClaims::Write::ClaimLost);
    EXPECT_EQ(b.finishQueued("led"), PgClaims::Write::Stored);
    EXPECT_EQ(b.enqueue("Led"), E::AlreadyDone);
    // b renews the keyword it runs (LED is done); a gives "cable" back, b takes it.
    EXPECT_EQ(b.renewLeases(), 1);
    EXPECT_EQ(a.releaseClaims(), 1);
    const auto released = b.claimQueued();
    ASSERT_TRUE(released);
    EXPECT_EQ(*released, "cable");
    EXPECT_EQ(count("work_queue WHERE state = $1::bigint", 2), 1);
}

}  // namespace

namespace {

// Many workers asking for the search of one new keyword at the same moment:
// one makes it, every other is told who holds it.
TEST_F(PgClaimsTest, OneHarvesterWhenManyClaimANewKeywordAtOnce) {
    const int workers = 6;
    std::vector<std::future<PgClaims::SearchClaim>> claims;
    for (int w = 0; w < workers; ++w)
        claims.push_back(std::async(std::launch::async, [&, w] {
            PgConnection c(sharedCluster().location());
            PgClaims mine(c, schema_, worker("host" + std::to_string(w), w + 1));
            return mine.claimSearch(w % 2 ? "Solar Panel" : "solar panel");
        }));
    int claimed = 0, held = 0;
    std::set<std::int64_t> ids;
    std::vector<ProcessIdentity> holders;
    for (auto& f : claims) {
        const auto c = f.get();
        ids.insert(c.keywordId);
        if (c.outcome == PgClaims::SearchClaim::Claimed) {
            ++claimed;
            EXPECT_TRUE(c.created);
        } else if (c.outcome == PgClaims::SearchClaim::Held) {
            ++held;
            holders.push_back(c.holder);
        }
    }
    EXPECT_EQ(claimed, 1);
    EXPECT_EQ(held, workers - 1);
    EXPECT_EQ(ids.size(), 1u);
    const auto row = admin_.exec("SELECT holder_host, holder_pid FROM " + s_ + ".keyword");
    ASSERT_EQ(row.rows(), 1);
    for (const auto& h : holders) {
        EXPECT_EQ(h.host, row.text(0, 0));
        EXPECT_EQ(h.pid, row.int64(0, 1));
    }
}

}  // namespace
