// A refresh of a stored task in the file: who may take it, how its new
// members are queued after the others, what each member keeps of when it was
// first collected, and how files of older builds (no such times, or no task
// state at all) take part. Real SQLite files in temporary folders, looked at
// through a connection of their own.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "store/sqlite/task_database.h"
#include "store/sqlite/task_state.h"
#include "store_test_support.h"
#include "temp_dir.h"

namespace collector {
namespace {

using testing::gbkText;
using testing::numberedRecord;
using testing::RawDatabase;
using testing::TempDir;

ProcessIdentity otherMachine() {
    ProcessIdentity who;
    who.host = "another-machine";
    who.pid = 4242;
    who.start = 17;
    return who;
}

class TaskRefreshTest : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = (dir_ / "date" / "lingshishuj.mdb").string();
        ASSERT_TRUE(db_.prepareTemporaryDatabase(path_));
    }
    // A complete task: `ids` queued and collected at times 1000, 2000, ...
    void completeTask(const std::string& k, const std::vector<std::string>& ids) {
        ASSERT_TRUE(state_.claimTask(k, ClaimMode::NewSearch));
        ASSERT_TRUE(state_.recordQueue(k, ids));
        for (std::size_t i = 0; i < ids.size(); ++i)
            ASSERT_TRUE(member(k, i + 1, MemberState::Collected, 1000 * (i + 1)));
        ASSERT_TRUE(state_.release(k));
    }
    bool member(const std::string& k, std::size_t position, MemberState s, std::int64_t at) {
        StateWrite w;
        w.keyword = k;
        w.position = position;
        w.record = numberedRecord(k + std::to_string(position));
        w.state = s;
        w.tries = 2;
        w.collectedAtMs = at;
        if (s == MemberState::Failed) w.error = "member card: HTTP 500";
        return state_.apply({w}).front();
    }
    bool extend(TaskStateStore& store, const std::string& k, std::size_t before,
                std::vector<std::string> added) {
        StateWrite w;
        w.kind = StateWrite::Extend;
        w.keyword = k;
        w.position = before;
        w.queue = std::move(added);
        return store.apply({w}).front();
    }
    std::vector<std::int64_t> times(const std::string& k) {
        std::vector<std::int64_t> out;
        for (const RowState& s : state_.rowStates(k)) out.push_back(s.collectedAtMs);
        return out;
    }
    std::vector<bool> fresh(const std::string& k) {
        std::vector<bool> out;
        for (const RowState& s : state_.rowStates(k)) out.push_back(s.fresh);
        return out;
    }

    TempDir dir_;
    std::string path_;
    TaskDatabase db_;
    TaskStateStore state_{db_};
};

