// Sessions end after their idle time and on 退出; sign-in attempts are
// limited per name and per address.

#include <gtest/gtest.h>

#include <set>

#include "web/sessions.h"
#include "web/sign_in_limiter.h"

namespace collector::web {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(WebSessions, TokensAreLongRandomAndDistinct) {
    Sessions s(60s);
    std::set<std::string> tokens;
    for (int i = 0; i < 100; ++i) tokens.insert(s.begin("li"));
    EXPECT_EQ(tokens.size(), 100u);
    for (const auto& t : tokens) EXPECT_EQ(t.size(), 64u);
}

TEST(WebSessions, UseKeepsASessionOpenAndIdleEndsIt) {
    Sessions s(60s);
    const auto t0 = Clock::now();
    const std::string token = s.begin("li", t0);
    EXPECT_EQ(s.user(token, true, t0 + 50s), "li");
    EXPECT_EQ(s.user(token, true, t0 + 100s), "li");  // 50 s after the last use
    // Following live changes is no use: it does not keep the session open.
    EXPECT_EQ(s.user(token, false, t0 + 140s), "li");
    EXPECT_EQ(s.user(token, true, t0 + 160s), std::nullopt);
    EXPECT_EQ(s.user(token, true, t0 + 161s), std::nullopt);  // gone for good
    EXPECT_EQ(s.user("not a token", true, t0), std::nullopt);
    EXPECT_EQ(s.user("", true, t0), std::nullopt);
}

TEST(WebSessions, EndingOneOrAllOfAUser) {
    Sessions s(60s);
    const std::string a = s.begin("li");
    const std::string b = s.begin("li");
    const std::string c = s.begin("wang");
    s.end(a);
    EXPECT_EQ(s.user(a), std::nullopt);
    EXPECT_EQ(s.user(b), "li");
    s.endUser("li");
    EXPECT_EQ(s.user(b), std::nullopt);
    EXPECT_EQ(s.user(c), "wang");
    EXPECT_EQ(s.open(), 1u);
}

TEST(WebSignInLimiter, LimitsFailuresPerNameAndPerAddress) {
    SignInLimiter l({3, 5, 60s});
    const auto t0 = Clock::now();
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(l.allowed("10.0.0.1", "li", t0));
        l.failed("10.0.0.1", "li", t0);
    }
    // The name is locked from any address; other names from that address go on.
    EXPECT_FALSE(l.allowed("10.0.0.1", "li", t0));
    EXPECT_FALSE(l.allowed("10.0.0.2", "li", t0));
    EXPECT_TRUE(l.allowed("10.0.0.1", "wang", t0));
    l.failed("10.0.0.1", "wang", t0);
    l.failed("10.0.0.1", "zhao", t0);
    // Five failures from the address: every name is refused from it.
    EXPECT_FALSE(l.allowed("10.0.0.1", "sun", t0));
    EXPECT_TRUE(l.allowed("10.0.0.2", "sun", t0));
    // Failures leave the window.
    EXPECT_TRUE(l.allowed("10.0.0.1", "li", t0 + 61s));
}

TEST(WebSignInLimiter, SuccessClearsTheNameButNotTheAddress) {
    SignInLimiter l({2, 3, 60s});
    const auto t0 = Clock::now();
    l.failed("a", "li", t0);
    l.failed("a", "wang", t0);
    l.succeeded("li");
    EXPECT_TRUE(l.allowed("b", "li", t0));
    l.failed("a", "li", t0);
    EXPECT_FALSE(l.allowed("a", "zhao", t0));  // three failures from "a"
}

}  // namespace
}  // namespace collector::web

namespace collector::web {
namespace {

TEST(WebSessions, AskingWhetherTheUserStillExistsIsDueOnceAMinute) {
    Sessions s(std::chrono::hours(1));
    const auto t0 = Clock::now();
    const std::string token = s.begin("li", t0);
    EXPECT_FALSE(s.checkDue(token, 60s, t0 + 30s));
    EXPECT_TRUE(s.checkDue(token, 60s, t0 + 61s));
    EXPECT_FALSE(s.checkDue(token, 60s, t0 + 100s));
    EXPECT_TRUE(s.checkDue(token, 60s, t0 + 122s));
    EXPECT_FALSE(s.checkDue("other", 60s, t0 + 500s));
}

}  // namespace
}  // namespace collector::web
