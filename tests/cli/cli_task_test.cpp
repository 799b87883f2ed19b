// collector-cli's tasks over time: a run killed in the middle, searches and
// members that fail and are resumed, --status, --recollect, --delete, the
// exit codes, and requests through a proxy. Child processes against the
// simulator on 127.0.0.1, a real database file in a temporary folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "cli_fixture.h"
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
using testing::TempDir;

class CliTaskTest : public testing::CliFixture {
protected:
    ChildResult cli(std::vector<std::string> args, std::map<std::string, std::string> extra = {},
                    const std::string& db = {}) {
        args.insert(args.begin(), {"--db", db.empty() ? db_ : db});
        auto e = env();
        for (auto& [k, v] : extra) e[k] = v;
        return runChild(COLLECTOR_CLI_PATH, args, e);
    }

};

TEST_F(CliTaskTest, AKilledRunResumesToTheTableOfAnUninterruptedOne) {
    const std::string keyword = gbk::fromUtf8("灯具");
    // Slow answers, so the run is surely cut in the middle.
    marketsim::Faults f;
    f.delay = 1.0;
    f.delayMs = 15;
    sim_->setFaults(f);

    // Started as a user would, killed the hard way once some members are in.
    testing::BackgroundChild run(COLLECTOR_CLI_PATH, {"--db", db_, "灯具"}, env());
    ASSERT_TRUE(run.started());
    while (sim_->requestCount(Route::Card) < 15) std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(run.killHard());

    const TaskStatus cut = status(keyword);
    EXPECT_STREQ(cut.word(), "unfinished");
    EXPECT_GT(cut.pending, 0u);
    EXPECT_EQ(cut.rows, cut.collected);  // each stored row has its state, and no more
    const ChildResult st = cli({"--status"});
    EXPECT_NE(st.out.find("灯具\t" + std::to_string(cut.rows) + "\t40\t"), std::string::npos) << st.out;
    EXPECT_NE(st.out.find("\tunfinished\n"), std::string::npos) << st.out;

    // Asked for by name, the keyword is shown from the file, with a word on
    // how to finish it.
    const ChildResult shown = cli({"灯具"});
    EXPECT_EQ(shown.exitCode, 1);
    EXPECT_NE(shown.err.find("--resume"), std::string::npos) << shown.err;

    sim_->setFaults({});
    sim_->resetCounts();
    const ChildResult resumed = cli({"--resume"});
    ASSERT_EQ(resumed.exitCode, 0) << resumed.err;
    EXPECT_EQ(sim_->requestCount(Route::Search), 0u) << "the kept queue is used";
    EXPECT_EQ(sim_->requestCount(Route::Card), cut.pending);
    EXPECT_EQ(table(keyword), expectedTable(keyword));
    EXPECT_TRUE(status(keyword).complete());
    // The resumed task is printed whole, as a reload prints it.
    std::string lines;
    for (const auto& r : expectedTable(keyword)) lines += cli::tsvLine(keyword, r);
    EXPECT_EQ(resumed.out, lines);
}

