// The per-host pacing rules on a clock of the test's own: how a pause
// follows Retry-After, when the rate is cut, and how it recovers.

#include "common/host_pacer.h"

#include <gtest/gtest.h>

#include <chrono>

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

}  // namespace
}  // namespace collector
