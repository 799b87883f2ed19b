// Who may work on a task: one holder at a time, kept in the file. A claim and
// the table it makes are one step; a hold of a process that is gone, or of
// another machine whose heartbeat stopped, is free; only the holder writes.
// Keywords are one task whatever the ASCII letter case. Real SQLite files in
// temporary folders; other processes are stood in for by identities.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "common/settings.h"
#include "store/keyword_identity.h"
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

class TaskHoldTest : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = (dir_ / "date" / "lingshishuj.mdb").string();
        ASSERT_TRUE(db_.prepareTemporaryDatabase(path_));
        ASSERT_TRUE(otherDb_.prepareTemporaryDatabase(path_));
    }
    std::vector<std::string> names() { return db_.loadStoredTableNames(); }

    TempDir dir_;
    std::string path_;
    TaskDatabase db_;
    TaskStateStore mine_{db_};
    // A second connection to the same file, as another process holds it.
    TaskDatabase otherDb_;
    TaskStateStore other_{otherDb_, otherMachine()};
};

TEST_F(TaskHoldTest, ANewSearchMakesItsTableAndItsStateInOneStep) {
    const std::string k = gbkText("灯具");
    const TaskClaim claim = mine_.claimTask(k, ClaimMode::NewSearch);
    ASSERT_EQ(claim.outcome, TaskClaim::Claimed);
    EXPECT_TRUE(claim.searchAgain);
    EXPECT_EQ(names(), (std::vector<std::string>{"123", k}));
    const TaskStatus st = mine_.status(k);
    EXPECT_TRUE(st.tracked);
    EXPECT_EQ(st.search, SearchState::Pending);

    // Asked again once it is stored and free, nothing changes: it is shown.
    ASSERT_TRUE(mine_.recordQueue(k, {"a"}));
    ASSERT_TRUE(mine_.recordMember(k, 1, numberedRecord("a"), MemberState::Collected, 2));
    ASSERT_TRUE(mine_.release(k));
    EXPECT_EQ(other_.claimTask(k, ClaimMode::NewSearch).outcome, TaskClaim::Exists);
    EXPECT_TRUE(mine_.status(k).complete());
    EXPECT_EQ(db_.reloadTaskRows(k).size(), 1u);
}

TEST_F(TaskHoldTest, AHeldTaskIsLeftAloneByEveryoneElse) {
    const std::string k = gbkText("茶叶");
    ASSERT_TRUE(other_.claimTask(k, ClaimMode::NewSearch));
    ASSERT_TRUE(other_.recordQueue(k, {"m1", "m2"}));
    ASSERT_TRUE(other_.recordMember(k, 1, numberedRecord("m1"), MemberState::Collected, 2));

    // Every way in is refused and names the holder; nothing is written.
    for (ClaimMode mode : {ClaimMode::NewSearch, ClaimMode::Restart, ClaimMode::Resume}) {
        const TaskClaim claim = mine_.claimTask(k, mode);
        EXPECT_EQ(claim.outcome, TaskClaim::Held) << static_cast<int>(mode);
        EXPECT_EQ(claim.holder, otherMachine());
    }
    EXPECT_EQ(mine_.clear(k).outcome, TaskClaim::Held);
    EXPECT_EQ(mine_.remove(k).outcome, TaskClaim::Held);
    EXPECT_EQ(mine_.holder(k), otherMachine());
    EXPECT_EQ(other_.holder(k), std::nullopt) << "a holder is not held off by itself";

    // Writes of a process that does not hold the task are refused, so it
    // cannot wipe or double the holder's rows.
    EXPECT_FALSE(mine_.recordQueue(k, {"x"}));
    EXPECT_FALSE(mine_.recordMember(k, 2, numberedRecord("late"), MemberState::Collected, 2));
    EXPECT_FALSE(mine_.beginSearch(k));
    const TaskStatus st = other_.status(k);
    EXPECT_EQ(st.queued, 2u);
    EXPECT_EQ(st.collected, 1u);
    EXPECT_EQ(st.rows, 1u);
}

TEST_F(TaskHoldTest, ARowIsNeverWrittenWithoutItsMembersState) {
    const std::string k = gbkText("旧表");
    ASSERT_EQ(db_.createTaskTable((dir_ / "date").string(), "lingshishuj.mdb", k,
                                  taskTableColumns()),
              0);
    // No state at all, and then a queue that does not reach position 3.
    EXPECT_FALSE(mine_.recordMember(k, 1, numberedRecord("x"), MemberState::Collected, 2));
    ASSERT_TRUE(mine_.beginSearch(k));
    ASSERT_TRUE(mine_.recordQueue(k, {"a", "b"}));
    EXPECT_FALSE(mine_.recordMember(k, 3, numberedRecord("y"), MemberState::Collected, 2));
    EXPECT_TRUE(db_.reloadTaskRows(k).empty());
}

