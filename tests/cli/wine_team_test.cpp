// The Windows collector-cli.exe under Wine beside the Linux collector-cli on
// one team server: both join one keyword, each member's card is fetched
// once and printed by the worker that stored it; then a Wine worker killed
// mid-keyword leaves its members to the Linux one, and the table ends whole.
// Real children (Wine runs the Windows program), the simulator on 127.0.0.1
// with 100 ms per answer, a throwaway PostgreSQL server reached over TCP with
// a password login, as a Windows machine reaches a team's server.
//
// Built on Linux only, and run by scripts/test-windows.sh (not ctest): it
// needs the Windows package, named by COLLECTOR_WINE_CLI (collector-cli.exe),
// and Wine with its prefix (WINEPREFIX) as that script sets them up.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
#include "temp_dir.h"
#include "test_environment.h"
#include "tsv_output.h"

namespace collector {
namespace {

using marketsim::Route;
using testing::ChildResult;
using testing::SignalledChild;

constexpr int kMembers = 200;
constexpr int kLatencyMs = 100;
constexpr const char* kWorkerPassword = "w1ne-and-l1nux";

testing::PgTestCluster& cluster() {
    static testing::PgTestCluster server(testing::PgTestCluster::Options{.tcp = true});
    return server;
}

std::vector<std::string> sortedLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The complete lines of an output cut short by a kill.
std::string completeLines(const std::string& out) { return out.substr(0, out.rfind('\n') + 1); }

std::string difference(const std::vector<std::string>& got, const std::vector<std::string>& want) {
    std::vector<std::string> extra, missing;
    std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(extra));
    std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(missing));
    std::string out;
    for (const auto& l : extra) out += "extra: " + l;
    for (const auto& l : missing) out += "missing: " + l;
    return out;
}

