// The first look at a team's server (pg_probe.h) against a real server with
// password logins on 127.0.0.1: each way a connection can go is told apart,
// and no message holds the password. Then the settings' password file: a
// password with ':' and '\' written by writePasswordFile is read by libpq
// itself through the passfile parameter.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <utility>
#include <vector>

#include "pg_test_support.h"
#include "store/postgres/pg_connection.h"
#include "store/postgres/pg_probe.h"
#include "store/password_keeper.h"
#include "store/store_choice.h"
#include "temp_dir.h"

#ifdef _WIN32
#include <windows.h>  // GetCurrentProcessId
#endif

using namespace collector::pg;
using collector::testing::sharedCluster;

namespace {

const char* const kPassword = "S3cret:pa\\ss'word";

void makeRole() {
    PgConnection admin(sharedCluster().location());
    admin.exec("DROP ROLE IF EXISTS probe_user");
    // The password as an SQL literal: the quote doubled.
    admin.exec("CREATE ROLE probe_user LOGIN PASSWORD 'S3cret:pa\\ss''word'");
}

std::string kv(const std::string& key, const std::string& value) {
    std::string out = key + "='";
    for (char c : value) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    return out + "' ";
}

TEST(PgProbe, EachWayAConnectionGoesIsToldApart) {
    REQUIRE_PG_CLUSTER();
    makeRole();
    const std::string port = std::to_string(sharedCluster().tcpPort());
    const std::string tcp = kv("host", "127.0.0.1") + kv("port", port);
    struct Case {
        const char* what;
        std::string location;
        ProbeResult expected;
        std::string sqlstate;
        std::string secret;  // must not appear in the detail
    } cases[] = {
        {"right password", tcp + kv("dbname", "postgres") + kv("user", "probe_user") +
                               kv("password", kPassword),
         ProbeResult::Reached, "", kPassword},
        {"wrong password", tcp + kv("dbname", "postgres") + kv("user", "probe_user") +
                               kv("password", "Wr0ng-Guess"),
         ProbeResult::WrongPassword, "28P01", "Wr0ng-Guess"},
        {"wrong password in a URI",
         "postgresql://probe_user:Wr0ng%3AGuess@127.0.0.1:" + port + "/postgres",
         ProbeResult::WrongPassword, "28P01", "Wr0ng:Guess"},
        {"no such database", tcp + kv("dbname", "no_such_db") + kv("user", "probe_user") +
                                 kv("password", kPassword),
         ProbeResult::NoDatabase, "3D000", kPassword},
        {"no password given", tcp + kv("dbname", "postgres") + kv("user", "probe_user") +
                                  kv("passfile", "/nonexistent/pgpass"),
         ProbeResult::NoPassword, "", ""},
        {"nothing listens on the port",
         kv("host", "127.0.0.1") + kv("port", std::to_string(collector::testing::PgTestCluster::unusedTcpPort())) +
             kv("user", "probe_user") + kv("password", kPassword),
         ProbeResult::Unreachable, "", kPassword},
        {"unreadable location", "postgresql://probe_user:S3cretX@127.0.0.1/x?no_such_option=1",
         ProbeResult::BadLocation, "", "S3cretX"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ServerProbe p = probeServer(c.location);
        EXPECT_EQ(p.result, c.expected) << p.detail;
        EXPECT_EQ(p.sqlstate, c.sqlstate) << p.detail;
        if (!c.secret.empty()) {
            EXPECT_EQ(p.detail.find(c.secret), std::string::npos) << p.detail;
        }
        EXPECT_EQ(p.detail.find('\n'), std::string::npos) << p.detail;
        if (c.expected == ProbeResult::Reached) {
            EXPECT_GE(p.serverVersion, 150000);
            EXPECT_EQ(p.versionText.rfind("15.", 0), 0u) << p.versionText;
        } else {
            EXPECT_FALSE(p.detail.empty());
            EXPECT_EQ(p.detail.find("LOCATION:"), std::string::npos) << p.detail;
        }
    }
}

TEST(PgProbe, FailuresAndVersionsAreClassified) {
    struct Case {
        const char* sqlstate;
        bool passwordMissing;
        ProbeResult expected;
    } failures[] = {
        {"28P01", false, ProbeResult::WrongPassword}, {"28000", false, ProbeResult::LoginRefused},
        {"3D000", false, ProbeResult::NoDatabase},    {"53300", false, ProbeResult::ServerError},
        {"", true, ProbeResult::NoPassword},          {"", false, ProbeResult::Unreachable},
        {"28P01", true, ProbeResult::WrongPassword},
    };
    for (const Case& c : failures)
        EXPECT_EQ(classifyConnectFailure(c.sqlstate, c.passwordMissing), c.expected) << c.sqlstate;
    EXPECT_EQ(classifyServerVersion(110022), ProbeResult::TooOld);
    EXPECT_EQ(classifyServerVersion(96024), ProbeResult::TooOld);
    EXPECT_EQ(classifyServerVersion(120000), ProbeResult::Reached);
    EXPECT_EQ(classifyServerVersion(150005), ProbeResult::Reached);

    EXPECT_EQ(sqlstateInMessage("connection to server at \"x\" failed: FATAL:  28P01: password "
                                "authentication failed\nLOCATION:  auth_failed, auth.c:326\n"),
              "28P01");
    EXPECT_EQ(sqlstateInMessage("致命错误:  3D000: 数据库 \"x\" 不存在"), "3D000");
    EXPECT_EQ(sqlstateInMessage("could not connect: Connection refused"), "");
    EXPECT_EQ(sqlstateInMessage("FATAL:  password failed: ab"), "");
}

TEST(PgProbe, ThePasswordFileOfTheSettingsIsReadByLibpq) {
    REQUIRE_PG_CLUSTER();
    makeRole();
    collector::testing::TempDir dir;
    collector::TeamServer server;
    server.host = "127.0.0.1";
    server.port = sharedCluster().tcpPort();
    server.database = "postgres";
    server.user = "probe_user";
    const std::string passFile = dir.str() + "/date/collector.pgpass";
    std::string why;
    ASSERT_TRUE(collector::writePasswordFile(passFile, server, kPassword, why)) << why;
#ifndef _WIN32  // no file modes there
    struct stat st {};
    ASSERT_EQ(stat(passFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
    EXPECT_EQ(collector::savedPassword(passFile), std::string(kPassword));

    const std::string location = collector::serverLocation(server, passFile, "");
    EXPECT_EQ(location.find("S3cret"), std::string::npos) << location;
    const ServerProbe p = probeServer(location);
    EXPECT_EQ(p.result, ProbeResult::Reached) << p.detail;

    // Without the file the server wants a password.
    ASSERT_TRUE(collector::removePasswordFile(passFile));
    EXPECT_EQ(probeServer(location).result, ProbeResult::NoPassword);
}

// 记住密码's keepers (the password file; on Windows the Credential Manager):
// the location each gives logs in with the password kept for that login and
// with no other's.
TEST(PgProbe, EachKeeperLogsInWithThePasswordItKeepsForThatLogin) {
    REQUIRE_PG_CLUSTER();
    makeRole();
    collector::testing::TempDir dir;
    collector::TeamServer server;
    server.host = "127.0.0.1";
    server.port = sharedCluster().tcpPort();
    server.database = "postgres";
    server.user = "probe_user";
    collector::TeamServer otherUser = server;
    otherUser.user = "probe_other";  // no such role: no password logs it in
    std::vector<std::pair<const char*, std::unique_ptr<collector::PasswordKeeper>>> keepers;
    keepers.emplace_back("password file",
                         collector::passwordFileKeeper(dir.str() + "/date/collector.pgpass"));
#ifdef _WIN32
    keepers.emplace_back("Credential Manager",
                         collector::credentialManagerKeeper("collector-test-" +
                                                            std::to_string(GetCurrentProcessId())));
#endif
    for (auto& [name, keeper] : keepers) {
        SCOPED_TRACE(name);
        std::string why;
        ASSERT_TRUE(keeper->keep(server, kPassword, why)) << why;
        const ServerProbe p = probeServer(keeper->location(server));
        EXPECT_EQ(p.result, ProbeResult::Reached) << p.detail;
        const std::string other = keeper->location(otherUser);
        EXPECT_EQ(other.find("S3cret"), std::string::npos) << "another login gets no password";
        EXPECT_NE(probeServer(other).result, ProbeResult::Reached);
        ASSERT_TRUE(keeper->forget(server, why)) << why;
        EXPECT_EQ(probeServer(keeper->location(server)).result, ProbeResult::NoPassword);
    }
}

}  // namespace
