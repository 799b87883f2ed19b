// collector-cli when it meets another process, another spelling or a signal:
// two processes on one keyword and one file, LED and led, a table begun by an
// older build, names the task state reserves, Ctrl+C and SIGTERM mid-run, and
// arguments it cannot use. Real children against the simulator on 127.0.0.1,
// a real database file in a temporary folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "child_process.h"
#include "cli_fixture.h"
#include "signalled_child.h"
#include "common/gbk_text.h"
#include "marketsim/marketsim.h"
#include "store/sqlite/task_database.h"
#include "store/sqlite/task_state.h"
#include "temp_dir.h"
#include "tsv_output.h"


namespace collector {
namespace {

using namespace std::chrono_literals;
using marketsim::Route;
using testing::ChildResult;
using testing::runChild;
#ifndef _WIN32
using testing::readFile;
using testing::SignalledChild;
#endif
using testing::TempDir;


std::size_t countLines(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

class CliOwnershipTest : public testing::CliFixture {
protected:
    ChildResult cli(std::vector<std::string> args, std::map<std::string, std::string> extra = {}) {
        args.insert(args.begin(), {"--db", db_});
        auto e = env();
        for (auto& [k, v] : extra) e[k] = v;
        return runChild(COLLECTOR_CLI_PATH, args, e);
    }
    std::vector<std::string> storedNames() {
        TaskDatabase d;
        EXPECT_TRUE(d.prepareTemporaryDatabase(db_));
        return d.loadStoredTableNames();
    }
    // Slow answers, so a run is surely still going when the test acts.
    void slowDown(int ms = 20) {
        marketsim::Faults f;
        f.delay = 1.0;
        f.delayMs = ms;
        sim_->setFaults(f);
    }
    void waitForCards(std::size_t n) {
        while (sim_->requestCount(Route::Card) < n) std::this_thread::sleep_for(2ms);
    }

};

#ifndef _WIN32

// The lines a run printed, sorted (a queue may name one member twice).
std::vector<std::string> sortedLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST_F(CliOwnershipTest, ASecondProcessJoinsAKeywordBeingCollectedButLeavesItsTaskAlone) {
    const std::string keyword = gbk::fromUtf8("灯具");
    slowDown();
    SignalledChild first({"--db", db_, "灯具"}, env(), dir_ / "first.out", dir_ / "first.err");
    ASSERT_TRUE(first.started());
    waitForCards(5);

    // Resuming, re-collecting or deleting it is refused with the holder
    // named; the file is not touched.
    const std::string holder = "pid " + std::to_string(first.pid());
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--resume", "灯具"}, {"--recollect", "灯具"},
          {"--delete", "灯具"}}) {
        const ChildResult second = cli(args);
        EXPECT_EQ(second.exitCode, 1) << args.front() << "\n" << second.err;
        EXPECT_NE(second.err.find(holder), std::string::npos) << second.err;
        EXPECT_EQ(second.out, "");
    }
    const ChildResult st = cli({"--status"});
    EXPECT_NE(st.out.find("\tcollecting: "), std::string::npos) << st.out;
    EXPECT_NE(st.out.find(holder), std::string::npos) << st.out;

    // Collecting it joins the holder: it says whom it joins, takes members
    // of its own and stays until the keyword is complete.
    const ChildResult joined = cli({"灯具"});
    EXPECT_EQ(joined.exitCode, 0) << joined.err;
    EXPECT_NE(joined.err.find("joining"), std::string::npos) << joined.err;
    EXPECT_NE(joined.err.find(holder), std::string::npos) << joined.err;
    EXPECT_TRUE(status(keyword).complete());

