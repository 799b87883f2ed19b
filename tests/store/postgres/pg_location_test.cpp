// A password never reaches a message: the location as shown, and libpq's
// own error texts quoted in PgError.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "pg_test_support.h"
#include "store/postgres/pg_connection.h"
#include "store/postgres/pg_location.h"
#include "temp_dir.h"
#include "test_environment.h"

using namespace collector::pg;
using collector::testing::sharedCluster;

namespace {

struct RedactionCase {
    const char* location;
    const char* shown;
    std::vector<const char*> secrets;  // none of these may be in the shown text
};

const RedactionCase kCases[] = {
    {"postgresql://alice:s3cret@db.example:5432/team", "postgresql://alice:***@db.example:5432/team",
     {"s3cret"}},
    {"postgres://alice:p%40ss%2Fw0rd@db/team", "postgres://alice:***@db/team", {"p%40ss", "p@ss/w0rd", "w0rd"}},
    {"postgresql://alice:pa@ss@db/team", "postgresql://alice:***@db/team", {"pa@ss", "pa", "ss@"}},
    {"postgresql://alice:pa?ss@db/team", "postgresql://alice:***@db/team", {"pa?ss"}},
    {"postgresql://alice:pa/ss@db/team", "postgresql://alice:***@db/team", {"pa/ss"}},
    {"postgresql://alice:@db/team", "postgresql://alice:***@db/team", {}},
    {"postgresql://db/team?user=bob&password=hunter2&sslmode=require",
     "postgresql://db/team?user=bob&password=***&sslmode=require", {"hunter2"}},
    {"postgresql://db/team?pass%77ord=hunter2", "postgresql://db/team?pass%77ord=***", {"hunter2"}},
    {"postgresql://db/team?sslpassword=keyphrase&user=me@corp",
     "postgresql://db/team?sslpassword=***&user=me@corp", {"keyphrase"}},
    {"postgresql://bob@db/team?application_name=a@b", "postgresql://bob@db/team?application_name=a@b", {}},
    {"postgresql://%2Fvar%2Frun%2Fpostgresql/team", "postgresql://%2Fvar%2Frun%2Fpostgresql/team", {}},
    {"host=db user=alice password=s3cret dbname=team", "host=db user=alice password=*** dbname=team",
     {"s3cret"}},
    {"host=db password = 'it\\'s a secret' dbname=team", "host=db password=*** dbname=team",
     {"it\\'s", "it's a secret", "secret"}},
    {"password=a\\ b\\ c host=db", "password=*** host=db", {"a\\ b", "b\\ c"}},
    {"host=db sslpassword=keyphrase", "host=db sslpassword=***", {"keyphrase"}},
    {"host=db password='unterminated secret", "host=db password=***", {"unterminated", "secret"}},
    {"host=db s3cretWithoutEquals", "host=db ***", {"s3cretWithoutEquals"}},
    {"host=/tmp port=5432 user=postgres", "host=/tmp port=5432 user=postgres", {}},
    {"", "", {}},
};

TEST(PgLocation, PasswordsAreTakenOutOfEveryForm) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.location);
        const std::string shown = redactedLocation(c.location);
        EXPECT_EQ(shown, c.shown);
        for (const char* secret : c.secrets) EXPECT_EQ(shown.find(secret), std::string::npos) << secret;
    }
}

TEST(PgLocation, SecretsAreTakenOutOfMessages) {
    const auto secrets = locationSecrets("postgresql://alice:p%40ss@db/team?password=two");
    const std::string message =
        withoutSecrets("failed for p%40ss, p@ss and two, p@ssp@ss", secrets);
    EXPECT_EQ(message.find("p@ss"), std::string::npos);
    EXPECT_EQ(message.find("p%40ss"), std::string::npos);
    EXPECT_EQ(message.find("two"), std::string::npos);
    EXPECT_NE(message.find("failed for ***"), std::string::npos);
}

// A real server with password logins on 127.0.0.1: a wrong password is
// refused with a message free of it, the right one (in the URI, or from a
// password file) connects, and the PG* variables fill in what is left out.
TEST(PgLocation, PasswordLoginsOverTcpNeverShowThePassword) {
    REQUIRE_PG_CLUSTER();
    auto& cluster = sharedCluster();
    {
        PgConnection admin(cluster.location());
        admin.exec("DROP ROLE IF EXISTS alice");
        admin.exec("CREATE ROLE alice LOGIN PASSWORD 'Tr0ub4dor&3'");
    }
    const std::string port = std::to_string(cluster.tcpPort());
    PgReconnectPolicy once;
    once.attempts = 1;

    const std::string wrong = "postgresql://alice:wr0ng-Pa55@127.0.0.1:" + port + "/postgres";
    PgConnection refused(wrong, once);
    try {
        refused.connect();
        ADD_FAILURE() << "a wrong password was accepted";
    } catch (const PgError& e) {
        const std::string message = e.what();
        EXPECT_EQ(message.find("wr0ng-Pa55"), std::string::npos) << message;
        EXPECT_NE(message.find("alice:***@127.0.0.1"), std::string::npos) << message;
        // A refused login is not waited for: trying again gives the same answer.
        EXPECT_EQ(e.kind(), PgErrorKind::Final);
    }

    const std::string right = "postgresql://alice:Tr0ub4dor%263@127.0.0.1:" + port + "/postgres";
    PgConnection accepted(right, once);
    accepted.connect();
    EXPECT_EQ(accepted.exec("SELECT current_user").text(0, 0), "alice");
    EXPECT_EQ(accepted.describe().find("Tr0ub4dor"), std::string::npos);
    // A failing statement's message names the location without the password too.
    try {
        accepted.exec("SELECT no_such_column");
        ADD_FAILURE();
    } catch (const PgError& e) {
        EXPECT_EQ(std::string(e.what()).find("Tr0ub4dor"), std::string::npos);
    }

    collector::testing::TempDir dir;
    const std::string passFile = dir.str() + "/pgpass";
    std::ofstream(passFile) << "127.0.0.1:" << port << ":*:alice:Tr0ub4dor&3\n";
#ifndef _WIN32  // libpq wants an owner-only file where files have modes
    chmod(passFile.c_str(), 0600);
#endif
    collector::testing::setEnvironment("PGPASSFILE", passFile);
    collector::testing::setEnvironment("PGHOST", "127.0.0.1");
    collector::testing::setEnvironment("PGPORT", port);
    collector::testing::setEnvironment("PGUSER", "alice");
    collector::testing::setEnvironment("PGDATABASE", "postgres");
    PgConnection fromEnvironment("", once);
    std::string user;
    try {
        fromEnvironment.connect();
        user = fromEnvironment.exec("SELECT current_user").text(0, 0);
    } catch (const PgError& e) {
        ADD_FAILURE() << e.what();
    }
    for (const char* v : {"PGPASSFILE", "PGHOST", "PGPORT", "PGUSER", "PGDATABASE"})
        collector::testing::unsetEnvironment(v);
    EXPECT_EQ(user, "alice");
}

}  // namespace
