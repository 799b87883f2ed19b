// collector-cli and the team's queue of keywords: --enqueue and
// --enqueue-file, two --work processes sharing one queue, a worker stopped by
// SIGTERM whose keyword another worker finishes, and the new options' usage
// errors (--import, which needs a team's store, is tested with one). Real children
// against the simulator on 127.0.0.1, real database files.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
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


// How many lines of TSV output begin with each keyword.
std::map<std::string, std::size_t> linesPerKeyword(const std::string& out) {
    // Each line is counted under the text before its first tab; a line with no tab counts whole,
    // since find gives npos and substr then takes the rest, and empty output gives an empty map.
    std::map<std::string, std::size_t> n;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) ++n[line.substr(0, line.find('\t'))];
    return n;
}

// Runs the real collector-cli as a child for each call and reads the database directly, so the
// tests see the queue both through --status and through the store.
class CliQueueTest : public testing::CliFixture {
protected:
    ChildResult cli(std::vector<std::string> args, const std::string& db = {},
                    std::map<std::string, std::string> extra = {}) {
        // --db goes first, naming the fixture's database unless another file is given.
        args.insert(args.begin(), {"--db", db.empty() ? db_ : db});
        auto e = env();
        // Entries in extra replace same-named variables from the fixture's environment.
        for (auto& [k, v] : extra) e[k] = v;
        return runChild(COLLECTOR_CLI_PATH, args, e);
    }
    std::vector<RowState> rowStates(const std::string& keyword, const std::string& db) {
        TaskDatabase d;
        // EXPECT_TRUE only records a failure, so a database that fails to open still reaches the
        // store query below.
        EXPECT_TRUE(d.prepareTemporaryDatabase(db));
        return TaskStateStore(d).rowStates(keyword);
    }
    std::optional<StoredTask> load(const std::string& keyword, const std::string& db) {
        TaskDatabase d;
        EXPECT_TRUE(d.prepareTemporaryDatabase(db));
        return TaskStateStore(d).load(keyword);
    }
    // The last line of --status, the queue's.
    std::string queueLine() {
        // The text from "# queue: " to the end of the output is returned, or an empty string if
        // that marker is absent, so callers comparing it see the whole difference.
        const ChildResult st = cli({"--status"});
        EXPECT_EQ(st.exitCode, 0) << st.err;
        const auto at = st.out.find("# queue: ");
        return at == std::string::npos ? std::string() : st.out.substr(at);
    }
    void slowDown(int ms = 20) {
        marketsim::Faults f;
        f.delay = 1.0;
        f.delayMs = ms;
        // setFaults replaces the whole fault set, so any earlier fault is dropped; setFaults({})
        // later restores normal answers.
        sim_->setFaults(f);
    }
    void waitForCards(std::size_t n) {
        while (sim_->requestCount(Route::Card) < n) std::this_thread::sleep_for(2ms);
    }

};

