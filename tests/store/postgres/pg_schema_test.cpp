// The team store's tables: created once on first use, in the schema the
// setting names, versioned, and refused when newer than the program.

#include <gtest/gtest.h>

#include <future>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "common/process_identity.h"
#include "common/settings.h"
#include "pg_test_support.h"
#include "store/postgres/pg_connection.h"
#include "store/postgres/pg_schema.h"
#include "store/postgres/postgres_store.h"

using namespace collector::pg;
using collector::testing::freshSchema;
using collector::testing::removeVersionFive;
using collector::testing::sharedCluster;

namespace {

std::int64_t tablesIn(PgConnection& c, const std::string& schema) {
    return c.exec("SELECT count(*) FROM pg_tables WHERE schemaname = $1::text", PgParams().text(schema))
        .int64(0, 0);
}

TEST(PgSchemaTest, CreatedOnFirstUseInTheNamedSchemaAndKeptAfterwards) {
    REQUIRE_PG_CLUSTER();
    PgConnection c(sharedCluster().location());
    // An awkward name: quoted as an identifier, never pasted raw.
    const std::string schema = freshSchema("Team \"A\"; DROP SCHEMA public; --");
    EXPECT_EQ(schemaVersion(c, schema), 0);
    std::string why;
    ASSERT_TRUE(ensureSchema(c, schema, why)) << why;
    EXPECT_EQ(schemaVersion(c, schema), kSchemaVersion);
    // schema_version, keyword, member, contact_row, work_queue, host_pace,
    // operation_log, login_seen, web_user, lead, lead_history, lead_rule
    EXPECT_EQ(tablesIn(c, schema), 12);
    EXPECT_EQ(c.exec("SELECT count(*) FROM pg_namespace WHERE nspname = 'public'").int64(0, 0), 1);
    const std::string s = quotedIdentifier(schema);
    c.exec("INSERT INTO " + s + ".host_pace VALUES ('h', now())");
    ASSERT_TRUE(ensureSchema(c, schema, why)) << why;  // again: nothing changes
    EXPECT_EQ(c.exec("SELECT count(*) FROM " + s + ".host_pace").int64(0, 0), 1);
    EXPECT_EQ(c.exec("SELECT count(*) FROM " + s + ".schema_version").int64(0, 0), kSchemaVersion);
}

TEST(PgSchemaTest, AVersionOneSchemaIsBroughtUpToDateKeepingItsRows) {
    REQUIRE_PG_CLUSTER();
    PgConnection c(sharedCluster().location());
    const std::string schema = freshSchema("upgrade");
    const std::string s = quotedIdentifier(schema);
    std::string why;
    ASSERT_TRUE(ensureSchema(c, schema, why)) << why;
    // As a server of the first version left it: without what versions 2 to
    // 5 add.
    removeVersionFive(c, schema);
    c.exec("ALTER TABLE " + s + ".keyword DROP COLUMN holder_space");
    c.exec("ALTER TABLE " + s + ".member DROP COLUMN claimed_space");
    c.exec("ALTER TABLE " + s + ".work_queue DROP COLUMN claimed_space");
    c.exec("DROP TRIGGER contact_row_written ON " + s + ".contact_row");
    c.exec("DROP FUNCTION " + s + ".contact_row_written()");
    c.exec("ALTER TABLE " + s + ".contact_row DROP COLUMN written_xid");
    c.exec("DROP INDEX " + s + ".keyword_holder");
    c.exec("ALTER TABLE " + s + ".keyword DROP COLUMN refresh_base, DROP COLUMN state_kept");
    c.exec("DELETE FROM " + s + ".schema_version WHERE version > 1");
    c.exec("INSERT INTO " + s + ".keyword (name, name_key, search_state) VALUES ('old', 'old', 1)");
    ASSERT_EQ(schemaVersion(c, schema), 1);

    ASSERT_TRUE(ensureSchema(c, schema, why)) << why;
    EXPECT_EQ(schemaVersion(c, schema), kSchemaVersion);
    // Version 3: a row written now keeps its transaction.
    const PgResult id = c.exec("SELECT id FROM " + s + ".keyword WHERE name = 'old'");
    c.exec("INSERT INTO " + s + ".member (keyword_id, position, login_id) VALUES (" +
           std::to_string(id.int64(0, 0)) + ", 1, 'u1')");
    c.exec("INSERT INTO " + s + ".contact_row (keyword_id, position) VALUES (" +
           std::to_string(id.int64(0, 0)) + ", 1)");
    EXPECT_EQ(c.exec("SELECT count(*) FROM " + s + ".contact_row WHERE written_xid IS NOT NULL")
                  .int64(0, 0),
              1);
    const PgResult r = c.exec("SELECT search_state, state_kept, refresh_base IS NULL FROM " + s +
                              ".keyword WHERE name = 'old'");
    ASSERT_EQ(r.rows(), 1);
    EXPECT_EQ(r.int64(0, 0), 1);
    EXPECT_TRUE(r.boolean(0, 1));
    EXPECT_TRUE(r.boolean(0, 2));
}

#ifndef _WIN32
TEST(PgSchemaTest, HoldsAndClaimsMadeBeforeVersionFourAreAnotherMachinesUntilTheirLeaseRunsOut) {
    REQUIRE_PG_CLUSTER();
    using collector::ClaimMode;
    using collector::ProcessIdentity;
    using collector::TaskClaim;
    // A version 3 schema with a hold, a member claim and a queued keyword
    // taken, all under this host name by a process ID that does not run here:
    // that worker may have run on a machine of the same name, or in a
    // container.
    const pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    PgConnection c(sharedCluster().location());
    const std::string schema = freshSchema("before_spaces");
    const std::string s = quotedIdentifier(schema);
    std::string why;
    ASSERT_TRUE(ensureSchema(c, schema, why)) << why;
    removeVersionFive(c, schema);
    c.exec("ALTER TABLE " + s + ".keyword DROP COLUMN holder_space");
    c.exec("ALTER TABLE " + s + ".member DROP COLUMN claimed_space");
    c.exec("ALTER TABLE " + s + ".work_queue DROP COLUMN claimed_space");
    c.exec("DELETE FROM " + s + ".schema_version WHERE version > 3");
    const PgParams who = PgParams().text(collector::hostName()).int64(child).int64(5);
    const std::int64_t id =
        c.exec("INSERT INTO " + s + ".keyword (name, name_key, search_state, queue_size, "
               "holder_host, holder_pid, holder_start, lease_until) VALUES ('lamp', 'lamp', 1, 2, "
               "$1::text, $2::bigint, $3::bigint, now() + interval '1 hour') RETURNING id",
               who)
            .int64(0, 0);
    c.exec("INSERT INTO " + s + ".member (keyword_id, position, login_id, claimed_host, "
           "claimed_pid, claimed_start, lease_until) VALUES (" + std::to_string(id) +
           ", 1, 'a', $1::text, $2::bigint, $3::bigint, now() + interval '1 hour'), (" +
           std::to_string(id) + ", 2, 'b', NULL, NULL, NULL, NULL)",
           who);
    c.exec("INSERT INTO " + s + ".work_queue (name, name_key, state, claimed_host, claimed_pid, "
           "claimed_start, lease_until) VALUES ('queued', 'queued', 1, $1::text, $2::bigint, "
           "$3::bigint, now() + interval '1 hour')",
           who);
    ASSERT_EQ(schemaVersion(c, schema), 3);

    collector::PostgresStore store(sharedCluster().location(), schema);
    ASSERT_TRUE(store.ok()) << store.error();
    EXPECT_EQ(schemaVersion(c, schema), kSchemaVersion);
    const ProcessIdentity recorded{collector::hostName(), child, 5, ""};
    EXPECT_EQ(store.holder("lamp"), recorded);
    EXPECT_EQ(store.claimTask("lamp", ClaimMode::Resume).outcome, TaskClaim::Held);
    const auto free = store.claimMembers("lamp", 5);
    ASSERT_EQ(free.size(), 1u);
    EXPECT_EQ(free[0].position, 2u);
    EXPECT_EQ(store.claimQueued(), std::nullopt);

    // Their leases ran out: everything is free.
    for (const char* table : {"keyword", "member", "work_queue"})
        c.exec("UPDATE " + s + "." + table + " SET lease_until = now() - interval '1 minute' "
               "WHERE lease_until IS NOT NULL AND " +
               (std::string(table) == "keyword" ? "holder_pid" : "claimed_pid") + " = $1::bigint",
               PgParams().int64(child));
    EXPECT_EQ(store.holder("lamp"), std::nullopt);
    EXPECT_EQ(store.claimTask("lamp", ClaimMode::Resume).outcome, TaskClaim::Claimed);
    const auto taken = store.claimMembers("lamp", 5);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].position, 1u);
    EXPECT_EQ(store.claimQueued(), std::optional<std::string>("queued"));
}
#endif