TEST_F(CliTaskTest, FailedSearchAndFailedMembersAreResumedInPlace) {
    const std::string keyword = "lamp";
    // Every URL fails its first try; without retries each try is final.
    marketsim::Faults f;
    f.failFirst = 1;
    f.failKind = marketsim::FailKind::Status500;
    sim_->setFaults(f);
    const std::map<std::string, std::string> noRetry = {{"COLLECTOR_RETRIES", "0"}};

    const ChildResult search = cli({"lamp"}, noRetry);
    EXPECT_EQ(search.exitCode, 1);
    EXPECT_EQ(search.out, "");
    EXPECT_NE(search.err.find("the search of \"lamp\" failed"), std::string::npos) << search.err;
    EXPECT_NE(search.err.find("--resume"), std::string::npos) << search.err;
    EXPECT_STREQ(status(keyword).word(), "unfinished");
    EXPECT_EQ(status(keyword).search, SearchState::Failed);

    // The search goes through now; every card fails its first try. A member
    // named twice on the page meets its card's second try; every other one
    // is a failed row of twelve empty fields, printed as such.
    const auto ids = sim_->memberIds(keyword);
    auto firstTime = [&](std::size_t i) {
        return std::find(ids.begin(), ids.begin() + static_cast<long>(i), ids[i]) ==
               ids.begin() + static_cast<long>(i);
    };
    const ChildResult cards = cli({"--resume", "lamp"}, noRetry);
    EXPECT_EQ(cards.exitCode, 1);
    std::vector<std::string> printed;
    std::istringstream in(cards.out);
    for (std::string line; std::getline(in, line);) printed.push_back(line + "\n");
    ASSERT_EQ(printed.size(), ids.size());
    TaskStatus st = status(keyword);
    EXPECT_STREQ(st.word(), "failed");
    EXPECT_EQ(st.rows, ids.size());
    EXPECT_GT(st.failed, 30u);
    auto rows = table(keyword);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (!firstTime(i)) continue;
        EXPECT_EQ(rows[i], ContactRecord{}) << "no made-up salutation: " << ids[i];
        EXPECT_EQ(printed[i], cli::tsvLine(keyword, ContactRecord{}));
        // Each failed member has its line, naming it by login ID and place.
        EXPECT_NE(cards.err.find("lamp: member " + gbk::toUtf8(ids[i]) + " (#" + std::to_string(i + 1) +
                                 ") failed: member card: HTTP 500"),
                  std::string::npos)
            << ids[i] << "\n" << cards.err;
    }

    // A list handed on marks the failed rows (the file is read back as text).
    const auto csvDir = dir_ / "csv";
    sim_->resetCounts();
    EXPECT_EQ(cli({"--csv", csvDir.string(), "lamp"}).exitCode, 1);  // shown, not complete
    EXPECT_EQ(sim_->totalRequestCount(), 0u);
    std::ifstream csvFile(csvDir / "lamp.csv", std::ios::binary);
    const std::string csv((std::istreambuf_iterator<char>(csvFile)), {});
    EXPECT_NE(csv.find(",状态\r\n"), std::string::npos);
    std::size_t marked = 0;
    for (std::size_t at = 0; (at = csv.find(",失败\r\n", at)) != std::string::npos; ++at) ++marked;
    EXPECT_EQ(marked, st.failed);

    // Cards come now, contact pages fail their first try: those rows keep
    // their cards' fields, still failed, and each says so on its own line.
    const ChildResult pages = cli({"--resume"}, noRetry);
    EXPECT_EQ(pages.exitCode, 1);
    EXPECT_NE(pages.err.find("lamp: retrying " + std::to_string(st.failed) + " failed members"),
              std::string::npos)
        << pages.err;
    EXPECT_EQ(pages.err.find("members found"), std::string::npos) << "no search was made";
    st = status(keyword);
    EXPECT_EQ(st.rows, ids.size());
    rows = table(keyword);
    std::size_t cardsOnly = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        ContactRecord cardOnly = sim_->expectedRecord(ids[i]);
        cardOnly[kMobile].clear();
        if (rows[i] != sim_->expectedRecord(ids[i])) {
            EXPECT_EQ(rows[i], cardOnly) << ids[i];
            ++cardsOnly;
        }
    }
    EXPECT_GT(cardsOnly, 0u);
    const std::size_t stillFailed = status(keyword).failed;
    EXPECT_GE(stillFailed, cardsOnly);
    std::size_t pageLines = 0;
    for (std::size_t at = 0; (at = pages.err.find(") failed: contact page", at)) != std::string::npos;
         ++at)
        ++pageLines;
    EXPECT_EQ(pageLines, stillFailed) << pages.err;

    // The last resume collects everything; rows were updated where they stood.
    const ChildResult last = cli({"--resume"}, noRetry);
    EXPECT_EQ(last.exitCode, 0) << last.err;
    EXPECT_EQ(table(keyword), expectedTable(keyword));
    EXPECT_TRUE(status(keyword).complete());
    EXPECT_NE(last.err.find("lamp: " + std::to_string(stillFailed) + " collected, 0 failed"),
              std::string::npos)
        << last.err;
}