TEST_F(CliQueueTest, EnqueueQueuesSkipsAndRefusesWithLineNumbers) {
    // Collects sofa first so the file's sofa line meets an already stored keyword.
    ASSERT_EQ(cli({"sofa"}).exitCode, 0);
    const auto file = dir_ / "keywords.txt";
    std::ofstream(file, std::ios::binary) << "\xEF\xBB\xBF# the week's keywords\n"
                                             "lamp\n"
                                             "\n"
                                             "  desk  \r\n"
                                             "LAMP\n"
                                             "MSysTasks\n"
                                             "sofa\n"
                                             "灯具\n";
    // The file has a BOM, a comment, a blank line, a padded CRLF desk, LAMP after lamp, MSysTasks,
    // the stored sofa and 灯具; lamp, desk and 灯具 are queued, LAMP and sofa skipped, MSysTasks
    // refused, giving exit 2.
    const ChildResult r = cli({"--enqueue-file", file.string()});
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find(file.string() + ":6: cannot queue \"MSysTasks\""), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("queued 3, skipped 2, refused 1\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    // sofa was collected directly, not queued, so it is not among the three.
    EXPECT_EQ(queueLine(), "# queue: 3 queued, 0 running, 0 done\n");
    // The keyword lines keep their seven columns.
    EXPECT_NE(cli({"--status"}).out.find("sofa\t40\t40\t40\t0\t0\tcomplete\n"), std::string::npos);

    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string summary;
    } cases[] = {
        {{"--enqueue", "desk", "lamp"}, 0, "queued 0, skipped 2, refused 0\n"},
        {{"--enqueue", "chair", "sofa"}, 0, "queued 1, skipped 1, refused 0\n"},
        {{"--enqueue", "", "rug"}, 2, "queued 1, skipped 0, refused 1\n"},
        {{"--enqueue", "bed", "\xF0\x9F\x98\x80"}, 2, "queued 1, skipped 0, refused 1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        const ChildResult e = cli(c.args);
        EXPECT_EQ(e.exitCode, c.exitCode) << e.err;
        EXPECT_NE(e.err.find(c.summary), std::string::npos) << e.err;
    }
    EXPECT_EQ(queueLine(), "# queue: 6 queued, 0 running, 0 done\n");
    // The single search is the one from collecting sofa at the start.
    EXPECT_EQ(sim_->requestCount(Route::Search), 1u) << "queueing fetches nothing";
}

#ifndef _WIN32

TEST_F(CliQueueTest, TwoWorkersShareOneQueueAndCollectEachKeywordOnce) {
    const std::vector<std::string> keywords = {"lamp", "desk", "chair", "sofa",
                                               "bed",  "rug",  "灯具",  "stool"};
    std::vector<std::string> args{"--enqueue"};
    args.insert(args.end(), keywords.begin(), keywords.end());
    ASSERT_EQ(cli(args).exitCode, 0);
    slowDown(2);  // both workers surely overlap
    // Both workers are started before either is waited for, so they run over the same queue at
    // once with different --jobs counts.
    SignalledChild a({"--db", db_, "--work", "--jobs", "2"}, env(), dir_ / "a.out", dir_ / "a.err");
    SignalledChild b({"--db", db_, "--work", "--jobs", "3"}, env(), dir_ / "b.out", dir_ / "b.err");
    ASSERT_TRUE(a.started() && b.started());
    const ChildResult ra = a.wait(), rb = b.wait();
    EXPECT_EQ(ra.exitCode, 0) << ra.err;
    EXPECT_EQ(rb.exitCode, 0) << rb.err;
    // Every keyword printed whole by exactly one of them.
    const auto la = linesPerKeyword(ra.out), lb = linesPerKeyword(rb.out);
    EXPECT_FALSE(la.empty());
    EXPECT_FALSE(lb.empty());
    for (const std::string& k : keywords) {
        SCOPED_TRACE(k);
        // The two counts sum to 1 only if the keyword's lines appear in exactly one worker's
        // output.
        EXPECT_EQ(la.count(k) + lb.count(k), 1u);
        // 40 is the simulator's member count per keyword, as the seven-column --status lines also
        // show; the keyword's lines total it across both outputs.
        EXPECT_EQ((la.count(k) ? la.at(k) : 0) + (lb.count(k) ? lb.at(k) : 0), 40u);
        EXPECT_EQ(table(gbk::fromUtf8(k)), expectedTable(gbk::fromUtf8(k)));
        EXPECT_TRUE(status(gbk::fromUtf8(k)).complete());
    }
    // Each member fetched once: no keyword was searched or collected twice.
    EXPECT_EQ(sim_->requestCount(Route::Search), keywords.size());
    // Eight keywords of 40 members each give 320 card requests, none repeated.
    EXPECT_EQ(sim_->requestCount(Route::Card), keywords.size() * 40);
    EXPECT_EQ(queueLine(), "# queue: 0 queued, 0 running, 8 done\n");
    // An empty queue: a worker ends at once, successfully.
    const ChildResult idle = cli({"--work"});
    EXPECT_EQ(idle.exitCode, 0) << idle.err;
    EXPECT_EQ(idle.out, "");
}

TEST_F(CliQueueTest, AWorkerStoppedBySigtermPutsItsKeywordBackForAnother) {
    ASSERT_EQ(cli({"--enqueue", "lamp"}).exitCode, 0);
    slowDown();
    SignalledChild w({"--db", db_, "--work", "--follow", "--jobs", "1"}, env(), dir_ / "w.out",
                     dir_ / "w.err");
    ASSERT_TRUE(w.started());
    // Waiting for eight cards makes the signal land while the keyword is part collected.
    waitForCards(8);
    ASSERT_TRUE(w.signal(SIGTERM));
    const ChildResult r = w.wait();
    // No terminating signal and exit code 143 (128 + 15) mean the program handled SIGTERM and
    // ended itself.
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, 143) << r.err;
    const TaskStatus cut = status("lamp");
    EXPECT_STREQ(cut.word(), "unfinished");
    EXPECT_GT(cut.pending, 0u);
    // The interrupted keyword is back as queued, not running, so another worker can take it.
    EXPECT_EQ(queueLine(), "# queue: 1 queued, 0 running, 0 done\n");

    sim_->setFaults({});
    // A second --work finishes lamp and prints all 40 lines, including those the stopped worker
    // had already stored.
    const ChildResult second = cli({"--work"});
    EXPECT_EQ(second.exitCode, 0) << second.err;
    EXPECT_EQ(table("lamp"), expectedTable("lamp"));
    EXPECT_TRUE(status("lamp").complete());
    EXPECT_EQ(linesPerKeyword(second.out)["lamp"], 40u) << "printed whole";
    EXPECT_EQ(queueLine(), "# queue: 0 queued, 0 running, 1 done\n");
}

