// The task state kept beside the keyword tables: what each step of a task
// writes, what a resume reads back, and how a file from before states were
// kept is read. Real SQLite files in temporary folders, read back through a
// connection of their own.

#include "store/sqlite/task_state.h"

#include <gtest/gtest.h>

#include "store/sqlite/task_database.h"
#include "store_test_support.h"
#include "temp_dir.h"

namespace collector {
namespace {

using testing::gbkText;
using testing::numberedRecord;
using testing::RawDatabase;
using testing::TempDir;

// Each test gets a fresh temporary folder holding a prepared database at date/lingshishuj.mdb.
// Members are destroyed in reverse order, so state_ and db_ go before dir_ removes the folder.
class TaskStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = (dir_ / "date" / "lingshishuj.mdb").string();
        ASSERT_TRUE(db_.prepareTemporaryDatabase(path_));
    }
    // A new search with `ids` queued, as a task runs it.
    void startTask(const std::string& k, const std::vector<std::string>& ids) {
        // The table goes into the same folder and file that SetUp prepared. The order here is
        // table, then search state, then queue, and every step must succeed before the test goes
        // on.
        ASSERT_EQ(db_.createTaskTable((dir_ / "date").string(), "lingshishuj.mdb", k,
                                      taskTableColumns()),
                  0);
        ASSERT_TRUE(state_.beginSearch(k));
        ASSERT_TRUE(state_.recordQueue(k, ids));
    }
    // Reads the rows back through the database and keeps only the company column.
    // numberedRecord(name) stores "name-0" there, so tests can check both which rows exist and
    // their order.
    std::vector<std::string> companies(const std::string& k) {
        std::vector<std::string> out;
        for (const ContactRecord& r : db_.reloadTaskRows(k)) out.push_back(r[kCompany]);
        return out;
    }

    TempDir dir_;
    std::string path_;
    TaskDatabase db_;
    // Built from db_, which is declared above it and so is already constructed when this
    // initialiser runs.
    TaskStateStore state_{db_};
};

TEST_F(TaskStateTest, ATaskMovesFromPendingToCompleteMemberByMember) {
    const std::string k = gbkText("灯具");
    ASSERT_EQ(db_.createTaskTable((dir_ / "date").string(), "lingshishuj.mdb", k,
                                  taskTableColumns()),
              0);
    ASSERT_TRUE(state_.beginSearch(k));
    TaskStatus st = state_.status(k);
    EXPECT_TRUE(st.tracked);
    EXPECT_EQ(st.search, SearchState::Pending);
    EXPECT_STREQ(st.word(), "unfinished");

    // Queued IDs are kept as given, repeats included, so the queue has 3 entries and all 3 start
    // out pending.
    ASSERT_TRUE(state_.recordQueue(k, {"a", "b", "a"}));  // duplicates stay
    st = state_.status(k);
    EXPECT_EQ(st.queued, 3u);
    EXPECT_EQ(st.pending, 3u);
    EXPECT_STREQ(st.word(), "unfinished");

    // Positions count from 1 and follow the queue. Here position 1 is collected after 2 tries, and
    // position 2 fails after 8 tries with a reason.
    ASSERT_TRUE(state_.recordMember(k, 1, numberedRecord("a"), MemberState::Collected, 2));
    ASSERT_TRUE(state_.recordMember(k, 2, ContactRecord{}, MemberState::Failed, 8, "member card: HTTP 503"));
    st = state_.status(k);
    // A failed member with an empty record still takes a row, so rows is 2 while collected is 1.
    EXPECT_EQ(st.rows, 2u);
    EXPECT_EQ(st.collected, 1u);
    EXPECT_EQ(st.failed, 1u);
    EXPECT_EQ(st.pending, 1u);
    EXPECT_STREQ(st.word(), "unfinished");

    ASSERT_TRUE(state_.recordMember(k, 3, numberedRecord("c"), MemberState::Collected, 2));
    st = state_.status(k);
    // With nothing pending left, a single failed member makes the task read as "failed" rather
    // than "unfinished".
    EXPECT_STREQ(st.word(), "failed");  // only a failed member is left

    const auto stored = state_.load(k);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->queue, (std::vector<std::string>{"a", "b", "a"}));
    // Only position 2 failed, so it is the only one a resume would fetch again.
    EXPECT_EQ(stored->positionsToResume(), (std::vector<std::size_t>{2}));
    EXPECT_EQ(stored->tries, (std::vector<std::size_t>{2, 8, 2}));

    const auto rows = state_.rowStates(k);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_FALSE(rows[0].failed);
    EXPECT_TRUE(rows[1].failed);
    EXPECT_EQ(rows[1].error, "member card: HTTP 503");
    EXPECT_FALSE(rows[2].failed);

    // The failed member collected later: its row is updated where it stands.
    ASSERT_TRUE(state_.recordMember(k, 2, numberedRecord("b"), MemberState::Collected, 2));
    EXPECT_EQ(companies(k), (std::vector<std::string>{"a-0", "b-0", "c-0"}));
    EXPECT_TRUE(state_.status(k).complete());
    EXPECT_EQ(state_.load(k)->tries[1], 10u);
    EXPECT_FALSE(state_.rowStates(k)[1].failed);
}

