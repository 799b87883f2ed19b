// collector-cli workers on a team's store when things go wrong: the server
// restarted or stopped while they collect, a worker paused past its lease
// (SIGSTOP, SIGCONT), a worker killed mid-batch (SIGKILL). Real children, real
// signals, the simulator on 127.0.0.1 and a throwaway PostgreSQL server of the
// test's own, stopped and started for real (pg_ctl).

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "common/gbk_text.h"
#include "marketsim/marketsim.h"
#include "pg_test_cluster.h"
#include "signalled_child.h"
#include "store/open_store.h"
#include "store/postgres/pg_connection.h"
#include "store/postgres/pg_schema.h"
#include "temp_dir.h"
#include "tsv_output.h"

namespace collector {
namespace {

using marketsim::Route;
using testing::ChildResult;
using testing::SignalledChild;

testing::PgTestCluster& cluster() {
    static testing::PgTestCluster server;
    return server;
}

// The lines `got` has more or fewer times than `want`, for a failure's message.
std::string difference(std::vector<std::string> got, std::vector<std::string> want) {
    std::vector<std::string> extra, missing;
    std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(extra));
    std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(missing));
    std::string out;
    for (const auto& l : extra) out += "extra: " + l;
    for (const auto& l : missing) out += "missing: " + l;
    return out;
}

std::vector<std::string> sortedLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
    std::sort(lines.begin(), lines.end());
    return lines;
}

class CliTeamFaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cluster().ok()) << cluster().error();
        static int n = 0;
        schema_ = "cli_faults_" + std::to_string(++n);
    }
    void TearDown() override {
        // A case that stopped the server leaves it running for the next one.
        cluster().start();
    }
    // The simulator with `members` members on the keyword's page, each answer
    // `delayMs` late, so the workers are mid-keyword for a while.
    void simulate(int members, int delayMs) {
        marketsim::Options o;
        o.members = members;
        sim_ = std::make_unique<marketsim::Simulator>(o);
        ASSERT_TRUE(sim_->start());
        marketsim::Faults slow;
        slow.delay = 1.0;
        slow.delayMs = delayMs;
        sim_->setFaults(slow);
    }
    std::map<std::string, std::string> env(int leaseSeconds) const {
        const Settings s = sim_->settings();
        return {{"COLLECTOR_SEARCH_HOST", s.searchHost},
                {"COLLECTOR_CARD_HOST", s.cardHost},
                {"COLLECTOR_MEMBER_DOMAIN", s.memberDomain},
                {"COLLECTOR_RETRY_BASE_MS", "5"},
                {"COLLECTOR_STORE_SCHEMA", schema_},
                {"COLLECTOR_LEASE_S", std::to_string(leaseSeconds)}};
    }
    std::vector<std::string> args(std::vector<std::string> rest) const {
        rest.insert(rest.begin(), {"--store", cluster().location()});
        return rest;
    }
    std::unique_ptr<SignalledChild> worker(const std::string& name, int leaseSeconds,
                                           std::vector<std::string> rest = {"灯具"}) {
        auto child = std::make_unique<SignalledChild>(args(std::move(rest)), env(leaseSeconds),
                                                      dir_ / (name + ".out"), dir_ / (name + ".err"));
        EXPECT_TRUE(child->started());
        return child;
    }
    // Waits until the simulator answered `n` member cards; false when the
    // worker `w` ended first.
    bool cardsAnswered(std::size_t n, SignalledChild& w) const {
        while (sim_->requestCount(Route::Card) < n) {
            if (!w.running()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    std::unique_ptr<Store> store() {
        setenv("COLLECTOR_STORE_SCHEMA", schema_.c_str(), 1);
        std::string why;
        auto s = openStore(cluster().location(), {}, why);
        EXPECT_TRUE(s) << why;
        return s;
    }
    std::vector<ContactRecord> expected() const {
        std::vector<ContactRecord> rows;
        for (const auto& id : sim_->memberIds(keyword_)) rows.push_back(sim_->expectedRecord(id));
        return rows;
    }
    std::string expectedOut() const {
        std::string out;
        for (const auto& r : expected()) out += cli::tsvLine(keyword_, r);
        return out;
    }
    // The table is the simulator's, row for row in queue order, and the task
    // complete: each member stored exactly once.
    void expectCompleteTable() {
        auto s = store();
        ASSERT_TRUE(s);
        EXPECT_EQ(s->rows(keyword_), expected());
        const TaskStatus st = s->status(keyword_);
        EXPECT_TRUE(st.complete()) << st.pending << " pending, " << st.failed << " failed";
        EXPECT_EQ(st.collected, expected().size());
    }

    const std::string keyword_ = gbk::fromUtf8("灯具");
    std::string schema_;
    testing::TempDir dir_;
    std::unique_ptr<marketsim::Simulator> sim_;
};

// The server goes away for a moment while two workers share one keyword:
// they wait for it, write again what they could not, and go on.
TEST_F(CliTeamFaultsTest, WorkersGoOnWhenTheServerIsRestartedMidCollection) {
    struct Case {
        const char* name;
        std::function<bool()> outage;
    };
    const Case cases[] = {
        {"restart", [] { return cluster().restart(); }},
        {"stop, then start after a second",
         [] {
             if (!cluster().stop()) return false;
             std::this_thread::sleep_for(std::chrono::seconds(1));
             return cluster().start();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        schema_ += "x";
        simulate(300, 5);
        auto a = worker("a", 20);
        ASSERT_TRUE(cardsAnswered(3, *a)) << a->wait().err;
        auto b = worker("b", 20);
        ASSERT_TRUE(cardsAnswered(90, *b)) << b->wait().err;
        ASSERT_TRUE(c.outage()) << cluster().error();
        const std::size_t cardsAtOutage = sim_->requestCount(Route::Card);
        const ChildResult ra = a->wait();
        const ChildResult rb = b->wait();
        EXPECT_EQ(ra.exitCode, 0) << ra.err;
        EXPECT_EQ(rb.exitCode, 0) << rb.err;
        EXPECT_LT(cardsAtOutage, expected().size()) << "the outage came mid-collection";
        for (const ChildResult* r : {&ra, &rb})
            EXPECT_EQ(r->err.find("not stored"), std::string::npos) << r->err;
        // Each member printed once, by one of the two, and stored once.
        EXPECT_EQ(sortedLines(ra.out + rb.out), sortedLines(expectedOut()))
            << difference(sortedLines(ra.out + rb.out), sortedLines(expectedOut()));
        expectCompleteTable();
    }
}

// A member's write the server refuses with an error (not a lost connection,
// not another worker's claim): the member is still this worker's, so it is
// collected and written once more; when that fails too the worker ends with
// the member pending and says so, instead of waiting for it for ever.
TEST_F(CliTeamFaultsTest, AMemberWhoseWriteFailedIsTriedOnceMoreAndNeverWaitedForForEver) {
    struct Case {
        const char* name;
        int faults;  // writes of member 5 the server refuses
        int exitCode;
    };
    // A store write of member 5 meets the fault twice: in its batch's
    // statement, and then in its own (which tells the failing member from
    // the rest of the batch).
    for (const Case& c : {Case{"refused once", 2, 0}, Case{"refused always", 1000000, 1}}) {
        SCOPED_TRACE(c.name);
        schema_ += "x";
        simulate(30, 2);
        ASSERT_TRUE(store());  // the schema, to add the fault to
        const std::string s = pg::quotedIdentifier(schema_);
        pg::PgConnection db(cluster().location());
        db.exec("CREATE SEQUENCE " + s + ".write_faults");
        db.exec("CREATE FUNCTION " + s + ".fail_a_write() RETURNS trigger LANGUAGE plpgsql AS $$ "
                "BEGIN IF NEW.position = 5 AND NEW.state <> 0 AND nextval('" + s +
                ".write_faults') <= " + std::to_string(c.faults) +
                " THEN RAISE EXCEPTION 'injected write fault'; END IF; RETURN NEW; END $$");
        db.exec("CREATE TRIGGER fail_a_write BEFORE UPDATE ON " + s +
                ".member FOR EACH ROW EXECUTE FUNCTION " + s + ".fail_a_write()");

        const ChildResult r = testing::runChild(COLLECTOR_CLI_PATH, args({"灯具"}), env(30));
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        const std::string id5 = sim_->memberIds(keyword_)[4];
        EXPECT_EQ(sim_->requestCount(Route::Card), expected().size() + 1)
            << "member 5 collected twice, the others once";
        if (c.exitCode == 0) {
            EXPECT_EQ(r.err.find("not stored"), std::string::npos) << r.err;
            EXPECT_EQ(sortedLines(r.out), sortedLines(expectedOut()));
            expectCompleteTable();
            continue;
        }
        EXPECT_NE(r.err.find("rows of \"灯具\" were not stored"), std::string::npos) << r.err;
        {
            auto st = store();
            ASSERT_TRUE(st);
            EXPECT_EQ(st->rows(keyword_).size(), expected().size() - 1);
            EXPECT_EQ(st->status(keyword_).pending, 1u);
        }
        // Once the server takes the write, a resume finishes the keyword.
        db.exec("DROP TRIGGER fail_a_write ON " + s + ".member");
        const ChildResult resumed = testing::runChild(COLLECTOR_CLI_PATH, args({"--resume", "灯具"}), env(30));
        EXPECT_EQ(resumed.exitCode, 0) << resumed.err;
        expectCompleteTable();
    }
}

// A server away for longer than the lease: the worker's claims have run out,
// so it stops claiming and says so; a later --resume finishes the keyword.
TEST_F(CliTeamFaultsTest, AWorkerThatCannotReachTheServerPastItsLeaseStopsAndAResumeFinishes) {
    simulate(200, 5);
    auto a = worker("a", 2);
    ASSERT_TRUE(cardsAnswered(40, *a)) << a->wait().err;
    ASSERT_TRUE(cluster().stop()) << cluster().error();
    const ChildResult ra = a->wait();  // ends on its own while the server is down
    ASSERT_TRUE(cluster().start()) << cluster().error();
    EXPECT_EQ(ra.exitCode, 1) << ra.err;
    EXPECT_NE(ra.err.find("collector-cli: the team store " + cluster().location() +
                          " could not be reached for 2 s; stopped claiming"),
              std::string::npos)
        << ra.err;
    EXPECT_NE(ra.err.find("--resume '灯具' finishes it"), std::string::npos) << ra.err;
    {
        auto s = store();
        ASSERT_TRUE(s);
        EXPECT_FALSE(s->status(keyword_).complete());
        EXPECT_LT(s->rows(keyword_).size(), expected().size());
    }

    const ChildResult resumed =
        testing::runChild(COLLECTOR_CLI_PATH, args({"--resume", "灯具"}), env(2));
    EXPECT_EQ(resumed.exitCode, 0) << resumed.err;
    EXPECT_EQ(resumed.out, expectedOut()) << "the whole table, once";
    expectCompleteTable();
}

// A worker paused past its lease: the other takes its members over; its late
// writes are refused, which is no loss (the other stored them), so both end
// complete and neither prints a row twice.
TEST_F(CliTeamFaultsTest, AWorkerPausedPastItsLeaseGoesOnAndItsRefusedWritesAreNoLoss) {
    simulate(200, 10);
    auto a = worker("a", 2);
    ASSERT_TRUE(cardsAnswered(3, *a)) << a->wait().err;
    auto b = worker("b", 2);
    ASSERT_TRUE(cardsAnswered(50, *b)) << b->wait().err;
    ASSERT_TRUE(a->signal(SIGSTOP));
    // Well past the lease: b takes a's claimed members over meanwhile.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    ASSERT_TRUE(a->signal(SIGCONT));
    const ChildResult ra = a->wait();
    const ChildResult rb = b->wait();
    EXPECT_EQ(ra.exitCode, 0) << ra.err;
    EXPECT_EQ(rb.exitCode, 0) << rb.err;
    EXPECT_EQ(ra.err.find("not stored"), std::string::npos) << ra.err;
    EXPECT_NE(ra.err.find("taken over by another worker"), std::string::npos)
        << "the paused worker's late writes were refused\n" << ra.err;
    EXPECT_EQ(sortedLines(ra.out + rb.out), sortedLines(expectedOut()))
        << difference(sortedLines(ra.out + rb.out), sortedLines(expectedOut())) << ra.err << rb.err;
    expectCompleteTable();
}

// One of three workers killed mid-batch: its claims are free at once on this
// machine, and the two others finish the keyword.
TEST_F(CliTeamFaultsTest, WhenOneOfThreeWorkersIsKilledMidBatchTheOthersFinish) {
    for (const int killed : {0, 1}) {  // the one that made the search, a joiner
        SCOPED_TRACE("killed worker " + std::to_string(killed));
        schema_ += "x";
        simulate(200, 5);
        std::vector<std::unique_ptr<SignalledChild>> workers;
        workers.push_back(worker("w0", 30));
        ASSERT_TRUE(cardsAnswered(3, *workers[0])) << workers[0]->wait().err;
        workers.push_back(worker("w1", 30));
        workers.push_back(worker("w2", 30));
        ASSERT_TRUE(cardsAnswered(70, *workers[2])) << workers[2]->wait().err;
        // Reaped at once, as its shell would: a process not yet reaped still
        // counts as running, and its claims then last until its lease ends.
        ASSERT_TRUE(workers[static_cast<std::size_t>(killed)]->signal(SIGKILL));
        EXPECT_EQ(workers[static_cast<std::size_t>(killed)]->wait().signal, SIGKILL);
        std::string survivorsOut;
        for (int w = 0; w < 3; ++w) {
            if (w == killed) continue;
            const ChildResult r = workers[static_cast<std::size_t>(w)]->wait();
            EXPECT_EQ(r.exitCode, 0) << r.err;
            survivorsOut += r.out;
        }
        // No row printed twice by the survivors (the page may name equal
        // members: each line at most as often as the simulator's), and the
        // table is whole.
        const auto lines = sortedLines(survivorsOut);
        const auto all = sortedLines(expectedOut());
        EXPECT_TRUE(std::includes(all.begin(), all.end(), lines.begin(), lines.end()))
            << difference(lines, all);
        EXPECT_GT(lines.size(), 0u);
        expectCompleteTable();
    }
}

}  // namespace
}  // namespace collector
