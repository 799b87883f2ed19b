#pragma once
// What the collector-cli tests on a team's store share: one throwaway
// PostgreSQL server for the test program (initdb + pg_ctl in a temporary
// folder), a schema of each test's own, the simulator on 127.0.0.1, and the
// environment that points a child at both.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "marketsim/marketsim.h"
#include "pg_test_cluster.h"
#include "store/open_store.h"
#include "test_environment.h"

namespace collector::testing {

// The test program's one server.
inline PgTestCluster& cluster() {
    static PgTestCluster server;
    return server;
}

class CliTeamTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cluster().ok()) << cluster().error();
        marketsim::Options o;
        o.members = 12;
        o.latencyMs = 2;
        sim_ = std::make_unique<marketsim::Simulator>(o);
        ASSERT_TRUE(sim_->start());
        static int n = 0;
        schema_ = "cli_team_" + std::to_string(++n);
    }
    std::map<std::string, std::string> env() const {
        const Settings s = sim_->settings();
        return {{"COLLECTOR_SEARCH_HOST", s.searchHost},
                {"COLLECTOR_CARD_HOST", s.cardHost},
                {"COLLECTOR_MEMBER_DOMAIN", s.memberDomain},
                {"COLLECTOR_RETRY_BASE_MS", "5"},
                {"COLLECTOR_STORE_SCHEMA", schema_}};
    }
    ChildResult cli(std::vector<std::string> args) {
        args.insert(args.begin(), {"--store", cluster().location()});
        return runChild(COLLECTOR_CLI_PATH, args, env());
    }
    std::unique_ptr<Store> store() {
        testing::setEnvironment("COLLECTOR_STORE_SCHEMA", schema_);
        std::string why;
        auto s = openStore(cluster().location(), {}, why);
        EXPECT_TRUE(s) << why;
        return s;
    }

    std::string schema_;
    std::unique_ptr<marketsim::Simulator> sim_;
};

}  // namespace collector::testing
