// collector-cli on a team's store: a PostgreSQL server of the test's own
// (initdb + pg_ctl in a temporary folder), the simulator on 127.0.0.1 and
// real child processes. Two workers share one queue of keywords; a server
// that cannot be reached is one line and exit 2, with nothing done.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "common/gbk_text.h"
#include "marketsim/marketsim.h"
#include "cli_team_fixture.h"
#include "store/open_store.h"
#include "test_environment.h"
#include "tsv_output.h"

namespace collector {
namespace {

using marketsim::Route;
using testing::ChildResult;
using testing::CliTeamTest;
using testing::cluster;
using testing::runChild;

TEST_F(CliTeamTest, TwoWorkersShareOneQueueAndCollectEachKeywordOnce) {
    std::vector<std::string> keywords;
    for (int k = 0; k < 6; ++k) keywords.push_back("team" + std::to_string(k));
    keywords.push_back("灯具");
    std::vector<std::string> enqueue = {"--enqueue"};
    enqueue.insert(enqueue.end(), keywords.begin(), keywords.end());
    const ChildResult queued = cli(enqueue);
    ASSERT_EQ(queued.exitCode, 0) << queued.err;

    ChildResult a, b;
    std::thread first([&] { a = cli({"--work", "--jobs", "2"}); });
    std::thread second([&] { b = cli({"--work", "--jobs", "2"}); });
    first.join();
    second.join();
    EXPECT_EQ(a.exitCode, 0) << a.err;
    EXPECT_EQ(b.exitCode, 0) << b.err;

    // Every keyword once, by one of the two, and whole.
    auto s = store();
    ASSERT_TRUE(s);
    std::size_t lines = 0;
    for (const std::string& k : keywords) {
        const std::string gbkKeyword = gbk::fromUtf8(k);
        std::vector<ContactRecord> expected;
        for (const auto& id : sim_->memberIds(gbkKeyword)) expected.push_back(sim_->expectedRecord(id));
        EXPECT_EQ(s->rows(gbkKeyword), expected) << k;
        EXPECT_TRUE(s->status(gbkKeyword).complete()) << k;
        lines += expected.size();
        const bool byA = a.out.find(k + "\t") != std::string::npos;
        const bool byB = b.out.find(k + "\t") != std::string::npos;
        EXPECT_NE(byA, byB) << k << " collected by exactly one worker";
    }
    EXPECT_EQ(std::count(a.out.begin(), a.out.end(), '\n') + std::count(b.out.begin(), b.out.end(), '\n'),
              static_cast<long>(lines));
    EXPECT_EQ(sim_->requestCount(Route::Search), keywords.size());
    const QueueCounts counts = s->queueCounts();
    EXPECT_EQ(counts.done, keywords.size());
    EXPECT_EQ(counts.queued + counts.running, 0u);
}

TEST_F(CliTeamTest, TwoWorkersOnOneKeywordSplitItsMembers) {
    marketsim::Options o;
    o.members = 120;
    sim_ = std::make_unique<marketsim::Simulator>(o);
    ASSERT_TRUE(sim_->start());
    marketsim::Faults slow;
    slow.delay = 1.0;
    slow.delayMs = 10;
    sim_->setFaults(slow);

    ChildResult a, b;
    std::thread first([&] { a = cli({"灯具"}); });
    while (sim_->requestCount(Route::Card) < 3) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::thread second([&] { b = cli({"灯具"}); });
    first.join();
    second.join();
    EXPECT_EQ(a.exitCode, 0) << a.err;
    EXPECT_EQ(b.exitCode, 0) << b.err;
    EXPECT_NE(b.err.find("joining"), std::string::npos) << b.err;

    // Each member collected once, by one of the two, and both did a share.
    const std::string keyword = gbk::fromUtf8("灯具");
    std::vector<ContactRecord> expected;
    for (const auto& id : sim_->memberIds(keyword)) expected.push_back(sim_->expectedRecord(id));
    auto sortedLines = [](const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    std::string expectedOut;
    for (const auto& r : expected) expectedOut += cli::tsvLine(keyword, r);
    EXPECT_NE(a.out, "");
    EXPECT_NE(b.out, "");
    EXPECT_EQ(sortedLines(a.out + b.out), sortedLines(expectedOut));
    EXPECT_EQ(sim_->requestCount(Route::Card), expected.size());
    EXPECT_EQ(sim_->requestCount(Route::Search), 1u);
    auto s = store();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->rows(keyword), expected);
    EXPECT_TRUE(s->status(keyword).complete());
}

// Two machines of one host name on one server, stood in for by a second
// process namespace on this host (as a container is): a worker there is
// another machine's. Resuming the keyword there is refused while its
// holder's lease runs, and collecting it joins; no member is fetched twice.
TEST_F(CliTeamTest, AWorkerInAnotherProcessNamespaceOfThisHostJoinsAndTakesNothingOver) {
#ifndef _WIN32
    if (const std::string why = testing::ownPidNamespaceUnavailable(); !why.empty())
        GTEST_SKIP() << why;
    marketsim::Options o;
    o.members = 120;
    sim_ = std::make_unique<marketsim::Simulator>(o);
    ASSERT_TRUE(sim_->start());
    marketsim::Faults slow;
    slow.delay = 1.0;
    slow.delayMs = 20;
    sim_->setFaults(slow);
    auto elsewhere = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--store", cluster().location()});
        return testing::runInOwnPidNamespace(COLLECTOR_CLI_PATH, args, env());
    };