TEST_F(CliTaskTest, AKeywordNamedTwiceIsCollectedOnce) {
    const ChildResult r = cli({"lamp", "desk", "lamp"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(sim_->requestCount(Route::Search), 2u);
    EXPECT_EQ(table("lamp"), expectedTable("lamp"));
}

TEST_F(CliTaskTest, RetriedFailuresEndCompleteAndAreCounted) {
    marketsim::Faults f;
    f.failFirst = 2;
    f.failKind = marketsim::FailKind::Drop;
    sim_->setFaults(f);
    const ChildResult r = cli({"lamp"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(table("lamp"), expectedTable("lamp"));
    // Every failed try was retried.
    const std::size_t retried =
        sim_->totalRequestCount() - sim_->replyCount(marketsim::Reply::Ok);
    EXPECT_GT(retried, 80u);
    EXPECT_NE(r.err.find("lamp: 40 collected, 0 failed, " + std::to_string(retried) +
                         " retried requests"),
              std::string::npos)
        << r.err;
}

TEST_F(CliTaskTest, StatusRecollectDeleteAndTheirRefusals) {
    ASSERT_EQ(cli({"--jobs", "1", "lamp", "desk"}).exitCode, 0);
    ChildResult st = cli({"--status"});
    ASSERT_EQ(st.exitCode, 0);
    EXPECT_EQ(st.out,
              "123\t0\t0\t0\t0\t0\tcomplete\n"
              "lamp\t40\t40\t40\t0\t0\tcomplete\n"
              "desk\t40\t40\t40\t0\t0\tcomplete\n");

    // Nothing to resume in a complete task: no request, success.
    sim_->resetCounts();
    const ChildResult nothing = cli({"--resume", "lamp"});
    EXPECT_EQ(nothing.exitCode, 0) << nothing.err;
    EXPECT_NE(nothing.err.find("complete"), std::string::npos);
    EXPECT_EQ(sim_->totalRequestCount(), 0u);

    // Re-collected: one row per member again, not twice as many.
    const ChildResult again = cli({"--recollect", "lamp"});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(sim_->requestCount(Route::Search), 1u);
    EXPECT_EQ(table("lamp"), expectedTable("lamp"));

    ASSERT_EQ(cli({"--delete", "lamp"}).exitCode, 0);
    EXPECT_EQ(cli({"--list"}).out, "123\ndesk\n");
    EXPECT_FALSE(status("lamp").exists);
    // A deleted keyword is a new search next time.
    sim_->resetCounts();
    ASSERT_EQ(cli({"lamp"}).exitCode, 0);
    EXPECT_EQ(sim_->requestCount(Route::Search), 1u);

    const std::vector<std::vector<std::string>> refused = {
        {"--delete", "unknown"}, {"--resume", "unknown"}, {"--delete"},
        {"--status", "lamp"},    {"--resume", "--delete", "lamp"}, {"--retries", "x", "a"}};
    for (const auto& args : refused) {
        SCOPED_TRACE(args[0]);
        EXPECT_EQ(cli(args).exitCode, 2);
    }
    EXPECT_EQ(cli({"--list"}).out, "123\ndesk\nlamp\n");

    const ChildResult help = runChild(COLLECTOR_CLI_PATH, {"--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* option : {"--status", "--resume", "--recollect", "--refresh", "--since",
                               "--delete", "--retries",
                               "--max-rate", "--proxy", "--jobs", "--db", "--xlsx", "--list"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
}

TEST_F(CliTaskTest, RequestsGoThroughAProxy) {
    marketsim::ForwardProxy proxy;
    ASSERT_TRUE(proxy.start());
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
    };
    const std::vector<Case> cases = {{"COLLECTOR_PROXY", {{"COLLECTOR_PROXY", proxy.url()}}},
                                     {"http_proxy", {{"http_proxy", proxy.url()}}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        proxy.resetCounts();
        sim_->resetCounts();
        const std::string keyword = std::string("via") + c.name;
        const ChildResult r = cli({keyword}, c.env, (dir_ / (keyword + ".mdb")).string());
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(table(keyword, (dir_ / (keyword + ".mdb")).string()), expectedTable(keyword));
        // The search, every card and every contact page went through it.
        EXPECT_EQ(proxy.carriedCount(), sim_->totalRequestCount());
        EXPECT_GE(proxy.carriedCount(), 41u);
    }
}

}  // namespace
}  // namespace collector
