// The per-host pacing rules on a clock of the test's own: how a pause
// follows Retry-After, when the rate is cut, and how it recovers.

#include "common/host_pacer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/settings.h"

namespace collector {
namespace {

using namespace std::chrono_literals;
using Clock = HostPacer::Clock;

class PacerTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = settings();
        Settings s = saved_;
        s.retryMaxMs = 60000;
        s.maxRatePerHost = 0;
        setSettings(s);
    }
    void TearDown() override { setSettings(saved_); }

    // An answer from the host at the clock's time.
    void answer(long status, long retryAfterMs = -1) {
        HttpResponse r;
        r.ok = true;
        r.status = status;
        pacer_.report(kHost, r, retryAfterMs);
    }
    void good() { answer(200); }
    // `n` answers spread over `span`, every `signalEvery`-th a 429 without
    // Retry-After (0: none).
    void traffic(int n, Clock::duration span, int signalEvery = 0) {
        for (int i = 1; i <= n; ++i) {
            now_ += span / n;
            answer(signalEvery > 0 && i % signalEvery == 0 ? 429 : 200);
        }
    }

    static constexpr const char* kHost = "cards.example:80";
    Settings saved_;
    Clock::time_point now_ = Clock::time_point{} + 1000s;
    HostPacer pacer_{[this] { return now_; }};
};

TEST_F(PacerTest, RetryAfterPausesForWhatItAsksOverlappingPausesNotAddedUp) {
    const auto t0 = now_;
    answer(503, 3000);
    EXPECT_EQ(pacer_.pausedUntil(kHost), t0 + 3s);
    now_ += 1s;
    answer(429, 1000);  // ends within the pause in force
    EXPECT_EQ(pacer_.pausedUntil(kHost), t0 + 3s);
    now_ += 1s;
    answer(503, 2000);  // ends after it: the later end, not the sum
    EXPECT_EQ(pacer_.pausedUntil(kHost), t0 + 4s);
    EXPECT_EQ(pacer_.rate(kHost), 0) << "nothing accepted: the pauses are all";

    // A 503 without Retry-After pauses nothing; another host is not paused.
    now_ += 10s;
    answer(503);
    EXPECT_EQ(pacer_.pausedUntil(kHost), t0 + 4s);
    EXPECT_EQ(pacer_.pausedUntil("other:80"), Clock::time_point{});
}

// Signals at a rate the host keeps accepting (a few failed requests, a
// pause now and then) are no reason to go slower.
TEST_F(PacerTest, OccasionalSignalsDoNotCutTheRate) {
    traffic(1000, 1s, 20);  // 5 % 429 without Retry-After
    EXPECT_EQ(pacer_.rate(kHost), 0);
    for (int k = 0; k < 5; ++k) {  // a 429 with Retry-After now and then
        traffic(100, 1s);
        answer(429, 1000);
        now_ += 1s;
    }
    EXPECT_EQ(pacer_.rate(kHost), 0);
}