std::size_t lineCount(const std::string& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

class WineTeamTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* exe = std::getenv("COLLECTOR_WINE_CLI");
        ASSERT_TRUE(exe && *exe) << "COLLECTOR_WINE_CLI names collector-cli.exe (scripts/test-windows.sh)";
        wineCli_ = exe;
        ASSERT_TRUE(cluster().ok()) << cluster().error();
        // A login with a password over TCP, owning a database of its own: what
        // a worker on another machine has.
        static const bool made = [] {
            pg::PgConnection admin(cluster().location());
            admin.exec("CREATE ROLE worker LOGIN PASSWORD '" + std::string(kWorkerPassword) + "'");
            admin.exec("CREATE DATABASE team OWNER worker");
            return true;
        }();
        ASSERT_TRUE(made);
        static int n = 0;
        schema_ = "wine_team_" + std::to_string(++n);
        marketsim::Options o;
        o.members = kMembers;
        o.latencyMs = kLatencyMs;
        sim_ = std::make_unique<marketsim::Simulator>(o);
        ASSERT_TRUE(sim_->start());
    }

    std::string location() const {
        return "postgresql://worker:" + std::string(kWorkerPassword) + "@127.0.0.1:" +
               std::to_string(cluster().tcpPort()) + "/team";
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
    std::unique_ptr<SignalledChild> linuxWorker(const std::string& name, int leaseSeconds) {
        auto child = std::make_unique<SignalledChild>(
            std::vector<std::string>{"--store", location(), "灯具"}, env(leaseSeconds),
            dir_ / (name + ".out"), dir_ / (name + ".err"));
        EXPECT_TRUE(child->started());
        return child;
    }
    // collector-cli.exe started by Wine: the process started is the Windows
    // program's own (Wine's loader becomes it), so a signal to it ends it.
    std::unique_ptr<SignalledChild> wineWorker(const std::string& name, int leaseSeconds) {
        auto child = std::make_unique<SignalledChild>(
            "/usr/bin/wine", std::vector<std::string>{wineCli_, "--store", location(), "灯具"},
            env(leaseSeconds), dir_ / (name + ".out"), dir_ / (name + ".err"));
        EXPECT_TRUE(child->started());
        return child;
    }
    // Waits until `w` printed `n` rows; false when it ended first.
    bool printed(std::size_t n, SignalledChild& w, const std::string& name) const {
        while (lineCount(testing::readFile(dir_ / (name + ".out"))) < n) {
            if (!w.running()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    std::unique_ptr<Store> store() {
        testing::setEnvironment("COLLECTOR_STORE_SCHEMA", schema_);
        std::string why;
        auto s = openStore(location(), {}, why);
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
    // The table is the simulator's, row for row in queue order, and complete.
    void expectCompleteTable() {
        auto s = store();
        ASSERT_TRUE(s);
        EXPECT_EQ(s->rows(keyword_), expected());
        const TaskStatus st = s->status(keyword_);
        EXPECT_TRUE(st.complete()) << st.pending << " pending, " << st.failed << " failed";
        EXPECT_EQ(st.collected, expected().size());
    }

    const std::string keyword_ = gbk::fromUtf8("灯具");
    std::string wineCli_;
    std::string schema_;
    testing::TempDir dir_;
    std::unique_ptr<marketsim::Simulator> sim_;
};

TEST_F(WineTeamTest, ALinuxAndAWineWorkerJoinOneKeywordAndFetchEachCardOnce) {
    const auto began = std::chrono::steady_clock::now();
    auto windows = wineWorker("wine", 30);
    auto linux = linuxWorker("linux", 30);
    const ChildResult rw = windows->wait();
    const ChildResult rl = linux->wait();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_EQ(rw.exitCode, 0) << rw.err;
    EXPECT_EQ(rl.exitCode, 0) << rl.err;
    std::printf("[ figures ] %d members at %d ms: %zu cards fetched, %zu rows printed by the Linux "
                "worker, %zu by the Wine worker, %.1f s\n",
                kMembers, kLatencyMs, sim_->requestCount(Route::Card), lineCount(rl.out), lineCount(rw.out),
                seconds);
    EXPECT_EQ(sim_->requestCount(Route::Card), sim_->memberIds(keyword_).size())
        << "each member's card fetched once";
    // Each printed only the rows it stored: together every row once.
    EXPECT_EQ(sortedLines(rl.out + rw.out), sortedLines(expectedOut()))
        << difference(sortedLines(rl.out + rw.out), sortedLines(expectedOut())) << rl.err << rw.err;
    EXPECT_GT(lineCount(rl.out), 0u) << "the Linux worker took part";
    EXPECT_GT(lineCount(rw.out), 0u) << "the Wine worker took part";
    EXPECT_EQ(rw.out.find('\r'), std::string::npos);
    expectCompleteTable();
}

TEST_F(WineTeamTest, AWineWorkerKilledMidKeywordLeavesItsMembersToTheLinuxWorker) {
    // A short lease: the Linux worker cannot see into Wine's processes, so it
    // takes the Wine worker's members over once their lease has run out.
    constexpr int kLease = 3;
    auto windows = wineWorker("wine", kLease);
    ASSERT_TRUE(printed(10, *windows, "wine")) << windows->wait().err;
    auto linux = linuxWorker("linux", kLease);
    ASSERT_TRUE(printed(10, *linux, "linux")) << linux->wait().err;
    ASSERT_TRUE(windows->signal(SIGKILL));
    const ChildResult rw = windows->wait();
    EXPECT_EQ(rw.signal, SIGKILL) << "ended hard, mid-keyword";
    const ChildResult rl = linux->wait();
    EXPECT_EQ(rl.exitCode, 0) << rl.err;
    std::printf("[ figures ] killed: the Wine worker had printed %zu rows, the Linux worker printed %zu; "
                "%zu cards fetched for %zu members\n",
                lineCount(completeLines(rw.out)), lineCount(rl.out), sim_->requestCount(Route::Card),
                sim_->memberIds(keyword_).size());
    EXPECT_LT(lineCount(rw.out), sim_->memberIds(keyword_).size()) << "killed before the end";
    // A row is printed once it is stored: what the Wine worker printed before
    // the kill and what the Linux worker printed are every row, once.
    const std::string together = completeLines(rw.out) + rl.out;
    EXPECT_EQ(sortedLines(together), sortedLines(expectedOut()))
        << difference(sortedLines(together), sortedLines(expectedOut())) << rl.err;
    expectCompleteTable();
}

}  // namespace
}  // namespace collector