TEST_F(TaskRefreshTest, NewMembersAreQueuedAfterTheOthersAndCollectedWithTheirOwnTimes) {
    const std::string k = gbkText("灯具");
    completeTask(k, {"a", "b", "a"});

    const TaskClaim claim = state_.claimTask(k, ClaimMode::Refresh);
    ASSERT_EQ(claim.outcome, TaskClaim::Claimed);
    EXPECT_FALSE(claim.searchAgain);
    // Only the holder extends, and only from the queue it saw.
    TaskDatabase otherDb;
    ASSERT_TRUE(otherDb.prepareTemporaryDatabase(path_));
    TaskStateStore other(otherDb, otherMachine());
    EXPECT_FALSE(extend(other, k, 3, {"x"}));
    EXPECT_FALSE(extend(state_, k, 2, {"x"}));
    EXPECT_FALSE(extend(state_, k, 4, {"x"}));
    ASSERT_TRUE(extend(state_, k, 3, {"c", "d"}));

    TaskStatus st = state_.status(k);
    EXPECT_EQ(st.queued, 5u);
    EXPECT_EQ(st.pending, 2u);
    EXPECT_STREQ(st.word(), "unfinished");
    EXPECT_TRUE(st.refreshed);
    EXPECT_EQ(st.refreshAdded, 2u);
    const auto kept = state_.load(k);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->queue, (std::vector<std::string>{"a", "b", "a", "c", "d"}));
    EXPECT_EQ(kept->positionsToResume(), (std::vector<std::size_t>{4, 5}));

    // A failed new member has no collected time; collected later, it gets
    // the time of that collection, and keeps it when written again.
    ASSERT_TRUE(member(k, 4, MemberState::Failed, 7000));
    ASSERT_TRUE(member(k, 5, MemberState::Collected, 8000));
    EXPECT_EQ(times(k), (std::vector<std::int64_t>{1000, 2000, 3000, 0, 8000}));
    ASSERT_TRUE(member(k, 4, MemberState::Collected, 9000));
    ASSERT_TRUE(member(k, 4, MemberState::Collected, 9500));
    EXPECT_EQ(times(k), (std::vector<std::int64_t>{1000, 2000, 3000, 9000, 8000}));
    EXPECT_EQ(fresh(k), (std::vector<bool>{false, false, false, true, true}));
    EXPECT_EQ(db_.reloadTaskRows(k).size(), 5u);
    ASSERT_TRUE(state_.release(k));

    // A refresh that finds nothing new clears the marks of the last one.
    ASSERT_TRUE(state_.claimTask(k, ClaimMode::Refresh));
    ASSERT_TRUE(extend(state_, k, 5, {}));
    st = state_.status(k);
    EXPECT_TRUE(st.complete());
    EXPECT_EQ(st.refreshAdded, 0u);
    EXPECT_EQ(fresh(k), std::vector<bool>(5, false));
    EXPECT_EQ(times(k), (std::vector<std::int64_t>{1000, 2000, 3000, 9000, 8000}));
}

TEST_F(TaskRefreshTest, OnlyAStoredCompleteTaskThatNobodyElseHoldsIsRefreshed) {
    const std::string k = "lamp";
    ASSERT_TRUE(state_.claimTask(k, ClaimMode::NewSearch));
    // A search not done, pending members, failed members: resume it first.
    EXPECT_EQ(state_.claimTask(k, ClaimMode::Refresh).outcome, TaskClaim::Incomplete);
    ASSERT_TRUE(state_.recordQueue(k, {"a", "b"}));
    ASSERT_TRUE(member(k, 1, MemberState::Collected, 1));
    EXPECT_EQ(state_.claimTask(k, ClaimMode::Refresh).outcome, TaskClaim::Incomplete);
    ASSERT_TRUE(member(k, 2, MemberState::Failed, 2));
    EXPECT_EQ(state_.claimTask(k, ClaimMode::Refresh).outcome, TaskClaim::Incomplete);
    ASSERT_TRUE(member(k, 2, MemberState::Collected, 3));
    ASSERT_TRUE(state_.release(k));

    TaskDatabase otherDb;
    ASSERT_TRUE(otherDb.prepareTemporaryDatabase(path_));
    TaskStateStore other(otherDb, otherMachine());
    ASSERT_TRUE(other.claimTask(k, ClaimMode::Refresh));
    const TaskClaim held = state_.claimTask(k, ClaimMode::Refresh);
    EXPECT_EQ(held.outcome, TaskClaim::Held);
    EXPECT_EQ(held.holder, otherMachine());
    ASSERT_TRUE(other.release(k));
    // Any letter case names the stored task.
    const TaskClaim mine = state_.claimTask("LAMP", ClaimMode::Refresh);
    ASSERT_EQ(mine.outcome, TaskClaim::Claimed);
    EXPECT_EQ(mine.keyword, "lamp");

    EXPECT_EQ(state_.claimTask("unknown", ClaimMode::Refresh).outcome, TaskClaim::Missing);
    EXPECT_EQ(state_.claimTask("123", ClaimMode::Refresh).outcome, TaskClaim::Missing);
    EXPECT_EQ(state_.claimTask("MSysTasks", ClaimMode::Refresh).outcome, TaskClaim::Failed);
}