TEST_F(TaskHoldTest, AnotherMachinesHoldLapsesWhenItsHeartbeatStops) {
    Settings s = settings();
    s.leaseSeconds = 30;
    setSettings(s);
    const std::string k = gbkText("钢材");
    ASSERT_TRUE(other_.claimTask(k, ClaimMode::NewSearch));
    EXPECT_EQ(mine_.claimTask(k, ClaimMode::Resume).outcome, TaskClaim::Held);
    ASSERT_TRUE(other_.renewHolds());
    EXPECT_EQ(mine_.claimTask(k, ClaimMode::Resume).outcome, TaskClaim::Held);

    // Its last heartbeat a minute ago: longer than the lease.
    RawDatabase raw(path_, true);
    ASSERT_TRUE(raw.execute("UPDATE MSysTasks SET heartbeat = heartbeat - 60000"));
    const TaskClaim taken = mine_.claimTask(k, ClaimMode::Resume);
    ASSERT_EQ(taken.outcome, TaskClaim::Claimed);
    EXPECT_TRUE(taken.searchAgain) << "its search never gave a queue";
    // The late process's writes are refused from now on.
    EXPECT_FALSE(other_.recordQueue(k, {"late"}));
    EXPECT_TRUE(mine_.recordQueue(k, {"m"}));
    EXPECT_EQ(mine_.load(k)->queue, (std::vector<std::string>{"m"}));
}

#ifndef _WIN32
TEST_F(TaskHoldTest, AHoldOfAProcessOfThisMachineThatIsGoneIsFreeAtOnce) {
    // A process that ran and ended, one that ended but was not reaped yet
    // (killed, its parent not back to wait for it), and this process under a
    // start mark of another (its ID given again to a newer process).
    const pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ProcessIdentity ended = ProcessIdentity::current();
    ended.pid = child;

    const pid_t zombie = fork();
    if (zombie == 0) _exit(0);
    ASSERT_GT(zombie, 0);
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
    ProcessIdentity unreaped = ProcessIdentity::current();
    unreaped.pid = zombie;
    {
        // Its own start mark, read as the store reads it.
        std::ifstream stat("/proc/" + std::to_string(zombie) + "/stat");
        std::string line;
        ASSERT_TRUE(std::getline(stat, line));
        std::istringstream fields(line.substr(line.rfind(')') + 1));
        std::string field;
        for (int n = 3; n <= 22 && (fields >> field); ++n)
            if (n == 3) {
                EXPECT_EQ(field, "Z");
            }
        unreaped.start = std::stoll(field);
    }
    ProcessIdentity reused = ProcessIdentity::current();
    reused.start += 1;

    int n = 0;
    for (const ProcessIdentity& who : {ended, unreaped, reused}) {
        const std::string k = gbkText("钢材") + std::to_string(n++);
        TaskStateStore gone(otherDb_, who);
        ASSERT_TRUE(gone.claimTask(k, ClaimMode::NewSearch));
        EXPECT_EQ(processLiveness(who), Liveness::Gone);
        EXPECT_EQ(mine_.holder(k), std::nullopt);
        EXPECT_EQ(mine_.claimTask(k, ClaimMode::Resume).outcome, TaskClaim::Claimed);
    }
    EXPECT_EQ(waitpid(zombie, &status, 0), zombie);
    EXPECT_EQ(processLiveness(ProcessIdentity::current()), Liveness::Alive);
}
#endif

