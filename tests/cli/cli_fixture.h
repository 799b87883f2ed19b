#pragma once
// What the collector-cli tests share: the simulator on 127.0.0.1 (40 members
// a page), a database file in a temporary folder, the environment that points
// a child at both, and the file's tables and states read back directly.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/contact_record.h"
#include "common/settings.h"
#include "marketsim/marketsim.h"
#include "store/sqlite/task_database.h"
#include "store/sqlite/task_state.h"
#include "temp_dir.h"

namespace collector::testing {

class CliFixture : public ::testing::Test {
protected:
    void SetUp() override {
        marketsim::Options o;
        o.members = 40;
        sim_ = std::make_unique<marketsim::Simulator>(o);
        ASSERT_TRUE(sim_->start());
        db_ = (dir_ / "store.mdb").string();
    }
    std::map<std::string, std::string> env() const {
        const Settings s = sim_->settings();
        return {{"COLLECTOR_SEARCH_HOST", s.searchHost},
                {"COLLECTOR_CARD_HOST", s.cardHost},
                {"COLLECTOR_MEMBER_DOMAIN", s.memberDomain},
                {"COLLECTOR_RETRY_BASE_MS", "5"}};
    }
    // The keyword's table as the file holds it, row by row.
    std::vector<ContactRecord> table(const std::string& keywordGbk, const std::string& db = {}) {
        TaskDatabase d;
        EXPECT_TRUE(d.prepareTemporaryDatabase(db.empty() ? db_ : db));
        return d.reloadTaskRows(keywordGbk);
    }
    // The rows the simulator's page and cards give, in queue order.
    std::vector<ContactRecord> expectedTable(const std::string& keywordGbk) {
        std::vector<ContactRecord> rows;
        for (const auto& id : sim_->memberIds(keywordGbk)) rows.push_back(sim_->expectedRecord(id));
        return rows;
    }
    TaskStatus status(const std::string& keywordGbk, const std::string& db = {}) {
        TaskDatabase d;
        EXPECT_TRUE(d.prepareTemporaryDatabase(db.empty() ? db_ : db));
        return TaskStateStore(d).status(keywordGbk);
    }

    TempDir dir_;
    std::string db_;
    std::unique_ptr<marketsim::Simulator> sim_;
};

}  // namespace collector::testing