TEST_F(PacerTest, ACutFollowsWhatTheHostAcceptedAndRecoversWithinSeconds) {
    // A host going far faster than it accepts: 100 good answers a second,
    // 900 refused.
    HostPacer& pacer = pacer_;
    auto report = [this](long status, long retryAfterMs = -1) { answer(status, retryAfterMs); };
    for (int i = 1; i <= 200; ++i) {
        now_ += 1ms;
        report(i % 10 == 0 ? 200 : 429);
    }
    const double cut = pacer.rate(kHost);
    EXPECT_NEAR(cut, 0.9 * 100, 10) << "a little under what the host accepted";

    // At most one cut a window: more refusals at once change nothing.
    for (int i = 0; i < 50; ++i) {
        now_ += 1ms;
        report(429);
    }
    EXPECT_EQ(pacer.rate(kHost), cut);

    // A long pause, then a signal right after it: the pause does not empty
    // what the host accepted, so the rate is not cut to the floor.
    report(429, 10'000);
    now_ += 10s;
    report(200);
    report(429, 1000);
    now_ += 1s;
    EXPECT_GE(pacer.rate(kHost), cut);

    // Signals stop: within three seconds the rate is back near the rate the
    // host accepted.
    for (int i = 0; i < 300; ++i) {
        now_ += 10ms;
        report(200);
    }
    EXPECT_GE(pacer.rate(kHost), 0.95 * 100);
    EXPECT_LE(pacer.rate(kHost), 1.2 * 100);
}

TEST_F(PacerTest, AWaitIsToldOnce) {
    const auto until = now_ + 10s;
    EXPECT_TRUE(pacer_.claimNotice(kHost, until));
    EXPECT_FALSE(pacer_.claimNotice(kHost, until)) << "another request of the same wait";
    EXPECT_FALSE(pacer_.claimNotice(kHost, until - 3s));
    EXPECT_FALSE(pacer_.claimNotice(kHost, until + 1s)) << "a wait that ends about then";
    EXPECT_TRUE(pacer_.claimNotice("other:80", until)) << "another host";
    EXPECT_TRUE(pacer_.claimNotice(kHost, until + 5s)) << "a later wait";
}

// Two processes of a team, each with its own pacer, sharing the pacing
// through a team state of the test's own: the next allowed time of each host,
// moved on by the gap of each slot taken, as the team's store keeps it. The
// clock is the test's; its times lie in the past of the steady clock, so a
// wait is told (WaitNotice) but not slept.
class TeamPacerTest : public ::testing::Test {
protected:
    struct Team {
        std::mutex m;
        std::map<std::string, Clock::time_point> next;
        std::vector<std::chrono::milliseconds> gaps;  // of every slot asked for
        std::vector<std::chrono::milliseconds> pauses;
        bool reachable = true;
    };

    void SetUp() override {
        saved_ = settings();
        setCap(0);
        for (HostPacer* p : {&a_, &b_}) p->setShared(pacing());
    }
    void TearDown() override { setSettings(saved_); }

    void setCap(double rate) {
        Settings s = saved_;
        s.retryMaxMs = 60000;
        s.maxRatePerHost = rate;
        setSettings(s);
    }

    SharedPacing pacing() {
        SharedPacing p;
        p.reserve = [this](const std::string& host,
                           std::chrono::milliseconds gap) -> std::optional<std::chrono::milliseconds> {
            std::lock_guard lock(team_.m);
            team_.gaps.push_back(gap);
            if (!team_.reachable) return std::nullopt;
            auto& next = team_.next.try_emplace(host, now_).first->second;
            const auto slot = std::max(next, now_);
            next = slot + gap;
            return std::chrono::duration_cast<std::chrono::milliseconds>(slot - now_);
        };
        p.pause = [this](const std::string& host, std::chrono::milliseconds pause) {
            std::lock_guard lock(team_.m);
            team_.pauses.push_back(pause);
            auto& next = team_.next.try_emplace(host, now_).first->second;
            next = std::max(next, now_ + pause);
        };
        return p;
    }

    // The wait `pacer` told of before its request to the host went (0: none
    // worth telling, under kNoticeableWait), and why.
    struct Told {
        std::chrono::milliseconds wait{0};
        std::string why;
    };
    Told acquire(HostPacer& pacer) {
        Told told;
        EXPECT_TRUE(pacer.acquire(kHost, {}, [&](std::chrono::milliseconds wait, const std::string& why) {
            told = {wait, why};
        }));
        return told;
    }
    void answer(HostPacer& pacer, long status, long retryAfterMs = -1) {
        HttpResponse r;
        r.ok = true;
        r.status = status;
        pacer.report(kHost, r, retryAfterMs);
    }
    std::size_t asked() {
        std::lock_guard lock(team_.m);
        return team_.gaps.size();
    }

    static constexpr const char* kHost = "search.example:80";
    Settings saved_;
    Team team_;
    // An hour before the steady clock's now (or near its start when it has
    // run for less: then waits are slept, only slower).
    Clock::time_point now_ =
        Clock::time_point{} + std::max<Clock::duration>(1s, Clock::now().time_since_epoch() - 1h);
    HostPacer a_{[this] { return now_; }};
    HostPacer b_{[this] { return now_; }};
};

TEST_F(TeamPacerTest, AHostNotLimitedCostsTheTeamAtMostOneQuestionASecond) {
    for (int i = 0; i < 50; ++i) {  // 50 requests in half a second
        EXPECT_EQ(acquire(a_).wait.count(), 0);
        answer(a_, 200);
        now_ += 10ms;
    }
    EXPECT_EQ(asked(), 0u) << "a host seen for less than a second is not asked about";
    now_ += 600ms;
    for (int i = 0; i < 50; ++i) {
        acquire(a_);
        answer(a_, 200);
        now_ += 10ms;
    }
    ASSERT_EQ(asked(), 1u);
    EXPECT_EQ(team_.gaps[0].count(), 0) << "a host not limited takes no slot of the team's pace";
}

TEST_F(TeamPacerTest, TheCapHoldsForTheTeamSlotsAreAGapApartWhicheverProcessTakesThem) {
    setCap(0.25);  // a request every 4 s
    EXPECT_EQ(acquire(a_).wait.count(), 0);
    const Told second = acquire(b_);
    EXPECT_EQ(second.wait, 4000ms) << "the other process waits for the team's next slot";
    EXPECT_EQ(second.why, "the team's requests to the host are paced");
    EXPECT_EQ(acquire(a_).wait, 8000ms);
    now_ += 8s;
    EXPECT_EQ(acquire(b_).wait, 4000ms);
    for (const auto gap : team_.gaps) EXPECT_EQ(gap, 4000ms);

    // A team that cannot be asked: each process keeps to the cap alone.
    team_.reachable = false;
    now_ += 60s;
    EXPECT_EQ(acquire(a_).wait.count(), 0);
    EXPECT_EQ(acquire(a_).wait, 4000ms);
    EXPECT_EQ(acquire(b_).wait.count(), 0) << "the other process's own pace, not the team's";
}

TEST_F(TeamPacerTest, ARetryAfterPauseIsTheTeamsAndHoldsTheOtherProcessBack) {
    // The other process has used the host a while without a limit.
    answer(b_, 200);
    now_ += 2s;

    answer(a_, 429, 30'000);
    answer(a_, 429, 10'000);  // within the pause in force: not told again
    ASSERT_EQ(team_.pauses.size(), 1u);
    EXPECT_EQ(team_.pauses[0], 30000ms);

    const Told held = acquire(b_);
    EXPECT_EQ(held.wait, 30000ms) << "the pause one process was asked for holds the other";
    EXPECT_EQ(b_.pausedUntil(kHost), Clock::time_point{}) << "no pause of its own";

    // While the team holds the host back, the other process asks on every
    // request (here: the pause is over, the host free again).
    now_ += 30s;
    const std::size_t before = asked();
    acquire(b_);
    acquire(b_);
    EXPECT_EQ(asked(), before + 2);
    // Two seconds after, it is a host not limited again: asked once a second.
    now_ += 3s;
    acquire(b_);
    acquire(b_);
    acquire(b_);
    EXPECT_EQ(asked(), before + 3);
}

}  // namespace
}  // namespace collector