TEST_F(TaskRefreshTest, ATableOfAnOlderBuildIsRefreshedFromItsRows) {
    // Rows without any task state, as a build before states were kept left them.
    {
        RawDatabase raw(path_, true);
        ASSERT_TRUE(raw.ok());
        ASSERT_TRUE(raw.execute(
            "CREATE TABLE old (编号 TEXT, 公司名称 TEXT, 联系人 TEXT, 用户账号 TEXT, 部门 TEXT, "
            "职位 TEXT, 称呼 TEXT, 电话 TEXT, 传真 TEXT, 移动电话 TEXT, 地址 TEXT, 邮编 TEXT, "
            "网站 TEXT);"
            "INSERT INTO old (公司名称, 用户账号) VALUES ('A', 'alpha'), ('B', '张三'), ('C', '');"
            "CREATE TABLE empty (编号 TEXT, 公司名称 TEXT, 联系人 TEXT, 用户账号 TEXT, 部门 TEXT, "
            "职位 TEXT, 称呼 TEXT, 电话 TEXT, 传真 TEXT, 移动电话 TEXT, 地址 TEXT, 邮编 TEXT, "
            "网站 TEXT);"))
            << raw.lastError();
    }
    EXPECT_EQ(state_.claimTask("empty", ClaimMode::Refresh).outcome, TaskClaim::Incomplete);
    ASSERT_EQ(state_.claimTask("old", ClaimMode::Refresh).outcome, TaskClaim::Claimed);
    const auto kept = state_.load("old");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->queue, (std::vector<std::string>{"alpha", gbkText("张三"), ""}));
    EXPECT_EQ(kept->states, std::vector<MemberState>(3, MemberState::Collected));
    ASSERT_TRUE(extend(state_, "old", 3, {"beta"}));
    ASSERT_TRUE(member("old", 4, MemberState::Collected, 5000));
    // The rows stay as they were, the times of the old ones are not known.
    const auto rows = db_.reloadTaskRows("old");
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[1][kCompany], "B");
    EXPECT_EQ(times("old"), (std::vector<std::int64_t>{0, 0, 0, 5000}));
    EXPECT_TRUE(state_.status("old").complete());
}

TEST_F(TaskRefreshTest, StateTablesOfAnOlderBuildGetTheNewColumns) {
    // The state tables as the build before refreshes (and member claims) made them.
    {
        RawDatabase raw(path_, true);
        ASSERT_TRUE(raw.ok());
        ASSERT_TRUE(raw.execute(
            "CREATE TABLE lamp (编号 TEXT, 公司名称 TEXT, 联系人 TEXT, 用户账号 TEXT, 部门 TEXT, "
            "职位 TEXT, 称呼 TEXT, 电话 TEXT, 传真 TEXT, 移动电话 TEXT, 地址 TEXT, 邮编 TEXT, "
            "网站 TEXT);"
            "INSERT INTO lamp (公司名称, 用户账号) VALUES ('A', 'a');"
            "CREATE TABLE MSysTasks (keyword TEXT PRIMARY KEY, search INTEGER NOT NULL, error "
            "TEXT, queued INTEGER NOT NULL DEFAULT 0, owner_host TEXT, owner_pid INTEGER, "
            "owner_start INTEGER, heartbeat INTEGER);"
            "CREATE TABLE MSysMembers (keyword TEXT NOT NULL, position INTEGER NOT NULL, member "
            "BLOB NOT NULL, state INTEGER NOT NULL, tries INTEGER NOT NULL DEFAULT 0, row "
            "INTEGER, error TEXT, PRIMARY KEY (keyword, position)) WITHOUT ROWID;"
            "INSERT INTO MSysTasks (keyword, search, queued) VALUES ('lamp', 1, 1);"
            "INSERT INTO MSysMembers (keyword, position, member, state, tries, row) "
            "VALUES ('lamp', 1, CAST('a' AS BLOB), 1, 2, 1);"))
            << raw.lastError();
    }
    TaskDatabase db;
    ASSERT_TRUE(db.prepareTemporaryDatabase(path_));
    TaskStateStore state(db);
    EXPECT_TRUE(state.status("lamp").complete());
    EXPECT_FALSE(state.status("lamp").refreshed);
    ASSERT_TRUE(state.claimTask("lamp", ClaimMode::Refresh));
    ASSERT_TRUE(extend(state, "lamp", 1, {"b"}));
    RawDatabase raw(path_);
    EXPECT_EQ(raw.query("SELECT position, collected IS NULL FROM MSysMembers ORDER BY position"),
              (std::vector<RawDatabase::Row>{{"1", "1"}, {"2", "1"}}));
    EXPECT_EQ(raw.query("SELECT queued, refresh_base FROM MSysTasks WHERE keyword='lamp'"),
              (std::vector<RawDatabase::Row>{{"2", "1"}}));
    // The members' claims too: the new member is claimed by this process.
    const auto claimed = state.claimMembers("lamp", 5);
    ASSERT_EQ(claimed.size(), 1u);
    EXPECT_EQ(claimed[0].position, 2u);
    EXPECT_EQ(claimed[0].member, "b");
    EXPECT_EQ(raw.query("SELECT position, claim_pid FROM MSysMembers WHERE claim_pid IS NOT NULL"),
              (std::vector<RawDatabase::Row>{{"2", std::to_string(state.self().pid)}}));
}

