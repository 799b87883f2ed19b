// The engine end to end over real HTTP: a TaskRunner against the marketplace
// simulator on 127.0.0.1.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <mutex>

#include "collect/marketplace_url.h"
#include "collect/status_texts.h"
#include "collect/task_events.h"
#include "collect/task_runner.h"
#include "common/gbk_text.h"
#include "common/host_pacer.h"
#include "common/settings.h"
#include "marketsim/marketsim.h"

namespace collector {
namespace {

using marketsim::Route;
using marketsim::Simulator;

// Everything a task reports, in order.
class RecordingEvents : public TaskEvents {
public:
    // Every override takes the mutex because the runner reports from its own thread, while the
    // test's nextPositions callback reads indices under the same lock.
    void status(int part, const std::string& text) override {
        std::lock_guard lock(mutex);
        statuses.emplace_back(part, text);
    }
    void started(std::size_t total) override {
        std::lock_guard lock(mutex);
        startedTotal = total;
        ++startedCalls;
    }
    // recordCollected and memberFailed both push to indices, records and failed together, so those
    // three line up by position. reasons grows only on failure and is read with its own counter.
    void recordCollected(std::size_t i, const ContactRecord& r) override {
        std::lock_guard lock(mutex);
        indices.push_back(i);
        records.push_back(r);
        failed.push_back(false);
    }
    void memberFailed(std::size_t i, const ContactRecord& r, const std::string& why) override {
        std::lock_guard lock(mutex);
        indices.push_back(i);
        records.push_back(r);
        failed.push_back(true);
        reasons.push_back(why);
    }
    // Keeps the harvested queue as given. A refresh leaves it empty and reports its new IDs
    // through queueExtended instead.
    void harvested(const std::vector<std::string>& q) override {
        std::lock_guard lock(mutex);
        queue = q;
    }
    void searchFailed(const std::string& why) override {
        std::lock_guard lock(mutex);
        searchFailure = why;
    }
    void queueExtended(std::size_t before, const std::vector<std::string>& added) override {
        std::lock_guard lock(mutex);
        extendedAfter = before;
        extension = added;
        ++extendedCalls;
    }
    void refreshFailed(const std::string& why) override {
        std::lock_guard lock(mutex);
        refreshFailure = why;
    }
    // Only counted: the tests check how many retries or failed requests happened, not which URL
    // they were for.
    void requestRetried(const std::string&, const std::string&) override {
        std::lock_guard lock(mutex);
        ++retries;
    }
    void finished(std::size_t total) override {
        std::lock_guard lock(mutex);
        finishedTotal = total;
        ++finishedCalls;
    }
    void requestFailed(const std::string&, const std::string&) override {
        std::lock_guard lock(mutex);
        ++failures;
    }

    std::mutex mutex;
    std::vector<std::pair<int, std::string>> statuses;
    std::vector<std::size_t> indices;
    std::vector<ContactRecord> records;
    std::vector<bool> failed;
    std::vector<std::string> reasons, queue;
    std::string searchFailure, refreshFailure;
    std::size_t extendedAfter = 0;
    std::vector<std::string> extension;
    int extendedCalls = 0;
    std::size_t startedTotal = 0, finishedTotal = 0;
    int startedCalls = 0, finishedCalls = 0, failures = 0, retries = 0;
};

class EngineTest : public ::testing::Test {
protected:
    // Saves the process-wide settings, then points them at the simulator with 2 s timeouts, a 1
    // MiB body cap and 10 to 200 ms retry pauses, so fault tests end quickly. The shared pacer is
    // reset so a host rate learned in an earlier test does not slow this one.
    void startSimulator(marketsim::Options options) {
        sim_ = std::make_unique<Simulator>(std::move(options));
        ASSERT_TRUE(sim_->start());
        saved_ = settings();
        Settings s = sim_->settings();
        s.connectTimeoutMs = 2000;
        s.totalTimeoutMs = 2000;
        s.maxBodyBytes = 1 << 20;
        s.retryBaseMs = 10;
        s.retryMaxMs = 200;
        setSettings(s);
        HostPacer::shared().reset();
    }
    // saved_ holds real settings only after startSimulator has run, so otherwise nothing is
    // restored.
    void TearDown() override {
        if (sim_) setSettings(saved_);
    }
    // Expects the task both finished and completed; the failure tests below tell these two apart.
    void collect(const std::string& keyword, RecordingEvents& events) {
        TaskRunner runner(keyword, events);
        runner.start();
        runner.join();
        EXPECT_TRUE(runner.finished());
        EXPECT_TRUE(runner.completed());
    }