    sim_->setFaults({});
    const ChildResult done = first.wait();
    EXPECT_EQ(done.exitCode, 0) << done.err;
    // Each member printed by one of them, exactly one row each, in queue order.
    std::string expectedOut;
    for (const auto& r : expectedTable(keyword)) expectedOut += cli::tsvLine(keyword, r);
    EXPECT_EQ(sortedLines(done.out + joined.out), sortedLines(expectedOut));
    EXPECT_EQ(table(keyword), expectedTable(keyword));
    // Once it is done and its holder gone, the keyword is anyone's again.
    EXPECT_EQ(cli({"--status"}).out.find("collecting: "), std::string::npos);
    EXPECT_EQ(cli({"灯具"}).exitCode, 0);
}

TEST_F(CliOwnershipTest, TwoProcessesStartedTogetherOnOneKeywordStoreEachMemberOnce) {
    const std::string keyword = gbk::fromUtf8("灯具");
    slowDown(5);
    SignalledChild a({"--db", db_, "灯具"}, env(), dir_ / "a.out", dir_ / "a.err");
    SignalledChild b({"--db", db_, "灯具"}, env(), dir_ / "b.out", dir_ / "b.err");
    ASSERT_TRUE(a.started() && b.started());
    const ChildResult ra = a.wait(), rb = b.wait();
    // One searched; the other joined it, or came after the first had
    // finished and printed the stored rows.
    EXPECT_EQ(ra.exitCode, 0) << ra.err;
    EXPECT_EQ(rb.exitCode, 0) << rb.err;
    EXPECT_EQ(sim_->requestCount(Route::Search), 1u);
    EXPECT_EQ(table(keyword), expectedTable(keyword));
    const TaskStatus st = status(keyword);
    EXPECT_TRUE(st.complete());
    EXPECT_EQ(st.rows, 40u);
    EXPECT_EQ(st.queued, 40u);
}

// Two workers on one keyword of 200 members and one file, the second started
// while the first collects: they split the members.
class CliJoinTest : public CliOwnershipTest {
protected:
    void SetUp() override {
        CliOwnershipTest::SetUp();
        marketsim::Options o;
        o.members = 200;
        sim_ = std::make_unique<marketsim::Simulator>(o);
        ASSERT_TRUE(sim_->start());
        slowDown(10);
    }
    std::string expectedOut(const std::string& keyword) {
        std::string out;
        for (const auto& r : expectedTable(keyword)) out += cli::tsvLine(keyword, r);
        return out;
    }
};

TEST_F(CliJoinTest, TwoWorkersSplitTheMembersOfOneKeyword) {
    const std::string keyword = gbk::fromUtf8("灯具");
    SignalledChild a({"--db", db_, "灯具"}, env(), dir_ / "a.out", dir_ / "a.err");
    ASSERT_TRUE(a.started());
    waitForCards(3);
    SignalledChild b({"--db", db_, "灯具"}, env(), dir_ / "b.out", dir_ / "b.err");
    ASSERT_TRUE(b.started());
    const ChildResult ra = a.wait(), rb = b.wait();
    EXPECT_EQ(ra.exitCode, 0) << ra.err;
    EXPECT_EQ(rb.exitCode, 0) << rb.err;
    EXPECT_NE(rb.err.find("joining"), std::string::npos) << rb.err;
    // Both did a share; every member was printed once, by one of them, and
    // its card fetched once.
    EXPECT_GT(countLines(ra.out), 0u);
    EXPECT_GT(countLines(rb.out), 0u);
    EXPECT_EQ(countLines(ra.out) + countLines(rb.out), 200u);
    EXPECT_EQ(sortedLines(ra.out + rb.out), sortedLines(expectedOut(keyword)));
    EXPECT_EQ(sim_->requestCount(Route::Card), 200u);
    EXPECT_EQ(sim_->requestCount(Route::Search), 1u);
    // One row per member, in queue order, and a true status.
    EXPECT_EQ(table(keyword), expectedTable(keyword));
    const TaskStatus st = status(keyword);
    EXPECT_TRUE(st.complete());
    EXPECT_EQ(st.rows, 200u);
}

// Two machines of one host name, stood in for by a second process namespace
// on this host (as a container is): a worker there is another machine's.
// Resuming the keyword there is refused while its holder's lease runs (its
// process ID, missing there, proves nothing), and collecting it joins.
TEST_F(CliJoinTest, AWorkerInAnotherProcessNamespaceOfThisHostJoinsAndTakesNothingOver) {
    if (const std::string why = testing::ownPidNamespaceUnavailable(); !why.empty())
        GTEST_SKIP() << why;
    const std::string keyword = gbk::fromUtf8("灯具");
    slowDown(20);
    SignalledChild a({"--db", db_, "灯具"}, env(), dir_ / "a.out", dir_ / "a.err");
    ASSERT_TRUE(a.started());
    waitForCards(3);
    auto elsewhere = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--db", db_});
        return testing::runInOwnPidNamespace(COLLECTOR_CLI_PATH, args, env());
    };
    const ChildResult resumed = elsewhere({"--resume", "灯具"});
    EXPECT_EQ(resumed.exitCode, 1) << resumed.err;
    EXPECT_NE(resumed.err.find("pid " + std::to_string(a.pid())), std::string::npos)
        << resumed.err;
    EXPECT_EQ(resumed.out, "");
    const ChildResult joined = elsewhere({"灯具"});
    const ChildResult ra = a.wait();
    EXPECT_EQ(ra.exitCode, 0) << ra.err;
    EXPECT_EQ(joined.exitCode, 0) << joined.err;
    EXPECT_NE(joined.err.find("joining"), std::string::npos) << joined.err;
    for (const std::string& err : {ra.err, joined.err})
        EXPECT_EQ(err.find("taken over"), std::string::npos) << err;
    // Each card fetched once; the rows each printed add up to the keyword's.
    EXPECT_EQ(sim_->requestCount(Route::Card), 200u);
    EXPECT_EQ(sim_->requestCount(Route::Search), 1u);
    EXPECT_GT(countLines(joined.out), 0u);
    EXPECT_EQ(countLines(ra.out) + countLines(joined.out), 200u);
    EXPECT_EQ(sortedLines(ra.out + joined.out), sortedLines(expectedOut(keyword)));
    EXPECT_EQ(table(keyword), expectedTable(keyword));
    EXPECT_TRUE(status(keyword).complete());
}

