#include "pg_test_support.h"

#include <atomic>
#include <cstdio>
#include <utility>

#include "store/postgres/pg_connection.h"
#include "store/postgres/pg_schema.h"

namespace collector::testing {

PgTestCluster& sharedCluster() {
    static PgTestCluster cluster(PgTestCluster::Options{.tcp = true});
    static const bool told = [] {
        if (cluster.ok()) std::printf("[ pg server ] started in %.2f s\n", cluster.startSeconds());
        return true;
    }();
    (void)told;
    return cluster;
}

std::string freshSchema(const std::string& stem) {
    static std::atomic<int> next{0};
    return stem + "_" + std::to_string(++next);
}

void removeVersionEight(pg::PgConnection& c, const std::string& schema) {
    // The trigger bodies of version 5, which note the login at every row.
    const std::string s = pg::quotedIdentifier(schema);
    const std::pair<const char*, const char*> triggers[] = {{"note_holder_login", "holder_login"},
                                                            {"note_claimer_login", "claimed_login"}};
    for (const auto& [function, column] : triggers) {
        c.exec("CREATE OR REPLACE FUNCTION " + s + "." + function + "() RETURNS trigger "
               "LANGUAGE plpgsql AS $$ BEGIN NEW." + column + " := session_user; "
               "EXECUTE format('SELECT %I.note_login_seen($1)', TG_TABLE_SCHEMA) USING TG_TABLE_SCHEMA; "
               "RETURN NEW; END $$");
    }
    c.exec("DROP FUNCTION " + s + ".note_login_seen_once(text, text)");
    c.exec("DELETE FROM " + s + ".schema_version WHERE version = 8");
}

void removeVersionSeven(pg::PgConnection& c, const std::string& schema) {
    removeVersionEight(c, schema);
    const std::string s = pg::quotedIdentifier(schema);
    c.exec("DROP TABLE " + s + ".lead, " + s + ".lead_history, " + s + ".lead_rule");
    c.exec("DROP FUNCTION " + s + ".lead_guard(), " + s + ".lead_changed(), " + s + ".lapse_leads(text, bigint)");
    c.exec("DELETE FROM " + s + ".schema_version WHERE version = 7");
}

void removeVersionSix(pg::PgConnection& c, const std::string& schema) {
    removeVersionSeven(c, schema);
    const std::string s = pg::quotedIdentifier(schema);
    c.exec("DROP TABLE " + s + ".web_user");
    c.exec("DELETE FROM " + s + ".schema_version WHERE version = 6");
}

void removeVersionFive(pg::PgConnection& c, const std::string& schema) {
    removeVersionSix(c, schema);
    const std::string s = pg::quotedIdentifier(schema);
    c.exec("DROP VIEW " + s + ".merged_text, " + s + ".rows_text, " + s + ".keywords_text");
    c.exec("DROP FUNCTION " + s + ".gbk_text(bytea)");
    c.exec("DROP TABLE " + s + ".operation_log");
    c.exec("DROP FUNCTION " + s + ".operation_log_stamp()");
    c.exec("DROP TRIGGER member_delete_guard ON " + s + ".member");
    c.exec("DROP FUNCTION " + s + ".member_delete_guard()");
    c.exec("DROP FUNCTION " + s + ".team_admin(text)");
    c.exec("DROP TRIGGER keyword_holder_login ON " + s + ".keyword");
    c.exec("DROP TRIGGER member_claimer_login ON " + s + ".member");
    c.exec("DROP TRIGGER work_queue_claimer_login ON " + s + ".work_queue");
    c.exec("DROP FUNCTION " + s + ".note_holder_login()");
    c.exec("DROP FUNCTION " + s + ".note_claimer_login()");
    c.exec("DROP FUNCTION " + s + ".note_login_seen(text)");
    c.exec("DROP TABLE " + s + ".login_seen");
    c.exec("ALTER TABLE " + s + ".keyword DROP COLUMN holder_login");
    c.exec("ALTER TABLE " + s + ".member DROP COLUMN claimed_login");
    c.exec("ALTER TABLE " + s + ".work_queue DROP COLUMN claimed_login");
    c.exec("DELETE FROM " + s + ".schema_version WHERE version = 5");
}

ContactRecord pgRecord(const std::string& prefix, const std::string& login) {
    ContactRecord r;
    for (std::size_t i = 0; i < kContactFieldCount; ++i) r[i] = prefix + "-" + std::to_string(i);
    r[kLoginId] = login;
    return r;
}

}  // namespace collector::testing
