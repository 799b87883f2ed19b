// collector-cli tells of a long wait for a host as it begins, once, instead
// of a silence; short waits pass without a word.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"
#include "tools/marketsim/marketsim.h"

namespace collector {
namespace {

std::vector<std::string> linesWith(const std::string& text, const std::string& part) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(part) != std::string::npos) out.push_back(line);
    return out;
}

TEST(CliWaiting, ALongWaitIsToldOnceAShortOneNot) {
    struct Case {
        int retryAfter;
        std::size_t told;
    };
    for (const Case& c : {Case{3, 1}, Case{1, 0}}) {
        SCOPED_TRACE(c.retryAfter);
        // A result page without members, asked first to come back after
        // Retry-After. (That several tasks waiting for one host make one
        // line is the pacer's test.)
        marketsim::Options o;
        o.members = 0;
        o.faults.failFirst = 1;
        o.faults.failKind = marketsim::FailKind::Status503;
        o.faults.retryAfterSeconds = c.retryAfter;
        marketsim::Simulator sim(o);
        ASSERT_TRUE(sim.start());
        testing::TempDir dir;
        const Settings s = sim.settings();
        const auto r = testing::runChild(
            COLLECTOR_CLI_PATH, {"--db", (dir / "store.mdb").string(), "a"},
            {{"COLLECTOR_SEARCH_HOST", s.searchHost},
             {"COLLECTOR_CARD_HOST", s.cardHost},
             {"COLLECTOR_MEMBER_DOMAIN", s.memberDomain}});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(sim.replyCount(marketsim::Reply::Status503), 1u);
        EXPECT_EQ(sim.replyCount(marketsim::Reply::Ok), 1u);
        const auto told = linesWith(r.err, "waiting ");
        ASSERT_EQ(told.size(), c.told) << r.err;
        if (c.told) {
            EXPECT_NE(told[0].find(": waiting 3 s: the host asked to retry later"), std::string::npos)
                << told[0];
        }
    }
}

}  // namespace
}  // namespace collector