    // One task per keyword, all at once, until every one has ended.
    static void runSideBySide(const std::vector<std::string>& keywords,
                              std::vector<std::unique_ptr<RecordingEvents>>& events,
                              std::vector<std::unique_ptr<TaskRunner>>& runners) {
        for (const auto& k : keywords) {
            // The events are held by unique_ptr so the reference each TaskRunner keeps stays valid
            // while the vector grows.
            events.push_back(std::make_unique<RecordingEvents>());
            runners.push_back(std::make_unique<TaskRunner>(k, *events.back()));
        }
        // Every runner starts before any is joined, so the tasks share the simulator and the pacer
        // at the same time.
        for (auto& r : runners) r->start();
        for (auto& r : runners) r->join();
    }

    std::unique_ptr<Simulator> sim_;
    Settings saved_;
};

TEST_F(EngineTest, NewSearchGivesEveryQueuedMemberInOrder) {
    marketsim::Options o;
    o.members = 40;
    startSimulator(o);
    const std::string keyword = gbk::fromUtf8("灯具");
    // The simulator's own queue for the keyword is what the task's reports are checked against.
    const std::vector<std::string> ids = sim_->memberIds(keyword);
    ASSERT_EQ(ids.size(), 40u);
    // The queue must name some member twice, so duplicates are covered as separate queue entries.
    ASSERT_NE(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size())
        << "the page should name some member twice";

    RecordingEvents ev;
    collect(keyword, ev);

    ASSERT_EQ(ev.records.size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // indices are 1-based queue positions: the i-th report must be position i + 1.
        EXPECT_EQ(ev.indices[i], i + 1);
        EXPECT_EQ(ev.records[i], sim_->expectedRecord(ids[i])) << "member " << i + 1 << " "
                                                               << ids[i];
    }
    // Started and finished are each reported once, both with the full queue size, duplicates
    // included.
    EXPECT_EQ(ev.startedCalls, 1);
    EXPECT_EQ(ev.startedTotal, ids.size());
    EXPECT_EQ(ev.finishedCalls, 1);
    EXPECT_EQ(ev.finishedTotal, ids.size());
    EXPECT_EQ(ev.failures, 0);

    // The status texts, in the order they were written.
    std::vector<std::pair<int, std::string>> expected = {
        {kHarvestStatus, status_text::harvestStarted()},
        {kHarvestStatus, status_text::harvestFinished()},
    };
    // One analysingMember text per position, e.g. analysingMember(3, 40) for the third of 40, then
    // scrapeFinished with the total.
    for (std::size_t i = 1; i <= ids.size(); ++i)
        expected.emplace_back(kScrapeStatus, status_text::analysingMember(i, ids.size()));
    expected.emplace_back(kScrapeStatus, status_text::scrapeFinished(ids.size()));
    EXPECT_EQ(ev.statuses, expected);
    // Pins the GBK texts themselves by converting them back to UTF-8.
    EXPECT_EQ(gbk::toUtf8(status_text::analysingMember(3, 20)), "正在分析用户3/20位的信息");
    EXPECT_EQ(gbk::toUtf8(status_text::scrapeFinished(20)), "20位用户信息分析完成可以导出");

    // One search, a card per queue entry (duplicates fetched again), a
    // contact page per entry whose ID can be a host label.
    const auto labels = std::count_if(ids.begin(), ids.end(), [](const std::string& id) {
        return isDnsLabel(id);
    });
    // E.g. 40 entries give 40 card requests even when some entries name the same member.
    EXPECT_EQ(sim_->requestCount(Route::Search), 1u);
    EXPECT_EQ(sim_->requestCount(Route::Card), ids.size());
    EXPECT_EQ(sim_->requestCount(Route::Contact), static_cast<std::size_t>(labels));
}

// A search page listing no members still starts and finishes the task, with a total of 0 and no
// card requests.
TEST_F(EngineTest, EmptyResultPage) {
    marketsim::Options o;
    o.members = 0;
    startSimulator(o);
    RecordingEvents ev;
    collect("abc", ev);
    EXPECT_TRUE(ev.records.empty());
    EXPECT_EQ(ev.startedTotal, 0u);
    EXPECT_EQ(ev.finishedCalls, 1);
    ASSERT_FALSE(ev.statuses.empty());
    EXPECT_EQ(ev.statuses.back(), std::make_pair(int(kScrapeStatus), status_text::scrapeFinished(0)));
    EXPECT_EQ(gbk::toUtf8(ev.statuses.back().second), "0位用户信息分析完成可以导出");
    EXPECT_EQ(sim_->requestCount(Route::Card), 0u);
}

TEST_F(EngineTest, UnreachableMarketplaceFailsTheSearchAfterItsRetries) {
    marketsim::Options o;
    startSimulator(o);
    // The settings are read while the simulator is up and set again after it stops, so the task
    // aims at a port where nobody listens.
    Settings s = settings();
    sim_->stop();  // nobody listens there any more
    setSettings(s);
    RecordingEvents ev;
    TaskRunner runner("abc", ev);
    runner.start();
    runner.join();
    EXPECT_TRUE(runner.finished());
    EXPECT_FALSE(runner.completed());
    EXPECT_TRUE(runner.searchFailed());
    EXPECT_TRUE(ev.records.empty());
    EXPECT_EQ(ev.startedCalls, 0) << "no scraping run without a search page";
    EXPECT_EQ(ev.finishedCalls, 0);
    // A round of tries, a pause, and one more round.
    EXPECT_EQ(ev.retries, 2 * s.retries + 1);
    // All those tries end as a single failed request.
    EXPECT_EQ(ev.failures, 1);
    // rfind from position 0 only matches at the start, so this is a prefix check on the reason.
    EXPECT_EQ(ev.searchFailure.rfind("search page: ", 0), 0u) << ev.searchFailure;
    // harvestFinished is still written as the second status even though the search failed.
    EXPECT_EQ(ev.statuses[1], std::make_pair(int(kHarvestStatus), status_text::harvestFinished()));
}

// Ten tasks of 30 members each run under random drops, delays past the 500 ms timeout and oversize
// bodies. Each member must be reported exactly once: either collected exactly as expected, or
// failed with a record that matches its reason.
TEST_F(EngineTest, FaultsOverTenTasksGiveEachMemberOneHonestReport) {
    marketsim::Options o;
    o.members = 30;
    startSimulator(o);
    Settings s = settings();
    s.totalTimeoutMs = 500;
    s.retries = 2;
    setSettings(s);
    marketsim::Faults f;
    f.drop = 0.25;
    f.delay = 0.05;
    f.delayMs = 1500;     // past the client timeout
    f.oversize = 0.02;    // over the 1 MiB cap: not worth a retry
    sim_->setFaults(f);

    std::vector<std::string> keywords;
    for (int k = 0; k < 10; ++k) keywords.push_back("lamp" + std::to_string(k));
    std::vector<std::unique_ptr<RecordingEvents>> events;
    std::vector<std::unique_ptr<TaskRunner>> runners;
    runSideBySide(keywords, events, runners);

    std::size_t collected = 0, failed = 0;
    for (std::size_t k = 0; k < keywords.size(); ++k) {
        SCOPED_TRACE(keywords[k]);
        const RecordingEvents& ev = *events[k];
        // A task whose search page never came through reports no members and is skipped.
        if (runners[k]->searchFailed()) {
            EXPECT_TRUE(ev.records.empty());
            continue;
        }
        EXPECT_TRUE(runners[k]->completed());
        const auto ids = sim_->memberIds(keywords[k]);
        // The harvested queue must equal the simulator's, duplicates and all, before positions are
        // compared.
        ASSERT_EQ(ev.queue, ids);
        ASSERT_EQ(ev.records.size(), ids.size());
        std::size_t reason = 0;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            EXPECT_EQ(ev.indices[i], i + 1);  // queue order, each member once
            if (!ev.failed[i]) {
                ++collected;
                EXPECT_EQ(ev.records[i], sim_->expectedRecord(ids[i])) << ids[i];
                continue;
            }
            ++failed;
            // Reasons exist only for failed members, so they are consumed in order with their own
            // counter.
            const std::string& why = ev.reasons[reason++];
            // A failed card yields an all-empty record. Any other reason must be the contact
            // page's, which leaves the card's fields with only the mobile empty.
            if (why.rfind("member card: ", 0) == 0) {
                // No card: nothing is made up, not even the salutation.
                EXPECT_EQ(ev.records[i], ContactRecord{}) << ids[i];
            } else {
                ASSERT_EQ(why.rfind("contact page: ", 0), 0u) << why;
                ContactRecord cardOnly = sim_->expectedRecord(ids[i]);
                cardOnly[kMobile].clear();
                EXPECT_EQ(ev.records[i], cardOnly) << ids[i];
            }
        }
    }
    EXPECT_GT(collected, 0u);
    // Requires more than 100 members reported across the ten tasks, out of at most 300.
    EXPECT_GT(failed + collected, 100u);
}

// An answer with an error status is never taken for a page: a card or
// search page refused is a failure with the status as its reason, asked
// once; a contact page that does not exist (404, 410) is a member without a
// mobile number; any other error of the contact page fails the member with
// the card's fields.
TEST_F(EngineTest, ErrorAnswersAreNeverCollected) {
    marketsim::Options o;
    o.members = 8;
    startSimulator(o);
    // Each case makes one of the three routes answer with a fixed status. A status of 0 leaves
    // that route answering normally.
    enum class Expect { SearchFailed, CardFailed, NoMobile, PageFailed };
    struct Case {
        const char* name;
        int searchStatus, cardStatus, contactStatus;
        Expect expect;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"search 403", 403, 0, 0, Expect::SearchFailed, "search page: HTTP 403"},
        {"search 404", 404, 0, 0, Expect::SearchFailed, "search page: HTTP 404"},
        {"card 403", 0, 403, 0, Expect::CardFailed, "member card: HTTP 403"},
        {"card 401", 0, 401, 0, Expect::CardFailed, "member card: HTTP 401"},
        {"card 501", 0, 501, 0, Expect::CardFailed, "member card: HTTP 501"},
        {"contact 404", 0, 0, 404, Expect::NoMobile, ""},
        {"contact 410", 0, 0, 410, Expect::NoMobile, ""},
        {"contact 403", 0, 0, 403, Expect::PageFailed, "contact page: HTTP 403"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        marketsim::Faults f;
        f.searchStatus = c.searchStatus;
        f.cardStatus = c.cardStatus;
        f.contactStatus = c.contactStatus;
        sim_->setFaults(f);
        // Counts and the pacer are reset per case, so the request counts below belong to this case
        // alone.
        sim_->resetCounts();
        HostPacer::shared().reset();
        // Each case searches its own keyword and is checked against that keyword's queue.
        const std::string keyword = std::string("err") + c.name;
        RecordingEvents ev;
        TaskRunner runner(keyword, ev);
        runner.start();
        runner.join();
        ASSERT_TRUE(runner.finished());
        if (c.expect == Expect::SearchFailed) {
            EXPECT_TRUE(runner.searchFailed());
            EXPECT_FALSE(runner.completed());
            EXPECT_EQ(ev.searchFailure, c.reason);
            EXPECT_EQ(ev.startedCalls, 0);
            EXPECT_TRUE(ev.records.empty());
            EXPECT_EQ(sim_->requestCount(Route::Search), 1u) << "not asked again";
            EXPECT_EQ(sim_->requestCount(Route::Card), 0u);
            continue;
        }
        // Card and contact-page errors do not stop the task: it still completes, with every member
        // reported.
        EXPECT_TRUE(runner.completed());
        const auto ids = sim_->memberIds(keyword);
        ASSERT_EQ(ev.records.size(), ids.size());
        const auto labels = static_cast<std::size_t>(std::count_if(
            ids.begin(), ids.end(), [](const std::string& id) { return isDnsLabel(id); }));
        std::size_t reason = 0;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            SCOPED_TRACE(ids[i]);
            EXPECT_EQ(ev.indices[i], i + 1);
            ContactRecord expected = sim_->expectedRecord(ids[i]);
            switch (c.expect) {
            case Expect::CardFailed:
                ASSERT_TRUE(ev.failed[i]);
                EXPECT_EQ(ev.reasons[reason++], c.reason);
                EXPECT_EQ(ev.records[i], ContactRecord{}) << "nothing from an error page";
                break;
            case Expect::NoMobile:
                EXPECT_FALSE(ev.failed[i]);
                expected[kMobile].clear();
                EXPECT_EQ(ev.records[i], expected);
                break;
            case Expect::PageFailed:
                // An ID that is not a DNS label has no contact page, so the 403 never reaches it
                // and the member is collected.
                if (!isDnsLabel(ids[i])) {  // no contact page to fetch
                    EXPECT_FALSE(ev.failed[i]);
                    break;
                }
                ASSERT_TRUE(ev.failed[i]);
                EXPECT_EQ(ev.reasons[reason++], c.reason);
                expected[kMobile].clear();
                EXPECT_EQ(ev.records[i], expected);
                break;
            case Expect::SearchFailed:
                break;
            }
        }
        // Each request once: an error status is not tried again.
        EXPECT_EQ(sim_->requestCount(Route::Card), ids.size());
        // A refused card means no contact page is asked for; otherwise there is one request per
        // label ID.
        EXPECT_EQ(sim_->requestCount(Route::Contact),
                  c.expect == Expect::CardFailed ? 0u : labels);
        EXPECT_EQ(ev.retries, 0);
    }
}