// Pending positions come first, then failed ones, each in queue order. Pending entries sit at
// indices 3 and 5, which are positions 4 and 6; failed entries at indices 1 and 4 are positions 2
// and 5.
TEST_F(TaskStateTest, ResumeOrderIsPendingThenFailed) {
    StoredTask t;
    t.states = {MemberState::Collected, MemberState::Failed, MemberState::Collected,
                MemberState::Pending, MemberState::Failed, MemberState::Pending};
    EXPECT_EQ(t.positionsToResume(), (std::vector<std::size_t>{4, 6, 2, 5}));
}

// A failed search keeps its error text and still reads as "unfinished". load returns a stored task
// that carries the failed search.
TEST_F(TaskStateTest, AFailedSearchIsUnfinishedAndKeepsNoQueue) {
    const std::string k = gbkText("茶叶");
    ASSERT_EQ(db_.createTaskTable((dir_ / "date").string(), "lingshishuj.mdb", k,
                                  taskTableColumns()),
              0);
    ASSERT_TRUE(state_.beginSearch(k));
    ASSERT_TRUE(state_.recordSearchFailed(k, "search page: HTTP 503"));
    const TaskStatus st = state_.status(k);
    EXPECT_EQ(st.search, SearchState::Failed);
    EXPECT_EQ(st.searchError, "search page: HTTP 503");
    EXPECT_STREQ(st.word(), "unfinished");
    EXPECT_EQ(state_.load(k)->search, SearchState::Failed);
    // The listing of stored keywords is unchanged by the state tables.
    EXPECT_EQ(db_.loadStoredTableNames(), (std::vector<std::string>{"123", k}));
}

// Rows are inserted directly, with no beginSearch, the way a file written before states were kept
// looks.
TEST_F(TaskStateTest, AFileWithoutStateCountsItsTablesAsComplete) {
    const std::string k = gbkText("旧任务");
    ASSERT_EQ(db_.createTaskTable((dir_ / "date").string(), "lingshishuj.mdb", k,
                                  taskTableColumns()),
              0);
    ASSERT_TRUE(db_.insertContactRow(k, numberedRecord("x")));
    ASSERT_TRUE(db_.insertContactRow(k, numberedRecord("y")));
    // Such a table exists but is not tracked. It counts as complete, every row counts as
    // collected, and load finds nothing.
    const TaskStatus st = state_.status(k);
    EXPECT_TRUE(st.exists);
    EXPECT_FALSE(st.tracked);
    EXPECT_TRUE(st.complete());
    EXPECT_EQ(st.rows, 2u);
    EXPECT_EQ(st.collected, 2u);
    EXPECT_FALSE(state_.load(k));
    // rowStates still gives one entry per row, and none of them is marked failed.
    EXPECT_EQ(state_.rowStates(k).size(), 2u);
    EXPECT_FALSE(state_.rowStates(k)[0].failed);
}

