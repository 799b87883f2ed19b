// The one collect loop of the window and collector-cli: workers sharing one
// keyword's members through the store. Each claim is a batch nobody else
// holds, a worker waits while others hold the rest, one whose own writes
// failed does not wait for itself, a failed write is handed out once more,
// a resumed task's failed members come once at the end, and a worker joins a
// task or takes its search over. Real SQLite files; other workers are stood
// in for by identities (this process, so alive). Stopping claiming past the
// lease needs a server that goes away: pg_store_faults_test.cpp.

#include <gtest/gtest.h>

#include <set>

#include "store/shared_task.h"
#include "store/sqlite/sqlite_store.h"
#include "temp_dir.h"

namespace collector {
namespace {

class SharedTaskTest : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = (dir_.path() / "lingshishuj.mdb").string();
        holder_ = std::make_unique<SqliteStore>(path_);
        ASSERT_TRUE(holder_->ok()) << holder_->error();
        ASSERT_EQ(holder_->claimTask(keyword_, ClaimMode::NewSearch).outcome, TaskClaim::Claimed);
        std::vector<std::string> queue;
        for (int i = 1; i <= 20; ++i) queue.push_back("m" + std::to_string(i));
        ASSERT_TRUE(holder_->recordQueue(keyword_, queue));
    }
    // A stop asked after `calls` questions: the claim loop asks once per
    // wait, so this bounds a loop that would wait for ever.
    static StopAsked stopAfter(int calls, int& asked) {
        return [calls, &asked] { return ++asked > calls; };
    }
    MemberClaims claimsOf(Store& store, int& asked, int calls = 50,
                          std::vector<std::size_t> failedAtEnd = {}) {
        MemberClaims::Hooks hooks;
        hooks.stopped = stopAfter(calls, asked);
        hooks.poll = std::chrono::milliseconds(5);
        return MemberClaims(store, keyword_, std::move(hooks), std::move(failedAtEnd));
    }
    void write(std::size_t position) {
        ASSERT_TRUE(holder_->recordMember(keyword_, position, ContactRecord{}, MemberState::Collected, 2));
    }

    testing::TempDir dir_;
    std::string path_;
    std::string keyword_ = "lamp";
    std::unique_ptr<SqliteStore> holder_;
};

TEST_F(SharedTaskTest, EachClaimIsABatchNobodyElseHolds) {
    SqliteStore other(path_, ProcessIdentity{"machine-b", 7, 1});  // live while its lease runs
    int asked = 0;
    MemberClaims mine = claimsOf(*holder_, asked);
    MemberClaims theirs = claimsOf(other, asked);
    std::set<std::size_t> seen;
    for (MemberClaims* c : {&mine, &theirs, &mine}) {
        const std::vector<std::size_t> got = c->next(6);
        ASSERT_EQ(got.size(), 6u);
        for (std::size_t p : got) EXPECT_TRUE(seen.insert(p).second) << "position " << p << " twice";
    }
}

TEST_F(SharedTaskTest, AWorkerWhoseOwnWritesFailedDoesNotWaitForItself) {
    // Every member claimed by this process and none written (their writes
    // failed): nobody else will write them while it lives, so asking for
    // more ends instead of waiting.
    int asked = 0;
    MemberClaims claims = claimsOf(*holder_, asked);
    ASSERT_EQ(claims.next(20).size(), 20u);
    EXPECT_TRUE(claims.next(8).empty());
    EXPECT_LE(asked, 3) << "it waited for members only it holds";
    EXPECT_EQ(holder_->status(keyword_).pending, 20u) << "they stay pending for a resume";
}

TEST_F(SharedTaskTest, AWorkerWaitsWhileAnotherLiveWorkerHoldsTheRest) {
    // This process holds every member left: a worker of another machine
    // waits for them, until it stops.
    int asked = 0;
    MemberClaims mine = claimsOf(*holder_, asked);
    ASSERT_EQ(mine.next(20).size(), 20u);
    SqliteStore other(path_, ProcessIdentity{"machine-b", 7, 1});
    int otherAsked = 0;
    MemberClaims theirs = claimsOf(other, otherAsked, 3);
    EXPECT_TRUE(theirs.next(8).empty());
    EXPECT_GT(otherAsked, 3) << "it ended by the stop, after waiting";
}