// A request whose round of tries failed for a transient reason gets one
// more round after a pause before its member is reported failed; rows stay
// in queue order.
TEST_F(EngineTest, FailedRequestsGetOneMoreRoundBeforeTheirMemberFails) {
    // With retries = 2 a round is three tries, and failFirst N makes the first N answers a 500.
    // With 3, the second round's first try succeeds; with 6, both rounds fail.
    marketsim::Options o;
    o.members = 12;
    startSimulator(o);
    Settings s = settings();
    s.retries = 2;
    setSettings(s);
    struct Case {
        const char* name;
        int failFirst;
        bool collected;
    };
    for (const Case& c : {Case{"a round fails", 3, true}, Case{"both rounds fail", 6, false}}) {
        SCOPED_TRACE(c.name);
        marketsim::Faults f;
        f.failFirst = c.failFirst;
        f.failKind = marketsim::FailKind::Status500;
        sim_->setFaults(f);
        sim_->resetCounts();
        const std::string keyword = std::string("round") + std::to_string(c.failFirst);
        // The search page gets its second round too.
        RecordingEvents ev;
        TaskRunner runner(keyword, ev);
        runner.start();
        runner.join();
        if (!c.collected) {
            EXPECT_TRUE(runner.searchFailed());
            EXPECT_EQ(sim_->requestCount(Route::Search), 6u) << "two rounds of three tries";
            EXPECT_EQ(ev.searchFailure, "search page: HTTP 500");
            // The members too: a kept queue, every request failing six times.
            RecordingEvents resumed;
            // The kept queue resumes at positions 3 then 1, so members are reached despite the
            // failed search, and they are reported in the order given.
            TaskRunner again(keyword, resumed, TaskPlan::resume(sim_->memberIds(keyword), {3, 1}));
            // Faults are set again and counts reset, so the card count below covers only this
            // resumed run.
            sim_->setFaults(f);
            sim_->resetCounts();
            again.start();
            again.join();
            EXPECT_TRUE(again.completed());
            EXPECT_EQ(resumed.indices, (std::vector<std::size_t>{3, 1}));
            EXPECT_EQ(resumed.failed, (std::vector<bool>{true, true}));
            EXPECT_EQ(resumed.reasons[0], "member card: HTTP 500");
            // Two members with six failed tries each: 2 × 6 = 12 card requests.
            EXPECT_EQ(sim_->requestCount(Route::Card), 12u);
            continue;
        }
        EXPECT_TRUE(runner.completed());
        const auto ids = sim_->memberIds(keyword);
        ASSERT_EQ(ev.records.size(), ids.size());
        for (std::size_t i = 0; i < ids.size(); ++i) {
            EXPECT_EQ(ev.indices[i], i + 1);
            EXPECT_FALSE(ev.failed[i]);
            EXPECT_EQ(ev.records[i], sim_->expectedRecord(ids[i])) << ids[i];
        }
        // Three failed tries, a pause, the fourth; a member named again
        // later finds its card's URL past its failing tries.
        const std::set<std::string> unique(ids.begin(), ids.end());
        // E.g. if 12 entries name 10 distinct members: 4 × 10 + 2 = 42 card requests.
        EXPECT_EQ(sim_->requestCount(Route::Card), 4 * unique.size() + (ids.size() - unique.size()));
    }
}