#ifndef _WIN32
TEST_F(TaskHoldTest, HoldsAndClaimsOfAnOlderBuildAreAnotherMachinesUntilTheirHeartbeatStops) {
    // The state tables as the build before process spaces made them: a hold,
    // a member claim and a queued keyword taken, all under this host name by
    // a process ID that does not run here. That build may have run on a
    // machine of the same name, or in a container.
    const pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    Settings s = settings();
    s.leaseSeconds = 30;
    setSettings(s);
    const std::string older = (dir_ / "date" / "older.mdb").string();
    {
        TaskDatabase made;
        ASSERT_TRUE(made.prepareTemporaryDatabase(older));
    }
    const std::string who = "'" + hostName() + "', " + std::to_string(child) + ", 5";
    const std::string now = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
    {
        RawDatabase raw(older, true);
        ASSERT_TRUE(raw.execute(
            "CREATE TABLE lamp (编号 TEXT, 公司名称 TEXT, 联系人 TEXT, 用户账号 TEXT, 部门 TEXT, "
            "职位 TEXT, 称呼 TEXT, 电话 TEXT, 传真 TEXT, 移动电话 TEXT, 地址 TEXT, 邮编 TEXT, "
            "网站 TEXT);"
            "CREATE TABLE MSysTasks (keyword TEXT PRIMARY KEY, search INTEGER NOT NULL, error "
            "TEXT, queued INTEGER NOT NULL DEFAULT 0, owner_host TEXT, owner_pid INTEGER, "
            "owner_start INTEGER, heartbeat INTEGER, refresh_base INTEGER);"
            "CREATE TABLE MSysMembers (keyword TEXT NOT NULL, position INTEGER NOT NULL, member "
            "BLOB NOT NULL, state INTEGER NOT NULL, tries INTEGER NOT NULL DEFAULT 0, row "
            "INTEGER, error TEXT, collected INTEGER, claim_host TEXT, claim_pid INTEGER, "
            "claim_start INTEGER, claim_beat INTEGER, seq INTEGER, "
            "PRIMARY KEY (keyword, position)) WITHOUT ROWID;"
            "CREATE TABLE MSysQueue (keyword TEXT NOT NULL UNIQUE COLLATE NOCASE, state INTEGER "
            "NOT NULL DEFAULT 0, enqueued INTEGER NOT NULL, owner_host TEXT, owner_pid INTEGER, "
            "owner_start INTEGER, heartbeat INTEGER);"
            "INSERT INTO MSysTasks (keyword, search, queued, owner_host, owner_pid, owner_start, "
            "heartbeat) VALUES ('lamp', 1, 2, " + who + ", " + now + ");"
            "INSERT INTO MSysMembers (keyword, position, member, state, claim_host, claim_pid, "
            "claim_start, claim_beat) VALUES ('lamp', 1, CAST('a' AS BLOB), 0, " + who + ", " +
            now + "), ('lamp', 2, CAST('b' AS BLOB), 0, NULL, NULL, NULL, NULL);"
            "INSERT INTO MSysQueue (keyword, state, enqueued, owner_host, owner_pid, owner_start, "
            "heartbeat) VALUES ('queued', 1, " + now + ", " + who + ", " + now + ");"))
            << raw.lastError();
    }
    TaskDatabase db;
    ASSERT_TRUE(db.prepareTemporaryDatabase(older));
    TaskStateStore state(db);
    const ProcessIdentity recorded{hostName(), child, 5, ""};
    EXPECT_EQ(state.holder("lamp"), recorded);
    EXPECT_EQ(state.claimTask("lamp", ClaimMode::Resume).outcome, TaskClaim::Held);
    const auto free = state.claimMembers("lamp", 5);
    ASSERT_EQ(free.size(), 1u);
    EXPECT_EQ(free[0].position, 2u);
    EXPECT_EQ(state.claimQueued(), std::nullopt);
    {
        RawDatabase raw(older);
        for (const char* column : {"MSysTasks.owner_space", "MSysMembers.claim_space",
                                   "MSysQueue.owner_space"}) {
            const std::string c = column;
            const auto dot = c.find('.');
            EXPECT_EQ(raw.query("SELECT count(*) FROM pragma_table_info('" + c.substr(0, dot) +
                                "') WHERE name='" + c.substr(dot + 1) + "'"),
                      (std::vector<RawDatabase::Row>{{"1"}}))
                << column;
        }
    }

    // Their heartbeats a minute old: everything is free.
    {
        RawDatabase raw(older, true);
        ASSERT_TRUE(raw.execute("UPDATE MSysTasks SET heartbeat = heartbeat - 60000;"
                                "UPDATE MSysMembers SET claim_beat = claim_beat - 60000;"
                                "UPDATE MSysQueue SET heartbeat = heartbeat - 60000;"))
            << raw.lastError();
    }
    EXPECT_EQ(state.holder("lamp"), std::nullopt);
    EXPECT_EQ(state.claimTask("lamp", ClaimMode::Resume).outcome, TaskClaim::Claimed);
    const auto taken = state.claimMembers("lamp", 5);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].position, 1u);
    EXPECT_EQ(state.claimQueued(), std::optional<std::string>("queued"));
}
#endif

TEST_F(TaskHoldTest, ReleasedHoldsAreFreeForOthers) {
    const std::string a = gbkText("甲"), b = gbkText("乙");
    ASSERT_TRUE(other_.claimTask(a, ClaimMode::NewSearch));
    ASSERT_TRUE(other_.claimTask(b, ClaimMode::NewSearch));
    ASSERT_TRUE(other_.release(a));
    EXPECT_EQ(mine_.holder(a), std::nullopt);
    EXPECT_EQ(mine_.holder(b), otherMachine());
    ASSERT_TRUE(other_.releaseAll());
    EXPECT_EQ(mine_.holder(b), std::nullopt);
    EXPECT_TRUE(mine_.remove(b));
}