TEST_F(TaskStateTest, ClearEmptiesAndRemoveDropsOnlyTheirOwnTask) {
    const std::string a = gbkText("甲"), b = gbkText("乙");
    startTask(a, {"1", "2"});
    startTask(b, {"3"});
    ASSERT_TRUE(state_.recordMember(a, 1, numberedRecord("a1"), MemberState::Collected, 2));
    ASSERT_TRUE(state_.recordMember(b, 1, numberedRecord("b1"), MemberState::Collected, 2));

    // clear empties a's rows and drops its tracking but keeps the table; b is left untouched.
    ASSERT_TRUE(state_.clear(a));
    EXPECT_TRUE(db_.reloadTaskRows(a).empty());
    EXPECT_FALSE(state_.status(a).tracked);
    EXPECT_TRUE(state_.status(a).exists);
    EXPECT_EQ(companies(b), (std::vector<std::string>{"b1-0"}));

    // remove drops b's table and its state. With a already cleared, the member state table is then
    // empty, as read through a separate connection.
    ASSERT_TRUE(state_.remove(b));
    EXPECT_FALSE(state_.status(b).exists);
    EXPECT_EQ(db_.loadStoredTableNames(), (std::vector<std::string>{"123", a}));
    RawDatabase raw(path_);
    EXPECT_TRUE(raw.query("SELECT * FROM MSysMembers").empty());

    // A removed keyword can be a new search again, rows and all.
    startTask(b, {"9"});
    ASSERT_TRUE(state_.recordMember(b, 1, numberedRecord("b9"), MemberState::Collected, 2));
    EXPECT_EQ(companies(b), (std::vector<std::string>{"b9-0"}));
    // Removing a keyword that was never stored returns false.
    EXPECT_FALSE(state_.remove(gbkText("没有")));
}

// The second search starts its counts from zero: one queued member, no failed members carried
// over, no rows.
TEST_F(TaskStateTest, ANewSearchDropsTheStateOfAnEarlierOne) {
    const std::string k = gbkText("重复");
    startTask(k, {"1", "2"});
    ASSERT_TRUE(state_.recordMember(k, 1, numberedRecord("x"), MemberState::Failed, 4, "why"));
    ASSERT_TRUE(state_.clear(k));
    startTask(k, {"5"});
    const TaskStatus st = state_.status(k);
    EXPECT_EQ(st.queued, 1u);
    EXPECT_EQ(st.failed, 0u);
    EXPECT_EQ(st.rows, 0u);
}

TEST_F(TaskStateTest, ABatchStoresItsWritesInOrderAndUndoesOnlyAFailingOne) {
    const std::string k = gbkText("批量");
    ASSERT_EQ(db_.createTaskTable((dir_ / "date").string(), "lingshishuj.mdb", k,
                                  taskTableColumns()),
              0);
    ASSERT_TRUE(state_.beginSearch(k));
    // kind is left unset. These writes are stored as member rows, as the company check below
    // shows.
    auto member = [&](const std::string& keyword, std::size_t position, const char* name) {
        StateWrite w;
        w.keyword = keyword;
        w.position = position;
        w.record = numberedRecord(name);
        w.tries = 2;
        return w;
    };
    StateWrite queue;
    queue.kind = StateWrite::Queue;
    queue.keyword = k;
    queue.queue = {"m1", "m2"};
    // The queue comes first in the batch, so the members find their state;
    // a row for a keyword without a table cannot be stored.
    const auto stored = state_.apply(
        {queue, member(k, 1, "a"), member(gbkText("无表"), 1, "x"), member(k, 2, "b")});
    // apply returns one result per write, in batch order. Only the write for the keyword without a
    // table fails; the writes after it are still stored.
    EXPECT_EQ(stored, (std::vector<bool>{true, true, false, true}));
    EXPECT_EQ(companies(k), (std::vector<std::string>{"a-0", "b-0"}));
    EXPECT_TRUE(state_.status(k).complete());
}

TEST_F(TaskStateTest, KeywordsAndIdsThatAreNotPlainTextStayExact) {
    // A quote in the keyword, GBK and a raw byte in an ID.
    const std::string k = "O'Brien \"x\"";
    // The explicit length keeps exactly the three bytes, including the raw 0xFF.
    const std::string oddId = gbkText("会员") + std::string("\xff_1", 3);
    startTask(k, {oddId});
    // The queue comes back byte for byte, despite quotes in the keyword and non-text bytes in the
    // ID.
    EXPECT_EQ(state_.load(k)->queue, (std::vector<std::string>{oddId}));
    ASSERT_TRUE(state_.recordMember(k, 1, numberedRecord("q"), MemberState::Collected, 2));
    EXPECT_TRUE(state_.status(k).complete());
}

}  // namespace
}  // namespace collector