TEST_F(CliJoinTest, TheMembersOfAKilledJoinerAreTakenOver) {
    const std::string keyword = gbk::fromUtf8("灯具");
    SignalledChild a({"--db", db_, "灯具"}, env(), dir_ / "a.out", dir_ / "a.err");
    ASSERT_TRUE(a.started());
    waitForCards(3);
    SignalledChild b({"--db", db_, "灯具"}, env(), dir_ / "b.out", dir_ / "b.err");
    ASSERT_TRUE(b.started());
    // Killed once it stored rows of its own, with members claimed in hand.
    while (readFile(dir_ / "b.out").empty()) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(b.signal(SIGKILL));
    const ChildResult rb = b.wait();
    EXPECT_EQ(rb.signal, SIGKILL);

    const ChildResult ra = a.wait();
    EXPECT_EQ(ra.exitCode, 0) << ra.err;
    // What the killed one printed was stored; the first did all the rest.
    EXPECT_EQ(sortedLines(ra.out + rb.out), sortedLines(expectedOut(keyword)));
    EXPECT_EQ(table(keyword), expectedTable(keyword));
    EXPECT_TRUE(status(keyword).complete());
}

TEST_F(CliJoinTest, AWorkerJoinsAResumedTaskAndTheResumerStoresEveryRowItCollects) {
    const std::string keyword = gbk::fromUtf8("灯具");
    {
        SignalledChild cut({"--db", db_, "灯具"}, env(), dir_ / "cut.out", dir_ / "cut.err");
        ASSERT_TRUE(cut.started());
        waitForCards(20);
        ASSERT_TRUE(cut.signal(SIGKILL));
        cut.wait();
    }
    const std::size_t before = status(keyword).collected;
    ASSERT_LT(before, 200u);
    SignalledChild resumer({"--db", db_, "--resume", "灯具"}, env(), dir_ / "r.out",
                           dir_ / "r.err");
    ASSERT_TRUE(resumer.started());
    waitForCards(sim_->requestCount(Route::Card) + 3);
    const ChildResult joined = cli({"灯具"});
    const ChildResult resumed = resumer.wait();
    EXPECT_EQ(joined.exitCode, 0) << joined.err;
    EXPECT_EQ(resumed.exitCode, 0) << resumed.err;  // none of its rows was refused
    EXPECT_NE(joined.err.find("joining"), std::string::npos) << joined.err;
    EXPECT_GT(countLines(joined.out), 0u);
    EXPECT_LT(countLines(joined.out), 200u - before);
    EXPECT_EQ(table(keyword), expectedTable(keyword));
    EXPECT_TRUE(status(keyword).complete());
}