    ChildResult a;
    std::thread first([&] { a = cli({"灯具"}); });
    while (sim_->requestCount(Route::Card) < 3) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const ChildResult resumed = elsewhere({"--resume", "灯具"});
    const ChildResult joined = elsewhere({"灯具"});
    first.join();
    EXPECT_EQ(resumed.exitCode, 1) << resumed.err;
    EXPECT_NE(resumed.err.find("being collected by"), std::string::npos) << resumed.err;
    EXPECT_EQ(resumed.out, "");
    EXPECT_EQ(a.exitCode, 0) << a.err;
    EXPECT_EQ(joined.exitCode, 0) << joined.err;
    EXPECT_NE(joined.err.find("joining"), std::string::npos) << joined.err;
    for (const std::string& err : {a.err, joined.err})
        EXPECT_EQ(err.find("taken over"), std::string::npos) << err;

    // Each card fetched once; the rows each printed add up to the keyword's.
    const std::string keyword = gbk::fromUtf8("灯具");
    std::vector<ContactRecord> expected;
    for (const auto& id : sim_->memberIds(keyword)) expected.push_back(sim_->expectedRecord(id));
    EXPECT_EQ(sim_->requestCount(Route::Card), expected.size());
    EXPECT_EQ(sim_->requestCount(Route::Search), 1u);
    const auto lines = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
    EXPECT_GT(lines(joined.out), 0);
    EXPECT_EQ(lines(a.out) + lines(joined.out), static_cast<long>(expected.size()));
    auto s = store();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->rows(keyword), expected);
    EXPECT_TRUE(s->status(keyword).complete());
#else
    GTEST_SKIP() << "process namespaces are Linux's";
#endif
}

TEST_F(CliTeamTest, StatusNamesTheLiveWorkersOfAKeywordAndTheMembersEachClaimed) {
    // This process holds the task and has claimed three of its five members;
    // --status, another process, lists it on a comment line after the
    // keyword's line, whose seven columns stay as they are.
    const std::string keyword = gbk::fromUtf8("灯具");
    auto s = store();
    ASSERT_TRUE(s);
    ASSERT_EQ(s->claimTask(keyword, ClaimMode::NewSearch).outcome, TaskClaim::Claimed);
    ASSERT_TRUE(s->recordQueue(keyword, {"m1", "m2", "m3", "m4", "m5"}));
    ASSERT_EQ(s->claimMembers(keyword, 3).size(), 3u);

    const ChildResult r = cli({"--status"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string me = ProcessIdentity::current().describe();
    EXPECT_NE(r.out.find("灯具\t0\t5\t0\t0\t5\t"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\tcollecting: " + me + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("# 灯具: " + me + " holds the task, 3 members claimed\n"), std::string::npos)
        << r.out;

    // Given up: nobody works on it any more.
    ASSERT_TRUE(s->releaseAll());
    const ChildResult after = cli({"--status"});
    ASSERT_EQ(after.exitCode, 0) << after.err;
    EXPECT_EQ(after.out.find("# 灯具:"), std::string::npos) << after.out;
    EXPECT_EQ(after.out.find("collecting:"), std::string::npos) << after.out;
}

TEST_F(CliTeamTest, AServerThatCannotBeReachedIsOneLineAndExitTwo) {
    const std::string uri = "postgresql://bob:s3cret-word@127.0.0.1:1/team";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--store", uri, "灯具"}, {"--store", uri, "--status"},
          {"--store", uri, "--work"}}) {
        const ChildResult r = runChild(COLLECTOR_CLI_PATH, args, env());
        EXPECT_EQ(r.exitCode, 2) << args.back() << "\n" << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find("127.0.0.1:1"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << "the password is never shown";
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(sim_->totalRequestCount(), 0u) << "nothing is collected that the team would not see";
}

}  // namespace
}  // namespace collector
