// A team's roles on a real server (pg_team.h): --team-setup's roles and
// grants, made once and said so; and what each role's login may do when it
// sends SQL by hand: the server itself refuses DDL, TRUNCATE, deleting or
// emptying keywords and other schemas to workers and viewers, and writing
// to viewers, while what the programs need goes through.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pg_test_support.h"
#include "store/postgres/pg_connection.h"
#include "store/postgres/pg_schema.h"
#include "store/postgres/pg_team.h"

using namespace collector::pg;
using collector::testing::freshSchema;
using collector::testing::removeVersionFive;
using collector::testing::sharedCluster;

namespace {

// True when any line contains `words` anywhere, so a check pins only a fragment of a message and
// not its whole wording.
bool said(const std::vector<std::string>& lines, const std::string& words) {
    for (const auto& l : lines)
        if (l.find(words) != std::string::npos) return true;
    return false;
}

TEST(PgTeam, SetupMakesTheRolesOnceAndBringsAnOlderSchemaUpToDate) {
    REQUIRE_PG_CLUSTER();
    PgConnection c(sharedCluster().location());
    const std::string schema = freshSchema("setup");
    std::vector<std::string> lines;
    std::string why;
    ASSERT_TRUE(teamSetup(c, schema, lines, why)) << why;
    EXPECT_TRUE(said(lines, "made the schema " + schema)) << ::testing::PrintToString(lines);
    for (const char* role : {"_admin", "_worker", "_viewer"})
        EXPECT_TRUE(said(lines, "made the role " + schema + role)) << ::testing::PrintToString(lines);
    EXPECT_TRUE(said(lines, "their rights")) << ::testing::PrintToString(lines);

    // The exact comparison below only holds if teamSetup replaces the contents of `lines` on each
    // call rather than appending to them.
    ASSERT_TRUE(teamSetup(c, schema, lines, why)) << why;
    EXPECT_EQ(lines, std::vector<std::string>{"the team store in schema " + schema +
                                              " is set up already: nothing changed"});

    // A schema an older build made (version 4, no roles): brought up to date.
    const std::string old = freshSchema("older");
    // The version must read 4 before teamSetup runs, so the upgrade path is really exercised
    // rather than a fresh setup.
    ASSERT_TRUE(ensureSchema(c, old, why)) << why;
    removeVersionFive(c, old);
    ASSERT_EQ(schemaVersion(c, old), 4);
    ASSERT_TRUE(teamSetup(c, old, lines, why)) << why;
    EXPECT_TRUE(said(lines, "from version 4 to " + std::to_string(kSchemaVersion)))
        << ::testing::PrintToString(lines);
    EXPECT_TRUE(said(lines, "made the role " + old + "_worker"));
    EXPECT_EQ(schemaVersion(c, old), kSchemaVersion);

    // A name too long to name roles after it is refused before anything.
    const std::string longName(60, 'x');
    // 60 characters plus the suffix "_worker" makes 67, which is over PostgreSQL's 63-byte limit
    // for an identifier.
    EXPECT_FALSE(teamSetup(c, longName, lines, why));
    EXPECT_NE(why.find("too long"), std::string::npos) << why;
    // Version 0 shows that the refusal came before any schema was made.
    EXPECT_EQ(schemaVersion(c, longName), 0);
}

TEST(PgTeam, LoginNamesAreCheckedAndPasswordsAreScram) {
    REQUIRE_PG_CLUSTER();
    std::string why;
    // Covers the empty name, capitals, a leading digit, spaces, quotes, a semicolon, a pg_ prefix,
    // the names postgres and public, and a 43-character name; each one must also leave a reason in
    // `why`.
    for (const char* bad : {"", "Bob", "1abc", "a b", "a;drop", "bob\"", "pg_x", "postgres",
                            "public", "x'y", "toolongtoolongtoolongtoolongtoolongtoolong1"}) {
        EXPECT_FALSE(usableLoginName(bad, why)) << bad;
        EXPECT_FALSE(why.empty());
    }
    // Dots, hyphens and underscores are accepted inside a name.
    for (const char* good : {"bob", "li.wei", "sales-2", "a_b"}) EXPECT_TRUE(usableLoginName(good, why)) << good;

    PgConnection c(sharedCluster().location());
    const std::string schema = freshSchema("scram");
    std::vector<std::string> lines;
    ASSERT_TRUE(teamSetup(c, schema, lines, why)) << why;
    // Takes the part after the schema's last underscore, so each run gets its own login name and a
    // rerun does not collide with an earlier login.
    const std::string name = "scram_" + schema.substr(schema.rfind('_') + 1);
    const std::string password = generatedPassword();
    EXPECT_EQ(password.size(), 24u);
    // Two calls must differ, so the password is not a fixed value.
    EXPECT_NE(password, generatedPassword());
    ASSERT_TRUE(addTeamLogin(c, schema, name, TeamRole::Worker, password, why)) << why;
    // A SCRAM-stored password starts with the 14 characters "SCRAM-SHA-256$"; any other stored
    // form fails this check.
    EXPECT_EQ(c.exec("SELECT left(rolpassword, 14) FROM pg_authid WHERE rolname = $1::text",
                     PgParams().text(name))
                  .text(0, 0),
              "SCRAM-SHA-256$");
    // A second login of the name is refused.
    EXPECT_FALSE(addTeamLogin(c, schema, name, TeamRole::Viewer, password, why));
    EXPECT_NE(why.find("already"), std::string::npos) << why;
    // Logging in over TCP, where initdb set scram-sha-256, proves that the stored password really
    // works.
    PgConnection as(sharedCluster().tcpLocation(name, password));
    as.connect();
    const TeamRights rights = teamRights(as, schema);
    EXPECT_EQ(rights.role, TeamRole::Worker);
    EXPECT_EQ(rights.login, name);
}

// Runs every statement of the table below as each role's own login and checks that the server
// itself allows exactly the roles listed and refuses the others.
TEST(PgTeam, TheServerRefusesWhatEachRoleMayNotDo) {
    REQUIRE_PG_CLUSTER();
    PgConnection root(sharedCluster().location());
    const std::string schema = freshSchema("rights");
    // The quoted name is spliced into every statement below, so any schema name gives valid SQL.
    const std::string s = quotedIdentifier(schema);
    std::vector<std::string> lines;
    std::string why;
    ASSERT_TRUE(teamSetup(root, schema, lines, why)) << why;
    // A keyword with a collected member (its row) and a pending one; another
    // schema of the same server.
    const std::string id = std::to_string(
        root.exec("INSERT INTO " + s + ".keyword (name, name_key, search_state, queue_size) "
                  "VALUES ('lamp', 'lamp', 1, 2) RETURNING id")
            .int64(0, 0));
    // Position 1 (state 1) is the collected member with a contact row, and position 2 (state 0) is
    // the pending one; the DELETE cases below tell these two apart.
    root.exec("INSERT INTO " + s + ".member (keyword_id, position, login_id, state) VALUES (" + id +
              ", 1, 'u1', 1), (" + id + ", 2, 'u2', 0)");
    root.exec("INSERT INTO " + s + ".contact_row (keyword_id, position, company) VALUES (" + id +
              ", 1, 'ACME')");
    // A schema that none of the team's roles was granted anything on.
    const std::string other = quotedIdentifier(freshSchema("other_team"));
    root.exec("CREATE SCHEMA " + other + "; CREATE TABLE " + other + ".secret (x text); INSERT INTO " +
              other + ".secret VALUES ('s')");

    const std::string n = schema.substr(schema.rfind('_') + 1);
    std::map<TeamRole, std::string> logins = {
        {TeamRole::Admin, "adm" + n}, {TeamRole::Worker, "wrk" + n}, {TeamRole::Viewer, "vie" + n}};
    // One open connection per role, reused for every case.
    std::map<TeamRole, std::unique_ptr<PgConnection>> as;
    for (const auto& [role, name] : logins) {
        const std::string password = generatedPassword();
        ASSERT_TRUE(addTeamLogin(root, schema, name, role, password, why)) << why;
        as[role] = std::make_unique<PgConnection>(sharedCluster().tcpLocation(name, password));
        as[role]->connect();
        EXPECT_EQ(teamRights(*as[role], schema).role, role);
    }

    // Bit flags: All is 7, that is Viewer | Worker | Admin.
    enum Who { None = 0, Viewer = 1, Worker = 2, Admin = 4, All = 7 };
    struct Case {
        std::string sql;
        // An OR of Who bits.
        int allowed;  // the roles whose login may do it
    } cases[] = {
        {"DROP TABLE " + s + ".contact_row", None},
        {"DROP SCHEMA " + s + " CASCADE", None},
        {"ALTER TABLE " + s + ".keyword ADD COLUMN x integer", None},
        {"ALTER TABLE " + s + ".member DISABLE TRIGGER member_delete_guard", None},
        {"DROP TRIGGER member_delete_guard ON " + s + ".member", None},
        {"TRUNCATE " + s + ".contact_row", Admin},
        {"TRUNCATE " + s + ".keyword CASCADE", Admin},
        {"CREATE TABLE " + s + ".mine (x integer)", Admin},
        {"CREATE FUNCTION " + s + ".f() RETURNS integer LANGUAGE sql AS 'SELECT 1'", Admin},
        {"DELETE FROM " + s + ".keyword WHERE name = 'lamp'", Admin},
        // Emptying a keyword: its collected members go with their rows.
        {"DELETE FROM " + s + ".member WHERE keyword_id = " + id, Admin},
        {"DELETE FROM " + s + ".member WHERE keyword_id = " + id + " AND position = 1", Admin},
        {"DELETE FROM " + s + ".contact_row", Admin},
        // What a worker's own program deletes: members nothing was collected for.
        {"DELETE FROM " + s + ".member WHERE keyword_id = " + id + " AND position = 2", Worker | Admin},
        {"SELECT * FROM " + other + ".secret", None},
        {"INSERT INTO " + s + ".work_queue (name, name_key) VALUES ('q', 'q')", Worker | Admin},
        {"INSERT INTO " + s + ".keyword (name, name_key) VALUES ('new', 'new')", Worker | Admin},
        {"UPDATE " + s + ".member SET tries = tries + 1 WHERE keyword_id = " + id, Worker | Admin},
        {"INSERT INTO " + s + ".contact_row (keyword_id, position) VALUES (" + id + ", 2)",
         Worker | Admin},
        {"INSERT INTO " + s + ".host_pace VALUES ('h', now()) ON CONFLICT (host) DO UPDATE "
         "SET next_allowed = now()", Worker | Admin},
        {"SELECT * FROM " + s + ".keyword FOR UPDATE", Worker | Admin},
        // Only the columns the programs change: no keyword renamed, no row moved.
        {"UPDATE " + s + ".keyword SET name = 'other', name_key = 'other'", Admin},
        {"UPDATE " + s + ".contact_row SET position = 2", Admin},
        {"UPDATE " + s + ".member SET login_id = 'x'", Admin},
        {"UPDATE " + s + ".keyword SET search_state = 1, lease_until = now()", Worker | Admin},
        {"UPDATE " + s + ".contact_row SET company = 'ACME2', written_at = now()", Worker | Admin},
        {"INSERT INTO " + s + ".operation_log (action, keyword) VALUES ('delete', 'x')", Admin},
        {"UPDATE " + s + ".operation_log SET who = 'someone'", Admin},
        {"DELETE FROM " + s + ".operation_log", Admin},
        {"SELECT count(*) FROM " + s + ".contact_row", All},
        {"SELECT count(*) FROM " + s + ".merged_contacts", All},
        {"SELECT * FROM " + s + ".keywords_text", All},
        {"SELECT * FROM " + s + ".rows_text", All},
        {"SELECT * FROM " + s + ".merged_text", All},
        {"SELECT * FROM " + s + ".operation_log", All},
        {"CREATE ROLE sneaky LOGIN SUPERUSER", None},
        {"GRANT " + quotedIdentifier(schema + "_admin") + " TO CURRENT_USER", None},
        {"SET session_replication_role = replica", None},
    };
    for (const Case& c : cases) {
        for (const auto& [role, name] : logins) {
            // For a case allowed to Worker | Admin (6), the viewer's bit is 1, and 6 & 1 is 0, so
            // a refusal is expected.
            const int bit = role == TeamRole::Admin ? Admin : role == TeamRole::Worker ? Worker : Viewer;
            const bool expected = (c.allowed & bit) != 0;
            SCOPED_TRACE(c.sql + " as " + teamRoleName(role));
            PgConnection& conn = *as[role];
            // Each statement runs inside a transaction that is always rolled back, so an allowed
            // statement leaves nothing behind and the next case sees the same rows.
            conn.exec("BEGIN");
            std::string error;
            try {
                conn.exec(c.sql);
            } catch (const PgError& e) {
                error = e.what();
                // Every failure must be this privilege error; any other error code fails the case,
                // so a refusal cannot come from a syntax error or a missing object.
                EXPECT_EQ(e.sqlstate(), "42501") << error;  // insufficient privilege
            }
            // This also ends the transaction that a failed statement left aborted, so the
            // connection stays usable for the next case.
            conn.exec("ROLLBACK");
            // No error means the statement was allowed, and that must match the role's bit.
            EXPECT_EQ(error.empty(), expected) << error;
        }
    }
    // Nothing was changed by any of it.
    EXPECT_EQ(root.exec("SELECT count(*) FROM " + s + ".contact_row").int64(0, 0), 1);
    // Two members and one contact row, exactly as inserted: the rollbacks undid every allowed
    // change.
    EXPECT_EQ(root.exec("SELECT count(*) FROM " + s + ".member").int64(0, 0), 2);
}

}  // namespace