TEST_F(CliQueueTest, FollowWaitsForKeywordsQueuedLater) {
    SignalledChild w({"--db", db_, "--work", "--follow"}, env(), dir_ / "f.out", dir_ / "f.err");
    ASSERT_TRUE(w.started());
    // The pause lets the --follow worker find an empty queue and wait before desk is queued.
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(cli({"--enqueue", "desk"}).exitCode, 0);
    // Polls with no timeout until the worker has taken desk and finished it.
    while (queueLine() != "# queue: 0 queued, 0 running, 1 done\n")
        std::this_thread::sleep_for(50ms);
    // The keyword's summary is said when it ends, not when the worker stops.
    const std::string summary = "desk: 40 collected, 0 failed";
    EXPECT_NE(readFile(dir_ / "f.err").find(summary), std::string::npos) << readFile(dir_ / "f.err");
    ASSERT_TRUE(w.signal(SIGINT));
    const ChildResult r = w.wait();
    // 130 is 128 + SIGINT's number 2, the code the program ends with after the interrupt.
    EXPECT_EQ(r.exitCode, 130) << r.err;
    const std::string err = readFile(dir_ / "f.err");
    // The first and last positions match only when the summary occurs once, as it was already
    // found.
    EXPECT_EQ(err.find(summary), err.rfind(summary)) << "said once: " << err;
    EXPECT_EQ(linesPerKeyword(r.out)["desk"], 40u);
    EXPECT_EQ(table("desk"), expectedTable("desk"));
    EXPECT_EQ(queueLine(), "# queue: 0 queued, 0 running, 1 done\n");
}

#endif

TEST_F(CliQueueTest, TheQueueOptionsNameAWrongArgument) {
    const std::string missing = (dir_ / "none.txt").string();
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--follow"}, "--follow goes with --work"},
        {{"--follow", "lamp"}, "--follow goes with --work"},
        {{"--work", "lamp"}, "--work takes no keyword"},
        {{"--work", "--xlsx", (dir_ / "out").string()}, "--work writes no files"},
        {{"--work", "--list"}, "--list cannot go with --work"},
        {{"--enqueue"}, "--enqueue needs the keywords to queue"},
        {{"--enqueue", "--csv", (dir_ / "out").string(), "a"}, "--enqueue writes no files"},
        {{"--enqueue", "a", "--work"}, "--work cannot go with --enqueue"},
        {{"--enqueue-file"}, "--enqueue-file needs a value"},
        {{"--enqueue-file", missing}, "cannot read \"" + missing + "\""},
        {{"--import"}, "--import needs a value"},
        {{"--import", "a.mdb", "lamp"}, "--import takes no keyword"},
        {{"--import", missing}, "--import copies a database file into a team's store"},
    };
    // The database file exists before the cases run, so each refusal comes from the options rather
    // than a missing file.
    ASSERT_EQ(cli({"--enqueue", "x"}).exitCode, 0);  // makes the file
    for (const Case& c : cases) {
        // Traces the first one or two arguments, enough to tell the cases apart.
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        const ChildResult r = cli(c.args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Each usage error must be a single line on stderr.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // Neither queueing x nor any refused command contacts the simulator.
    EXPECT_EQ(sim_->totalRequestCount(), 0u);
}

}  // namespace
}  // namespace collector