TEST(PgSchemaTest, ManyWorkersStartingAtOnceCreateItOnce) {
    REQUIRE_PG_CLUSTER();
    const std::string schema = freshSchema("together");
    std::vector<std::future<std::string>> starts;
    for (int i = 0; i < 6; ++i)
        starts.push_back(std::async(std::launch::async, [&] {
            PgConnection c(sharedCluster().location());
            std::string why;
            return ensureSchema(c, schema, why) ? std::string("ok") : why;
        }));
    for (auto& s : starts) EXPECT_EQ(s.get(), "ok");
    PgConnection c(sharedCluster().location());
    EXPECT_EQ(schemaVersion(c, schema), kSchemaVersion);
    EXPECT_EQ(c.exec("SELECT count(*) FROM " + quotedIdentifier(schema) + ".schema_version").int64(0, 0), kSchemaVersion);
}

TEST(PgSchemaTest, ANewerSchemaAndUnusableNamesAreRefused) {
    REQUIRE_PG_CLUSTER();
    PgConnection c(sharedCluster().location());
    const std::string schema = freshSchema("newer");
    std::string why;
    ASSERT_TRUE(ensureSchema(c, schema, why)) << why;
    c.exec("INSERT INTO " + quotedIdentifier(schema) + ".schema_version (version) VALUES (" +
           std::to_string(kSchemaVersion + 1) + ")");
    EXPECT_FALSE(ensureSchema(c, schema, why));
    EXPECT_NE(why.find("newer"), std::string::npos) << why;

    for (const std::string& bad : {std::string(), std::string(64, 's'), std::string("a\0b", 3)}) {
        why.clear();
        EXPECT_FALSE(ensureSchema(c, bad, why));
        EXPECT_FALSE(why.empty());
    }
    // A role without the right to create schemas gets the server's reason.
    // (With a password: over TCP, as on Windows, logins need one; a later
    // password= overrides the superuser's.)
    c.exec("DROP ROLE IF EXISTS reader; CREATE ROLE reader LOGIN PASSWORD 'Re4der'");
    std::string location = sharedCluster().location() + " password=Re4der";
    location.replace(location.find("user=postgres"), 13, "user=reader");
    PgConnection reader(location);
    why.clear();
    EXPECT_FALSE(ensureSchema(reader, freshSchema("forbidden"), why));
    EXPECT_NE(why.find("permission denied"), std::string::npos) << why;
}

