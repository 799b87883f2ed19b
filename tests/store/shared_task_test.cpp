// Workers sharing one keyword's members through the store: each claim is a
// batch nobody else holds, a worker waits while others hold the rest, and one
// whose own writes failed does not wait for itself. Real SQLite files;
// other workers are stood in for by identities (this process, so alive).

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

    testing::TempDir dir_;
    std::string path_;
    std::string keyword_ = "lamp";
    std::unique_ptr<SqliteStore> holder_;
};

TEST_F(SharedTaskTest, EachClaimIsABatchNobodyElseHolds) {
    SqliteStore other(path_, ProcessIdentity{"machine-b", 7, 1});  // live while its lease runs
    int asked = 0;
    std::set<std::size_t> seen;
    for (Store* s : {static_cast<Store*>(holder_.get()), static_cast<Store*>(&other),
                     static_cast<Store*>(holder_.get())}) {
        const std::vector<std::size_t> got = claimSharedMembers(*s, keyword_, 6, stopAfter(50, asked));
        ASSERT_EQ(got.size(), 6u);
        for (std::size_t p : got) EXPECT_TRUE(seen.insert(p).second) << "position " << p << " twice";
    }
}

TEST_F(SharedTaskTest, AWorkerWhoseOwnWritesFailedDoesNotWaitForItself) {
    // Every member claimed by this process and none written (their writes
    // failed): nobody else will write them while it lives, so asking for
    // more ends instead of waiting.
    int asked = 0;
    ASSERT_EQ(claimSharedMembers(*holder_, keyword_, 20, stopAfter(50, asked)).size(), 20u);
    const std::vector<std::size_t> more = claimSharedMembers(*holder_, keyword_, 8, stopAfter(50, asked));
    EXPECT_TRUE(more.empty());
    EXPECT_LE(asked, 3) << "it waited for members only it holds";
    EXPECT_EQ(holder_->status(keyword_).pending, 20u) << "they stay pending for a resume";
}

TEST_F(SharedTaskTest, AWorkerWaitsWhileAnotherLiveWorkerHoldsTheRest) {
    // This process holds every member left: a worker of another machine
    // waits for them, until it stops.
    int asked = 0;
    ASSERT_EQ(claimSharedMembers(*holder_, keyword_, 20, stopAfter(50, asked)).size(), 20u);
    SqliteStore other(path_, ProcessIdentity{"machine-b", 7, 1});
    const std::vector<std::size_t> more = claimSharedMembers(other, keyword_, 8, stopAfter(3, asked));
    EXPECT_TRUE(more.empty());
    EXPECT_GT(asked, 3) << "it ended by the stop, after waiting";
}

}  // namespace
}  // namespace collector
