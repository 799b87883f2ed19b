// collector-cli --refresh and --since: a stored keyword whose result page has
// changed (the simulator's generations) gets only its new members, queued
// after the others; each member keeps when it was first collected, and the
// files can be limited to the rows first collected from a given time on.
// Child processes against the simulator on 127.0.0.1, a real database file
// in a temporary folder, files read back by independent readers.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <set>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "cli_fixture.h"
#include "common/gbk_text.h"
#include "export_test_support.h"
#include "marketsim/marketsim.h"
#include "store/sqlite/task_database.h"
#include "store/sqlite/task_state.h"
#include "store_test_support.h"
#include "temp_dir.h"
#include "tsv_output.h"

namespace collector {
namespace {

using namespace std::chrono_literals;
using marketsim::Route;
using testing::ChildResult;
using testing::RawDatabase;
using testing::runChild;
using testing::TempDir;

constexpr std::int64_t kDayMs = 24 * 3600 * 1000LL;

// A local time as --since takes it.
std::string localTime(std::int64_t msSince1970) {
    const std::time_t t = static_cast<std::time_t>(msSince1970 / 1000);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    return text;
}

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class CliRefreshTest : public testing::CliFixture {
protected:
    ChildResult cli(std::vector<std::string> args,
                    std::map<std::string, std::string> extra = {}) {
        args.insert(args.begin(), {"--db", db_});
        auto e = env();
        for (auto& [k, v] : extra) e[k] = v;
        return runChild(COLLECTOR_CLI_PATH, args, e);
    }
    std::vector<ContactRecord> records(const std::vector<std::string>& ids) {
        std::vector<ContactRecord> rows;
        for (const auto& id : ids) rows.push_back(sim_->expectedRecord(id));
        return rows;
    }
    // The members of the current page that `known` does not hold, each once.
    std::vector<std::string> newMembers(const std::vector<std::string>& known) {
        std::set<std::string> seen(known.begin(), known.end());
        std::vector<std::string> out;
        for (const auto& id : sim_->memberIds("lamp"))
            if (seen.insert(id).second) out.push_back(id);
        return out;
    }
    // First-collected times by queue position, as the file keeps them.
    std::vector<std::optional<std::string>> times(const std::string& keyword) {
        RawDatabase raw(db_);
        std::vector<std::optional<std::string>> out;
        for (const auto& row : raw.query("SELECT collected FROM MSysMembers WHERE keyword='" +
                                         keyword + "' ORDER BY position"))
            out.push_back(row[0]);
        return out;
    }
    std::string lines(const std::vector<ContactRecord>& rows) {
        std::string out;
        for (const auto& r : rows) out += cli::tsvLine("lamp", r);
        return out;
    }

};

TEST_F(CliRefreshTest, OnlyTheNewMembersAreCollectedAfterTheOthers) {
    ASSERT_EQ(cli({"lamp"}).exitCode, 0);
    std::vector<std::string> queue = sim_->memberIds("lamp");
    std::vector<ContactRecord> expected = records(queue);
    const auto firstTimes = times("lamp");
    ASSERT_EQ(firstTimes.size(), 40u);

    for (int generation : {1, 2}) {
        SCOPED_TRACE(generation);
        sim_->setGeneration(generation);
        const std::vector<std::string> added = newMembers(queue);
        ASSERT_EQ(added.size(), 3u);
        sim_->resetCounts();
        const ChildResult r = cli({"--refresh", "lamp"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // One search; a card for each new member and none for a stored one.
        EXPECT_EQ(sim_->requestCount(Route::Search), 1u);
        EXPECT_EQ(sim_->requestCount(Route::Card), added.size());
        // Only the new rows are printed; they follow the stored ones, and the
        // members the page no longer names keep their rows.
        EXPECT_EQ(r.out, lines(records(added)));
        EXPECT_NE(r.err.find("lamp: refreshed, 3 new members: 3 collected, 0 failed"),
                  std::string::npos)
            << r.err;
        queue.insert(queue.end(), added.begin(), added.end());
        const std::vector<ContactRecord> addedRows = records(added);
        expected.insert(expected.end(), addedRows.begin(), addedRows.end());
        EXPECT_EQ(table("lamp"), expected);
        const TaskStatus st = status("lamp");
        EXPECT_TRUE(st.complete());
        EXPECT_EQ(st.queued, queue.size());
        EXPECT_EQ(st.refreshAdded, 3u);
        // The stored members keep their first-collected times; the new ones
        // have their own, no earlier.
        const auto now = times("lamp");
        ASSERT_EQ(now.size(), queue.size());
        for (std::size_t i = 0; i < firstTimes.size(); ++i) EXPECT_EQ(now[i], firstTimes[i]);
        for (std::size_t i = queue.size() - 3; i < queue.size(); ++i) {
            ASSERT_TRUE(now[i]);
            EXPECT_GE(std::stoll(*now[i]), std::stoll(*firstTimes.back()));
        }
    }

    // Nothing new: no card is fetched, nothing printed, and it ends complete.
    sim_->resetCounts();
    const ChildResult none = cli({"--refresh", "LAMP"});
    EXPECT_EQ(none.exitCode, 0) << none.err;
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(sim_->requestCount(Route::Card), 0u);
    EXPECT_NE(none.err.find("lamp: refreshed, 0 new members"), std::string::npos) << none.err;
    EXPECT_EQ(table("lamp"), expected);
    EXPECT_EQ(status("lamp").refreshAdded, 0u);
}

TEST_F(CliRefreshTest, ARefreshCutShortIsResumedWithOnlyItsNewMembers) {
    ASSERT_EQ(cli({"lamp"}).exitCode, 0);
    const std::vector<std::string> first = sim_->memberIds("lamp");
    sim_->setGeneration(6);
    const std::vector<std::string> added = newMembers(first);
    ASSERT_GE(added.size(), 8u);
    marketsim::Faults slow;
    slow.delay = 1.0;
    slow.delayMs = 20;
    sim_->setFaults(slow);
    sim_->resetCounts();
    {
        testing::BackgroundChild run(COLLECTOR_CLI_PATH, {"--db", db_, "--refresh", "lamp"}, [&] {
            const Settings s = sim_->settings();
            return std::map<std::string, std::string>{{"COLLECTOR_SEARCH_HOST", s.searchHost},
                                                      {"COLLECTOR_CARD_HOST", s.cardHost},
                                                      {"COLLECTOR_MEMBER_DOMAIN", s.memberDomain}};
        }());
        ASSERT_TRUE(run.started());
        while (sim_->requestCount(Route::Card) < 3) std::this_thread::sleep_for(2ms);
        ASSERT_TRUE(run.killHard());
    }
    const TaskStatus cut = status("lamp");
    EXPECT_STREQ(cut.word(), "unfinished");
    EXPECT_EQ(cut.queued, first.size() + added.size());
    EXPECT_GT(cut.pending, 0u);
    EXPECT_EQ(cut.rows, cut.collected);

    // Unfinished, it is not refreshed again: resumed, it collects the rest
    // of the new members and nothing else.
    sim_->setFaults({});
    sim_->resetCounts();
    const ChildResult again = cli({"--refresh", "lamp"});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.err.find("--resume"), std::string::npos) << again.err;
    EXPECT_EQ(sim_->totalRequestCount(), 0u);
    const ChildResult resumed = cli({"--resume", "lamp"});
    ASSERT_EQ(resumed.exitCode, 0) << resumed.err;
    EXPECT_EQ(sim_->requestCount(Route::Search), 0u);
    EXPECT_EQ(sim_->requestCount(Route::Card), cut.pending);
    std::vector<std::string> queue = first;
    queue.insert(queue.end(), added.begin(), added.end());
    EXPECT_EQ(table("lamp"), records(queue));
    EXPECT_TRUE(status("lamp").complete());
}

TEST_F(CliRefreshTest, AWorkerThatJoinsARefreshSharesItsNewMembersAndBothEndComplete) {
    ASSERT_EQ(cli({"lamp"}).exitCode, 0);
    const std::vector<std::string> first = sim_->memberIds("lamp");
    sim_->setGeneration(6);
    const std::vector<std::string> added = newMembers(first);
    ASSERT_GE(added.size(), 8u);
    marketsim::Faults slow;
    slow.delay = 1.0;
    slow.delayMs = 40;
    sim_->setFaults(slow);
    sim_->resetCounts();

    ChildResult refresh, joiner;
    std::thread refreshing([&] { refresh = cli({"--refresh", "lamp"}); });
    while (sim_->requestCount(Route::Card) < 2) std::this_thread::sleep_for(2ms);
    std::thread joining([&] { joiner = cli({"lamp"}); });
    refreshing.join();
    joining.join();

    // Both end complete and say so; each new member's card is fetched once,
    // by one of them, and printed by that one.
    EXPECT_EQ(refresh.exitCode, 0) << refresh.err;
    EXPECT_EQ(joiner.exitCode, 0) << joiner.err;
    EXPECT_EQ(sim_->requestCount(Route::Card), added.size());
    std::vector<ContactRecord> queue = records(first);
    for (const auto& r : records(added)) queue.push_back(r);
    EXPECT_EQ(table("lamp"), queue);
    EXPECT_TRUE(status("lamp").complete());
    std::multiset<std::string> printed;
    for (const std::string* out : {&refresh.out, &joiner.out}) {
        std::istringstream in(*out);
        for (std::string line; std::getline(in, line);) printed.insert(line + "\n");
    }
    std::multiset<std::string> expectedLines;
    for (const auto& r : records(added)) expectedLines.insert(cli::tsvLine("lamp", r));
    EXPECT_EQ(printed, expectedLines);
    EXPECT_NE(refresh.err.find("lamp: refreshed, " + std::to_string(added.size()) + " new members"),
              std::string::npos)
        << refresh.err;
    EXPECT_EQ(refresh.err.find("failed;"), std::string::npos) << refresh.err;
    for (const std::string* err : {&refresh.err, &joiner.err}) {
        std::istringstream in(*err);
        for (std::string line; std::getline(in, line);)
            EXPECT_NE(line, "lamp: ") << "no empty line: " << *err;
    }
}

TEST_F(CliRefreshTest, SinceLimitsTheFilesToTheRowsFirstCollectedFromThen) {
    ASSERT_EQ(cli({"lamp", "desk"}).exitCode, 0);
    const std::vector<std::string> lampFirst = sim_->memberIds("lamp");
    const std::vector<std::string> deskFirst = sim_->memberIds("desk");
    {
        // lamp was collected a week ago; desk by a build that kept no state.
        RawDatabase raw(db_, true);
        ASSERT_TRUE(raw.execute("UPDATE MSysMembers SET collected = collected - " +
                                std::to_string(7 * kDayMs) + " WHERE keyword='lamp';"
                                "DELETE FROM MSysMembers WHERE keyword='desk';"
                                "DELETE FROM MSysTasks WHERE keyword='desk';"))
            << raw.lastError();
    }
    sim_->setGeneration(1);
    const std::vector<std::string> lampNew = newMembers(lampFirst);
    // A table without state knows its members by their rows' 用户账号 only:
    // a card that named none (the simulator has some) leaves its member to be
    // taken for new.
    std::vector<std::string> deskNew;
    {
        std::set<std::string> seen;
        for (const auto& r : table("desk")) seen.insert(r[kLoginId]);
        for (const auto& id : sim_->memberIds("desk"))
            if (seen.insert(id).second) deskNew.push_back(id);
    }
    ASSERT_GE(deskNew.size(), 3u);
    const ChildResult refreshed = cli({"--refresh", "lamp", "desk"});
    ASSERT_EQ(refreshed.exitCode, 0) << refreshed.err;
    EXPECT_NE(refreshed.err.find("desk: refreshed, " + std::to_string(deskNew.size()) +
                                 " new members"),
              std::string::npos)
        << refreshed.err;

    auto utf8Rows = [&](const std::vector<std::string>& ids) {
        std::vector<std::vector<std::string>> rows;
        for (const auto& r : records(ids)) {
            std::vector<std::string> cells;
            for (const auto& f : r.fields) cells.push_back(gbk::toUtf8(f));
            rows.push_back(cells);
        }
        return rows;
    };
    auto body = [](std::vector<std::vector<std::string>> rows) {
        rows.erase(rows.begin());  // the headings
        return rows;
    };
    struct Case {
        const char* what;
        std::int64_t sinceMs;
        std::vector<std::string> lamp, desk;  // rows expected, in table order
    };
    std::vector<std::string> lampAll = lampFirst;
    lampAll.insert(lampAll.end(), lampNew.begin(), lampNew.end());
    const std::vector<Case> cases = {
        {"this week", nowMs() - kDayMs, lampNew, deskNew},
        // Rows of an older build have no known time: before any date.
        {"two weeks", nowMs() - 14 * kDayMs, lampAll, deskNew},
        {"tomorrow", nowMs() + kDayMs, {}, {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto out = dir_ / ("out" + std::to_string(++n));
        sim_->resetCounts();
        const ChildResult r = cli({"--csv", (out / "csv").string(), "--xlsx", (out / "xlsx").string(),
                                   "--merge", (out / "all.xlsx").string(), "--since",
                                   localTime(c.sinceMs), "lamp", "desk"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(sim_->totalRequestCount(), 0u);
        EXPECT_EQ(body(testing::readCsv(dir_, out / "csv" / "lamp.csv").rows), utf8Rows(c.lamp));
        EXPECT_EQ(body(testing::readCsv(dir_, out / "csv" / "desk.csv").rows), utf8Rows(c.desk));
        const auto lampBook = testing::readSheets(dir_, out / "xlsx" / "lamp.xlsx");
        ASSERT_EQ(lampBook.size(), 1u);
        EXPECT_EQ(body(lampBook[0].rows), utf8Rows(c.lamp));
        const auto merged = testing::readSheets(dir_, out / "all.xlsx");
        ASSERT_EQ(merged.size(), 3u);
        EXPECT_EQ(body(merged[1].rows), utf8Rows(c.lamp));
        EXPECT_EQ(body(merged[2].rows), utf8Rows(c.desk));
        // The first sheet: every member once (by 用户账号; rows without one
        // all stay), lamp's then desk's.
        std::set<std::string> ids;
        std::size_t members = 0;
        for (const auto* part : {&c.lamp, &c.desk})
            for (const auto& r : records(*part))
                if (r[kLoginId].empty() || ids.insert(r[kLoginId]).second) ++members;
        EXPECT_EQ(body(merged[0].rows).size(), members);
    }
}

TEST_F(CliRefreshTest, RefusalsAndAFailedSearchLeaveTheTaskAsItWas) {
    const std::vector<std::vector<std::string>> usage = {
        {"--refresh"},
        {"--refresh", "unknown"},
        {"--refresh", "--resume", "lamp"},
        {"--csv", "x", "--since", "2026-02-30", "lamp"},
        {"--csv", "x", "--since", "yesterday", "lamp"},
        {"--csv", "x", "--since", "2026-1-5", "lamp"},
        {"--csv", "x", "--since", "2026-01-05T25:00", "lamp"},
        {"--since", "2026-01-05", "lamp"},
    };
    for (const auto& args : usage) {
        SCOPED_TRACE(args.back() + " " + args.front());
        const ChildResult r = cli(args);
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_FALSE(r.err.empty());
    }
    EXPECT_EQ(sim_->totalRequestCount(), 0u);

    // A search that fails on the refresh: the task stays complete, as it was.
    ASSERT_EQ(cli({"lamp"}).exitCode, 0);
    const auto before = table("lamp");
    sim_->setGeneration(1);
    marketsim::Faults f;
    f.failFirst = 1;
    f.failKind = marketsim::FailKind::Status500;
    sim_->setFaults(f);
    const ChildResult failed = cli({"--refresh", "lamp"}, {{"COLLECTOR_RETRIES", "0"}});
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_NE(failed.err.find("could not be fetched"), std::string::npos) << failed.err;
    EXPECT_TRUE(status("lamp").complete());
    EXPECT_EQ(status("lamp").queued, 40u);
    EXPECT_EQ(table("lamp"), before);

    // New members whose cards fail: exit 1, and the task waits for --resume.
    const ChildResult cards = cli({"--refresh", "lamp"}, {{"COLLECTOR_RETRIES", "0"}});
    EXPECT_EQ(cards.exitCode, 1) << cards.err;
    EXPECT_NE(cards.err.find("lamp: refreshed, 3 new members: 0 collected, 3 failed"),
              std::string::npos)
        << cards.err;
    EXPECT_STREQ(status("lamp").word(), "failed");
    sim_->resetCounts();
    const ChildResult refused = cli({"--refresh", "lamp"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("--resume"), std::string::npos) << refused.err;
    EXPECT_EQ(sim_->totalRequestCount(), 0u);
}

}  // namespace
}  // namespace collector