TEST(PgSchemaTest, OneRowPerKeywordAndPositionIsEnforcedByTheDatabase) {
    REQUIRE_PG_CLUSTER();
    PgConnection c(sharedCluster().location());
    const std::string schema = freshSchema("unique");
    std::string why;
    ASSERT_TRUE(ensureSchema(c, schema, why)) << why;
    const std::string s = quotedIdentifier(schema);
    const auto id = c.exec("INSERT INTO " + s + ".keyword (name, name_key) VALUES ('\\x41', '\\x61') RETURNING id")
                        .int64(0, 0);
    const PgParams key = PgParams().int64(id);
    c.exec("INSERT INTO " + s + ".member (keyword_id, position, login_id) VALUES ($1::bigint, 1, '')", key);
    c.exec("INSERT INTO " + s + ".contact_row (keyword_id, position) VALUES ($1::bigint, 1)", key);
    const std::pair<std::string, const char*> refused[] = {
        {"INSERT INTO " + s + ".contact_row (keyword_id, position) VALUES ($1::bigint, 1)", "23505"},
        {"INSERT INTO " + s + ".member (keyword_id, position, login_id) VALUES ($1::bigint, 1, 'x')", "23505"},
        {"INSERT INTO " + s + ".contact_row (keyword_id, position) VALUES ($1::bigint, 2)", "23503"},  // no member
        {"INSERT INTO " + s + ".keyword (name, name_key) VALUES ('\\x42', '\\x61') RETURNING $1::bigint", "23505"},
        {"UPDATE " + s + ".member SET state = 3 WHERE keyword_id = $1::bigint", "23514"},
    };
    for (const auto& [sql, state] : refused) {
        SCOPED_TRACE(sql);
        try {
            c.exec(sql, key);
            ADD_FAILURE() << "accepted";
        } catch (const PgError& e) {
            EXPECT_EQ(e.sqlstate(), state) << e.what();
        }
    }
}

}  // namespace