TEST_F(CliOwnershipTest, ResumeRightAfterAKillFindsTheTaskFree) {
    const std::string keyword = gbk::fromUtf8("灯具");
    slowDown();
    SignalledChild run({"--db", db_, "灯具"}, env(), dir_ / "run.out", dir_ / "run.err");
    ASSERT_TRUE(run.started());
    waitForCards(10);
    ASSERT_TRUE(run.signal(SIGKILL));
    run.wait();
    sim_->setFaults({});
    const ChildResult resumed = cli({"--resume", "灯具"});
    EXPECT_EQ(resumed.exitCode, 0) << resumed.err;
    EXPECT_EQ(table(keyword), expectedTable(keyword));
}

TEST_F(CliOwnershipTest, AnInterruptedRunSaysHowToFinishItAndKeepsWhatItCollected) {
    const std::string keyword = gbk::fromUtf8("灯具");
    struct Case {
        int signal;
        int exitCode;
    } cases[] = {{SIGINT, 130}, {SIGTERM, 143}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.signal);
        std::filesystem::remove(db_);
        const auto csvDir = dir_ / ("csv" + std::to_string(c.signal));
        slowDown();
        sim_->resetCounts();
        // The signal goes to the process alone, not to a terminal's group.
        SignalledChild run({"--db", db_, "--csv", csvDir.string(), "灯具"}, env(),
                           dir_ / "run.out", dir_ / "run.err");
        ASSERT_TRUE(run.started());
        waitForCards(8);
        ASSERT_TRUE(run.signal(c.signal));
        const ChildResult r = run.wait();
        EXPECT_EQ(r.signal, 0) << "ended by the signal's default action";
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        // The summary, and the command that finishes the task.
        EXPECT_NE(r.err.find("灯具: " + std::to_string(countLines(r.out)) + " collected"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("--resume '灯具' finishes it"), std::string::npos) << r.err;
        // Rows printed are the rows stored, and the export holds them.
        const auto stored = table(keyword);
        EXPECT_EQ(countLines(r.out), stored.size());
        EXPECT_GT(stored.size(), 0u);
        EXPECT_LT(stored.size(), 40u);
        const std::string csv = readFile(csvDir / "灯具.csv");
        EXPECT_EQ(static_cast<std::size_t>(std::count(csv.begin(), csv.end(), '\n')),
                  stored.size() + 1);
        sim_->setFaults({});
        EXPECT_EQ(cli({"--resume", "灯具"}).exitCode, 0);
        EXPECT_EQ(table(keyword), expectedTable(keyword));
    }
}
#endif