// Throttling answers now and then, at a rate the host otherwise takes: each
// pauses the host for what it asks, but the rate is not cut.
TEST_F(EngineTest, OccasionalThrottlingAnswersLeaveTheRateAlone) {
    // About 5% of answers are 429s asking a zero wait. These must not fail any member, nor leave a
    // rate set for the host.
    marketsim::Options o;
    o.members = 60;
    startSimulator(o);
    marketsim::Faults f;
    f.status429 = 0.05;
    f.retryAfterSeconds = 0;
    sim_->setFaults(f);
    RecordingEvents ev;
    collect("occasional", ev);
    const auto ids = sim_->memberIds("occasional");
    ASSERT_EQ(ev.records.size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_FALSE(ev.failed[i]) << ids[i];
    EXPECT_GT(sim_->replyCount(marketsim::Reply::Status429), 0u);
    // The pacer is queried by address:port, the simulator's host as the task reached it.
    const std::string host = "127.0.0.1:" + std::to_string(sim_->port());
    EXPECT_EQ(HostPacer::shared().rate(host), 0) << "not slowed";
}

TEST_F(EngineTest, AResumedTaskWorksOnlyTheMembersItIsGiven) {
    marketsim::Options o;
    o.members = 12;
    startSimulator(o);
    const std::string keyword = "resume";
    const auto ids = sim_->memberIds(keyword);
    RecordingEvents ev;
    // Positions are 1-based into ids and are worked in the order given, not sorted.
    TaskRunner runner(keyword, ev, TaskPlan::resume(ids, {7, 12, 2}));
    runner.start();
    runner.join();
    EXPECT_TRUE(runner.completed());
    EXPECT_EQ(ev.indices, (std::vector<std::size_t>{7, 12, 2}));
    for (std::size_t k = 0; k < ev.indices.size(); ++k)
        EXPECT_EQ(ev.records[k], sim_->expectedRecord(ids[ev.indices[k] - 1]));
    EXPECT_EQ(sim_->requestCount(Route::Search), 0u) << "the kept queue is used";
    EXPECT_EQ(sim_->requestCount(Route::Card), 3u);
    // started still reports the whole queue's size, 12, though only three members are worked.
    EXPECT_EQ(ev.startedTotal, ids.size());
    EXPECT_EQ(ev.finishedCalls, 1);
}

TEST_F(EngineTest, ASharedTaskAsksForMoreMembersUntilNoneAreLeft) {
    marketsim::Options o;
    o.members = 12;
    startSimulator(o);
    const std::string keyword = "shared";
    const auto ids = sim_->memberIds(keyword);
    struct Case {
        const char* name;
        bool harvest;
        std::vector<std::size_t> given;
        std::vector<std::vector<std::size_t>> batches;  // what each ask gives
        std::vector<std::size_t> reported;
    } cases[] = {
        {"after the harvest", true, {}, {{3, 4}, {9}, {1}}, {3, 4, 9, 1}},
        {"after the positions given", false, {12}, {{5, 6, 7}}, {12, 5, 6, 7}},
        {"nothing left at once", true, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim_->resetCounts();
        RecordingEvents ev;
        TaskPlan plan = c.harvest ? TaskPlan::newSearch() : TaskPlan::resume(ids, c.given);
        std::size_t asks = 0;
        // Positions given up front count as handed out before the first ask.
        std::size_t handedOut = c.given.size();
        bool allReportedAtEachAsk = true;
        // Called with how many positions the runner wants; the test replies with the next batch,
        // and an empty batch ends the task.
        plan.nextPositions = [&](std::size_t wanted) {
            EXPECT_GT(wanted, 0u);
            // Everything handed out before is reported before more is asked
            // for: a worker holds only the members it works on.
            {
                std::lock_guard lock(ev.mutex);
                // On each ask, every position handed out so far must already be reported. E.g. on
                // the second ask of the first case, 2 reports are needed for the 2 handed out.
                allReportedAtEachAsk = allReportedAtEachAsk && ev.indices.size() == handedOut;
            }
            std::vector<std::size_t> next;
            if (asks < c.batches.size()) next = c.batches[asks];
            ++asks;
            handedOut += next.size();
            return next;
        };
        TaskRunner runner(keyword, ev, plan);
        runner.start();
        runner.join();
        EXPECT_TRUE(runner.completed());
        EXPECT_TRUE(allReportedAtEachAsk);
        // There is one ask more than there are batches, since only an empty reply ends the task;
        // "nothing left at once" asks exactly once.
        EXPECT_EQ(asks, c.batches.size() + 1) << "asked until a batch came back empty";
        EXPECT_EQ(ev.indices, c.reported);
        for (std::size_t k = 0; k < ev.indices.size(); ++k)
            EXPECT_EQ(ev.records[k], sim_->expectedRecord(ids[ev.indices[k] - 1]));
        EXPECT_EQ(sim_->requestCount(Route::Card), c.reported.size());
        EXPECT_EQ(ev.finishedCalls, 1);
    }
}

TEST_F(EngineTest, ARefreshWorksOnlyTheMembersItsQueueDoesNotHold) {
    marketsim::Options o;
    o.members = 12;
    startSimulator(o);
    const std::string keyword = "refresh";
    const auto known = sim_->memberIds(keyword);
    // Generation 1 changes the result page. The IDs not in the known queue, deduplicated in page
    // order, are the ones the refresh must work.
    sim_->setGeneration(1);
    std::vector<std::string> added;
    for (const auto& id : sim_->memberIds(keyword))
        if (std::find(known.begin(), known.end(), id) == known.end() &&
            std::find(added.begin(), added.end(), id) == added.end())
            added.push_back(id);
    ASSERT_EQ(added.size(), 3u);

    RecordingEvents ev;
    TaskRunner runner(keyword, ev, TaskPlan::refreshOf(known));
    runner.start();
    runner.join();
    EXPECT_TRUE(runner.completed());
    EXPECT_TRUE(ev.queue.empty()) << "the page's queue is not the task's";
    EXPECT_EQ(ev.extendedCalls, 1);
    EXPECT_EQ(ev.extendedAfter, known.size());
    EXPECT_EQ(ev.extension, added);
    // New members are appended after the 12 known positions, so they take positions 13 to 15, and
    // started reports 15.
    EXPECT_EQ(ev.indices, (std::vector<std::size_t>{13, 14, 15}));
    for (std::size_t k = 0; k < added.size(); ++k)
        EXPECT_EQ(ev.records[k], sim_->expectedRecord(added[k]));
    // One search for the changed page, and cards only for the three new members.
    EXPECT_EQ(sim_->requestCount(Route::Search), 1u);
    EXPECT_EQ(sim_->requestCount(Route::Card), 3u);
    EXPECT_EQ(ev.startedTotal, known.size() + 3);

    // The page fails: the task is told the refresh failed, not its search.
    Settings s = settings();
    // No retries, and the first answer is a 500.
    s.retries = 0;
    setSettings(s);
    marketsim::Faults f;
    f.failFirst = 1;
    f.failKind = marketsim::FailKind::Status500;
    sim_->setFaults(f);
    RecordingEvents failed;
    TaskRunner again(keyword, failed, TaskPlan::refreshOf(known));
    again.start();
    again.join();
    EXPECT_TRUE(again.searchFailed());
    EXPECT_FALSE(again.completed());
    // searchFailed() is true, yet the reason goes to refreshFailed, and searchFailure stays empty.
    EXPECT_TRUE(failed.searchFailure.empty());
    EXPECT_NE(failed.refreshFailure.find("HTTP 500"), std::string::npos) << failed.refreshFailure;
    EXPECT_EQ(failed.extendedCalls, 0);
    EXPECT_EQ(failed.startedCalls, 0);
}

TEST_F(EngineTest, StopEndsATaskInTheMiddleOfARequest) {
    marketsim::Options o;
    o.members = 10;
    startSimulator(o);
    Settings s = settings();
    s.totalTimeoutMs = 600'000;  // only the stop can end the hanging request
    setSettings(s);
    marketsim::Faults f;
    // The simulator never answers, so the search request hangs until the stop.
    f.silent = 1.0;
    sim_->setFaults(f);

    RecordingEvents ev;
    TaskRunner runner("abc", ev);
    runner.start();
    while (sim_->requestCount(Route::Search) == 0) std::this_thread::yield();
    runner.requestStop();
    runner.join();
    EXPECT_TRUE(runner.finished());
    EXPECT_FALSE(runner.completed());
    EXPECT_TRUE(ev.records.empty());
    EXPECT_EQ(ev.finishedCalls, 0);
    EXPECT_EQ(ev.failures, 0) << "a stop is not a failed request";
}

TEST_F(EngineTest, TenTasksSideBySide) {
    marketsim::Options o;
    o.members = 25;
    startSimulator(o);
    std::vector<std::string> keywords;
    // Each keyword is the GBK word plus a digit, so each of the ten concurrent tasks has its own
    // queue.
    for (int k = 0; k < 10; ++k) keywords.push_back(gbk::fromUtf8("灯具") + std::to_string(k));
    std::vector<std::unique_ptr<RecordingEvents>> events;
    std::vector<std::unique_ptr<TaskRunner>> runners;
    runSideBySide(keywords, events, runners);
    for (std::size_t k = 0; k < keywords.size(); ++k) {
        const auto ids = sim_->memberIds(keywords[k]);
        // Each task's records must match its own keyword's queue in order, so results did not
        // cross between tasks.
        ASSERT_EQ(events[k]->records.size(), ids.size()) << k;
        for (std::size_t i = 0; i < ids.size(); ++i)
            EXPECT_EQ(events[k]->records[i], sim_->expectedRecord(ids[i])) << k << "/" << i;
    }
}

}  // namespace
}  // namespace collector