TEST_F(SharedTaskTest, AFailedWriteIsHandedOutOnceMoreThenLeftPending) {
    int asked = 0;
    MemberClaims claims = claimsOf(*holder_, asked);
    ASSERT_EQ(claims.next(4), (std::vector<std::size_t>{1, 2, 3, 4}));
    int notStored3 = 0, notStored4 = 0;
    write(1);
    write(2);
    EXPECT_TRUE(claims.writeFailed(4, [&] { ++notStored4; }));
    EXPECT_TRUE(claims.writeFailed(3, [&] { ++notStored3; }));
    // Before any new claim, in queue order.
    EXPECT_EQ(claims.next(4), (std::vector<std::size_t>{3, 4}));
    // The second failure is final: the caller says it, the member stays
    // pending (this process's claim) and is not handed out again.
    EXPECT_FALSE(claims.writeFailed(3, [&] { ++notStored3; }));
    write(4);
    const std::vector<std::size_t> more = claims.next(4);
    EXPECT_EQ(more, (std::vector<std::size_t>{5, 6, 7, 8}));
    // Failed now and never handed out again (the task ended): settled as not stored.
    EXPECT_TRUE(claims.writeFailed(6, [&] { ++notStored4; }));
    claims.settle();
    EXPECT_EQ(notStored3, 0) << "its second try's outcome was the caller's to say";
    EXPECT_EQ(notStored4, 1);
    EXPECT_EQ(holder_->status(keyword_).collected, 3u);
}

TEST_F(SharedTaskTest, AResumedTasksFailedMembersComeOnceAfterItsPendingOnes) {
    int asked = 0;
    MemberClaims claims = claimsOf(*holder_, asked, 50, {2, 9});
    std::vector<std::size_t> handed;
    int rounds = 0;
    for (std::vector<std::size_t> got; !(got = claims.next(8)).empty() && rounds < 10; ++rounds) {
        for (std::size_t p : got) {
            handed.push_back(p);
            write(p);
        }
    }
    ASSERT_EQ(handed.size(), 22u);  // twenty pending, then the two failed ones once
    EXPECT_EQ(std::vector<std::size_t>(handed.end() - 2, handed.end()),
              (std::vector<std::size_t>{2, 9}));
    EXPECT_TRUE(claims.next(8).empty()) << "once only";
}

TEST_F(SharedTaskTest, AStoppedWorkerGetsNeitherClaimsNorItsFailedMembers) {
    int asked = 0;
    MemberClaims mine = claimsOf(*holder_, asked);
    ASSERT_EQ(mine.next(20).size(), 20u);
    SqliteStore other(path_, ProcessIdentity{"machine-b", 7, 1});
    int otherAsked = 0;
    MemberClaims theirs = claimsOf(other, otherAsked, 2, {5});
    EXPECT_TRUE(theirs.next(8).empty());
}

TEST_F(SharedTaskTest, AJoinerSharesADoneSearchOrTakesOverOneItsHolderLetGo) {
    SqliteStore joiner(path_, ProcessIdentity{"machine-b", 7, 1});
    int asked = 0;
    // The search is done: its queue, as stored.
    JoinedTask joined = joinSharedTask(joiner, "LAMP", stopAfter(50, asked), nullptr,
                                       std::chrono::milliseconds(5));
    EXPECT_EQ(joined.outcome, JoinedTask::Share);
    EXPECT_EQ(joined.keyword, keyword_);
    EXPECT_EQ(joined.task.queue.size(), 20u);

    // A task whose holder still searches: the joiner waits until it stops...
    ASSERT_EQ(holder_->claimTask("desk", ClaimMode::NewSearch).outcome, TaskClaim::Claimed);
    asked = 0;
    joined = joinSharedTask(joiner, "desk", stopAfter(3, asked), nullptr,
                            std::chrono::milliseconds(5));
    EXPECT_EQ(joined.outcome, JoinedTask::Stopped);
    EXPECT_GT(asked, 3);
    // ...and makes the search itself once the holder lets it go unsearched.
    ASSERT_TRUE(holder_->release("desk"));
    asked = 0;
    joined = joinSharedTask(joiner, "desk", stopAfter(50, asked), nullptr,
                            std::chrono::milliseconds(5));
    EXPECT_EQ(joined.outcome, JoinedTask::Search);
    EXPECT_EQ(holder_->claimTask("desk", ClaimMode::Resume).outcome, TaskClaim::Held)
        << "the joiner holds it now";
}

}  // namespace
}  // namespace collector