TEST_F(TaskHoldTest, AnEmptyTableWithoutStateIsSearchedAgainButTheStartTableIsNoTask) {
    const std::string k = gbkText("半截");
    ASSERT_EQ(db_.createTaskTable((dir_ / "date").string(), "lingshishuj.mdb", k,
                                  taskTableColumns()),
              0);
    TaskStatus st = mine_.status(k);
    EXPECT_FALSE(st.tracked);
    EXPECT_STREQ(st.word(), "unfinished");
    const TaskClaim claim = mine_.claimTask(k, ClaimMode::Resume);
    ASSERT_EQ(claim.outcome, TaskClaim::Claimed);
    EXPECT_TRUE(claim.searchAgain);
    EXPECT_TRUE(mine_.status(k).tracked);

    EXPECT_TRUE(mine_.status("123").complete());
    EXPECT_EQ(mine_.claimTask("123", ClaimMode::Resume).outcome, TaskClaim::Exists);
}

TEST_F(TaskHoldTest, AKeywordIsOneTaskWhateverItsAsciiLetterCase) {
    ASSERT_TRUE(mine_.claimTask("LED", ClaimMode::NewSearch));
    ASSERT_TRUE(mine_.recordQueue("LED", {"a", "b"}));
    ASSERT_TRUE(mine_.recordMember("LED", 1, numberedRecord("a"), MemberState::Collected, 2));
    ASSERT_TRUE(mine_.release("LED"));

    EXPECT_EQ(mine_.storedName("led"), "LED");
    const TaskClaim again = other_.claimTask("led", ClaimMode::NewSearch);
    EXPECT_EQ(again.outcome, TaskClaim::Exists);
    EXPECT_EQ(again.keyword, "LED");
    const TaskStatus st = mine_.status("Led");
    EXPECT_EQ(st.queued, 2u);
    EXPECT_EQ(st.collected, 1u);
    EXPECT_EQ(st.rows, 1u);
    EXPECT_EQ(mine_.load("lED")->queue, (std::vector<std::string>{"a", "b"}));

    const TaskClaim removed = mine_.remove("led");
    ASSERT_EQ(removed.outcome, TaskClaim::Claimed);
    EXPECT_EQ(removed.keyword, "LED");
    EXPECT_EQ(names(), (std::vector<std::string>{"123"}));
    RawDatabase raw(path_);
    EXPECT_TRUE(raw.query("SELECT * FROM MSysMembers").empty());
    EXPECT_TRUE(raw.query("SELECT * FROM MSysTasks").empty());
}

TEST_F(TaskHoldTest, AFileWithOneKeywordsStateUnderTwoSpellingsReportsRealCounts) {
    // What an older build left: rows of "led" went into the table LED while
    // their state was kept under "led".
    ASSERT_TRUE(mine_.claimTask("LED", ClaimMode::NewSearch));
    ASSERT_TRUE(mine_.recordQueue("LED", {"a", "b"}));
    for (std::size_t i = 1; i <= 2; ++i)
        ASSERT_TRUE(mine_.recordMember("LED", i, numberedRecord("x"), MemberState::Collected, 2));
    RawDatabase raw(path_, true);
    ASSERT_TRUE(raw.execute(
        "INSERT INTO MSysTasks (keyword, search, queued) VALUES ('led', 1, 2);"
        "INSERT INTO MSysMembers (keyword, position, member, state) VALUES ('led', 1, 'a', 1),"
        " ('led', 2, 'b', 1);"
        "INSERT INTO \"LED\" (\"公司名称\") VALUES ('c'), ('d');"));
    const TaskStatus st = mine_.status("led");
    EXPECT_EQ(st.rows, 4u);
    EXPECT_EQ(st.queued, 4u);
    EXPECT_EQ(st.collected, 4u);
}

TEST(KeywordIdentity, FoldsAsciiLettersOnlyAndReservesTheStateNames) {
    struct Case {
        std::string a, b;
        bool same;
    } cases[] = {
        {"LED", "led", true},
        {"LED", "LEDs", false},
        {gbkText("灯具"), gbkText("灯具"), true},
        // A GBK trail byte in the ASCII range is no letter to fold: these two
        // characters differ only by such a byte.
        {std::string("\x81\x41", 2), std::string("\x81\x61", 2), false},
        {gbkText("ＬＥＤ"), gbkText("ｌｅｄ"), false},  // full-width: two tables in the file
    };
    for (const Case& c : cases) EXPECT_EQ(sameKeyword(c.a, c.b), c.same) << c.a << " / " << c.b;
    for (const char* reserved : {"MSysFoo", "msystasks", "MSYS", "mSyS1"})
        EXPECT_TRUE(isReservedName(reserved)) << reserved;
    for (const char* free : {"MSy", "xMSys", "M Sys"}) EXPECT_FALSE(isReservedName(free)) << free;
}

}  // namespace
}  // namespace collector