TEST_F(CliOwnershipTest, AKeywordIsItsStoredTableWhateverItsAsciiLetterCase) {
    ASSERT_EQ(cli({"LED"}).exitCode, 0);
    sim_->resetCounts();
    for (int run = 0; run < 2; ++run) {
        const ChildResult again = cli({"led"});
        EXPECT_EQ(again.exitCode, 0) << again.err;
        EXPECT_NE(again.err.find("\"led\" is the stored keyword \"LED\""), std::string::npos)
            << again.err;
        EXPECT_EQ(countLines(again.out), 40u);
        EXPECT_EQ(again.out.rfind("LED\t", 0), 0u) << "printed as the stored keyword";
    }
    EXPECT_EQ(sim_->totalRequestCount(), 0u) << "shown from the file, never fetched again";
    EXPECT_EQ(table("LED"), expectedTable("LED"));
    // The same keyword twice on one command line is one task.
    EXPECT_EQ(countLines(cli({"Led", "lED"}).out), 40u);
    const ChildResult st = cli({"--status"});
    EXPECT_NE(st.out.find("LED\t40\t40\t40\t0\t0\tcomplete\n"), std::string::npos) << st.out;
    EXPECT_EQ(cli({"--resume", "led"}).exitCode, 0);

    const ChildResult deleted = cli({"--delete", "led"});
    EXPECT_EQ(deleted.exitCode, 0) << deleted.err;
    EXPECT_NE(deleted.err.find("LED: deleted"), std::string::npos) << deleted.err;
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"123"}));
}

TEST_F(CliOwnershipTest, AnEmptyTableLeftByAnOlderBuildIsSearchedAgainButTheStartTableIsNot) {
    const std::string keyword = gbk::fromUtf8("半截");
    {
        // The table was made, the task's state never was.
        TaskDatabase d;
        ASSERT_TRUE(d.prepareTemporaryDatabase(db_));
        const auto p = std::filesystem::path(db_);
        ASSERT_EQ(d.createTaskTable(p.parent_path().string(), p.filename().string(), keyword,
                                    taskTableColumns()),
                  0);
    }
    EXPECT_NE(cli({"--status"}).out.find("半截\t0\t0\t0\t0\t0\tunfinished\n"), std::string::npos);
    const ChildResult resumed = cli({"--resume"});
    EXPECT_EQ(resumed.exitCode, 0) << resumed.err;
    EXPECT_EQ(sim_->requestCount(Route::Search), 1u) << "one search: 半截's, never 123's";
    EXPECT_EQ(table(keyword), expectedTable(keyword));
    EXPECT_TRUE(status(keyword).complete());
}

TEST_F(CliOwnershipTest, RowsThatCouldNotBeStoredMakeTheRunFail) {
    // SQLite keeps names beginning with sqlite_ to itself: no table, no rows
    // stored, although the members are printed.
    const ChildResult r = cli({"sqlite_stat9"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("could not be created"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("were not stored"), std::string::npos) << r.err;
    EXPECT_EQ(countLines(r.out), 40u);
}

TEST_F(CliOwnershipTest, NamesTheTaskStateReservesAreNoKeywords) {
    for (const char* name : {"MSysFoo", "msystasks", "MSYSMembers"}) {
        const ChildResult r = cli({name});
        EXPECT_EQ(r.exitCode, 2) << name;
        EXPECT_NE(r.err.find("reserved"), std::string::npos) << r.err;
    }
    EXPECT_EQ(sim_->totalRequestCount(), 0u);
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"123"}));
}

TEST_F(CliOwnershipTest, AWrongArgumentIsNamedInOneLine) {
    struct Case {
        std::vector<std::string> args;
        const char* named;
    } cases[] = {
        {{"--jobs", "0", "x"}, "--jobs"},       {{"--jobs", "11", "x"}, "\"11\""},
        {{"--bogus", "x"}, "--bogus"},          {{"--retries", "-1", "x"}, "\"-1\""},
        {{"--max-rate", "abc", "x"}, "\"abc\""}, {{}, "no keyword"},
        {{"--list", "--status"}, "--status"},   {{"--delete"}, "--delete"},
        {{"--db"}, "--db needs a value"},
    };
    for (const Case& c : cases) {
        const ChildResult r = runChild(COLLECTOR_CLI_PATH, c.args, env());
        EXPECT_EQ(r.exitCode, 2) << c.named;
        EXPECT_EQ(countLines(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("see collector-cli --help"), std::string::npos) << r.err;
    }
    // A setting in the environment that cannot be read is said, not ignored.
    const ChildResult r = cli({"--list"}, {{"COLLECTOR_RETRIES", "abc"}});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.err.find("COLLECTOR_RETRIES=abc"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace collector
