// importKeywords between two database files: each keyword's outcome in the
// source's order, the progress told after each, and a stop asked for between
// keywords ending the import there, with nothing of a later keyword copied.

#include <gtest/gtest.h>

#include <atomic>

#include "store/sqlite/sqlite_store.h"
#include "store/store_import.h"
#include "store_test_support.h"
#include "temp_dir.h"

namespace collector {
namespace {

void seed(Store& store, const std::string& keyword, int members) {
    ASSERT_TRUE(store.claimTask(keyword, ClaimMode::NewSearch));
    std::vector<std::string> queue;
    for (int i = 0; i < members; ++i) queue.push_back(keyword + std::to_string(i));
    ASSERT_TRUE(store.recordQueue(keyword, queue));
    for (int i = 0; i < members; ++i)
        ASSERT_TRUE(store.recordMember(keyword, i + 1,
                                       testing::numberedRecord(keyword + std::to_string(i)),
                                       MemberState::Collected, 1));
    store.release(keyword);
}

TEST(StoreImport, OutcomesProgressAndAStopBetweenKeywords) {
    testing::TempDir dir;
    SqliteStore from((dir / "from.mdb").string());
    ASSERT_TRUE(from.ok());
    const std::vector<std::string> names = {"lamp", "desk", "chair", "rug"};
    for (const auto& k : names) seed(from, k, 3);
    EXPECT_EQ(importableKeywords(from), names) << "the start table is no keyword to import";

    struct Case {
        const char* what;
        int stopAfter;  // keywords done before the stop is asked for; -1: never
        std::vector<ImportOutcome::Kind> kinds;
    } cases[] = {
        {"whole", -1,
         {ImportOutcome::Copied, ImportOutcome::Exists, ImportOutcome::Copied, ImportOutcome::Copied}},
        {"stopped after two", 2, {ImportOutcome::Copied, ImportOutcome::Exists}},
        {"stopped at once", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempDir toDir;
        SqliteStore to((toDir / "to.mdb").string());
        ASSERT_TRUE(to.ok());
        seed(to, "desk", 1);  // the target has desk already
        std::vector<std::pair<std::size_t, std::size_t>> told;
        std::size_t done = 0;
        const auto outcomes = importKeywords(
            from, to,
            [&](const ImportOutcome&, std::size_t d, std::size_t total) {
                told.emplace_back(d, total);
                done = d;
            },
            [&] { return c.stopAfter >= 0 && done >= static_cast<std::size_t>(c.stopAfter); });
        ASSERT_EQ(outcomes.size(), c.kinds.size());
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            EXPECT_EQ(outcomes[i].keyword, names[i]);
            EXPECT_EQ(outcomes[i].kind, c.kinds[i]);
            EXPECT_EQ(told[i], std::make_pair(i + 1, names.size()));
        }
        EXPECT_EQ(told.size(), outcomes.size());
        for (std::size_t i = 0; i < names.size(); ++i) {
            const std::string& k = names[i];
            if (k == "desk") {
                EXPECT_EQ(to.rows(k).size(), 1u) << "the target's own keyword is left as it was";
            } else if (i < outcomes.size()) {
                EXPECT_EQ(to.rows(k), from.rows(k)) << k;
                EXPECT_TRUE(to.status(k).complete()) << k;
            } else {
                EXPECT_TRUE(to.rows(k).empty()) << k << " came after the stop";
                EXPECT_EQ(to.storedName(k), k);
            }
        }
        EXPECT_FALSE(to.holder("lamp")) << "claims are given up keyword by keyword";
    }
}

}  // namespace
}  // namespace collector