TEST_F(TaskRefreshTest, ProcessesOpeningAnOlderFileAtOnceEachFindTheStateTablesUpToDate) {
    // Workers of a new build started together on a file of an older one:
    // each connection brings the state tables up to date, or finds them so,
    // and none fails for the others' steps. Eight connections at a time, as
    // eight processes would, on a fresh older file each round.
    constexpr int kRounds = 20, kConnections = 8;
    for (int round = 0; round < kRounds; ++round) {
        const std::string path = (dir_ / ("older" + std::to_string(round) + ".mdb")).string();
        {
            TaskDatabase made;
            ASSERT_TRUE(made.prepareTemporaryDatabase(path));
            RawDatabase raw(path, true);
            ASSERT_TRUE(raw.execute(
                "CREATE TABLE lamp (编号 TEXT, 公司名称 TEXT, 联系人 TEXT, 用户账号 TEXT, "
                "部门 TEXT, 职位 TEXT, 称呼 TEXT, 电话 TEXT, 传真 TEXT, 移动电话 TEXT, 地址 TEXT, "
                "邮编 TEXT, 网站 TEXT);"
                "CREATE TABLE MSysTasks (keyword TEXT PRIMARY KEY, search INTEGER NOT NULL, error "
                "TEXT, queued INTEGER NOT NULL DEFAULT 0);"
                "CREATE TABLE MSysMembers (keyword TEXT NOT NULL, position INTEGER NOT NULL, "
                "member BLOB NOT NULL, state INTEGER NOT NULL, tries INTEGER NOT NULL DEFAULT 0, "
                "row INTEGER, error TEXT, PRIMARY KEY (keyword, position)) WITHOUT ROWID;"
                "INSERT INTO MSysTasks (keyword, search, queued) VALUES ('lamp', 1, 1);"
                "INSERT INTO MSysMembers (keyword, position, member, state) "
                "VALUES ('lamp', 1, CAST('a' AS BLOB), 0);"))
                << raw.lastError();
        }
        std::vector<std::unique_ptr<TaskDatabase>> files;
        for (int i = 0; i < kConnections; ++i) {
            files.push_back(std::make_unique<TaskDatabase>());
            ASSERT_TRUE(files.back()->prepareTemporaryDatabase(path));
        }
        std::atomic<int> ready{0};
        std::vector<int> found(kConnections, 0);
        std::vector<std::thread> starts;
        for (int i = 0; i < kConnections; ++i)
            starts.emplace_back([&, i] {
                TaskStateStore state(*files[static_cast<std::size_t>(i)]);
                ++ready;
                while (ready < kConnections) std::this_thread::yield();
                const auto task = state.load("lamp");
                found[static_cast<std::size_t>(i)] = task ? static_cast<int>(task->queue.size()) : -1;
            });
        for (auto& t : starts) t.join();
        EXPECT_EQ(found, std::vector<int>(kConnections, 1)) << "round " << round;
    }
}

}  // namespace
}  // namespace collector
