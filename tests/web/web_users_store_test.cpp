// The page's users as both backends keep them (WebUserStore): added,
// replaced, read and removed by exact name, on a database file and on a
// throwaway PostgreSQL server.

#include <gtest/gtest.h>

#include "pg_test_cluster.h"
#include "store/open_store.h"
#include "store/web_users.h"
#include "temp_dir.h"
#include "test_environment.h"

namespace collector::testing {
namespace {

// One server is started on first use and shared by every server-backed test.
PgTestCluster& usersCluster() {
    static PgTestCluster server;
    return server;
}

// The parameter picks the backend: false for the database file, true for the PostgreSQL server.
class WebUserStoreTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        std::string why;
        if (GetParam()) {
            ASSERT_TRUE(usersCluster().ok()) << usersCluster().error();
            static int n = 0;
            // Each server test gets a fresh schema through the environment, removed right after
            // opening so later opens do not inherit it.
            setEnvironment("COLLECTOR_STORE_SCHEMA", "web_users_" + std::to_string(++n));
            store_ = openStore(usersCluster().location(), {}, why);
            unsetEnvironment("COLLECTOR_STORE_SCHEMA");
        } else {
            const std::string file = (dir_ / "users.mdb").string();
            // The same file path is passed as both arguments.
            store_ = openStore(file, file, why);
        }
        ASSERT_TRUE(store_) << why;
        // Both backends must implement WebUserStore; a null result fails the test here.
        users_ = dynamic_cast<WebUserStore*>(store_.get());
        ASSERT_NE(users_, nullptr);
    }
    // A name with no user gives nullopt; a failed read fails the test through the EXPECT instead.
    std::optional<std::string> hashOf(const std::string& name) {
        std::optional<std::string> hash;
        std::string why;
        EXPECT_TRUE(users_->webUserHash(name, hash, why)) << why;
        return hash;
    }

    TempDir dir_;
    std::unique_ptr<Store> store_;
    WebUserStore* users_ = nullptr;
};

TEST_P(WebUserStoreTest, AddReplaceReadAndRemoveByExactName) {
    EXPECT_EQ(hashOf("li"), std::nullopt);  // none made yet
    std::string why;
    ASSERT_TRUE(users_->putWebUser("li", "$argon2id$first", why)) << why;
    ASSERT_TRUE(users_->putWebUser("li.wei", "$argon2id$other", why)) << why;
    EXPECT_EQ(hashOf("li"), "$argon2id$first");
    // Putting an existing name replaces its hash rather than adding a second entry.
    ASSERT_TRUE(users_->putWebUser("li", "$argon2id$second", why)) << why;
    EXPECT_EQ(hashOf("li"), "$argon2id$second");
    EXPECT_EQ(hashOf("LI"), std::nullopt);
    // Lookups are exact and case-sensitive, and a name with quotes is matched literally.
    EXPECT_EQ(hashOf("li' OR '1'='1"), std::nullopt);
    bool removed = false;
    ASSERT_TRUE(users_->removeWebUser("li", removed, why)) << why;
    EXPECT_TRUE(removed);
    // Removing a name that is gone still succeeds, with removed set to false.
    ASSERT_TRUE(users_->removeWebUser("li", removed, why)) << why;
    EXPECT_FALSE(removed);
    EXPECT_EQ(hashOf("li"), std::nullopt);
    EXPECT_EQ(hashOf("li.wei"), "$argon2id$other");
    // The users' table is no keyword.
    for (const std::string& k : store_->keywords()) EXPECT_EQ(k.find("ebUser"), std::string::npos) << k;
}

// The suffixes name the instances File and Server in the test output.
INSTANTIATE_TEST_SUITE_P(Backends, WebUserStoreTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Server" : "File"; });

}  // namespace
}  // namespace collector::testing
