// The store choice of the desktop program: collector.ini written and read
// back (never a password in it), the password file's lines, the libpq
// location and the title's URI made from the settings, a pasted URI read into
// them, and COLLECTOR_STORE winning over all of it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "store/password_keeper.h"
#include "store/store_choice.h"
#include "temp_dir.h"
#include "test_environment.h"

namespace collector {
namespace {

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TeamServer server(std::string host, int port, std::string db, std::string user,
                  std::string schema = "collector") {
    TeamServer s;
    s.host = std::move(host);
    s.port = port;
    s.database = std::move(db);
    s.user = std::move(user);
    s.schema = std::move(schema);
    return s;
}

TEST(StoreChoice, SettingsFileRoundTripsAndHoldsNoPassword) {
    testing::TempDir dir;
    const std::string ini = storeSettingsPath(dir.str());
    EXPECT_EQ(readStoreChoice(ini), StoreChoice{}) << "no file: the local file";

    StoreChoice team;
    team.kind = StoreChoice::Kind::Team;
    team.server = server("db.example.lan", 6543, "团队", "张三", "sales_2");
    team.rememberPassword = true;
    StoreChoice local;  // the server's fields are kept while the file is chosen
    local.server = server("10.0.0.5", 5432, "team", "alice");
    const StoreChoice choices[] = {team, local, StoreChoice{}};
    for (const StoreChoice& c : choices) {
        std::string why;
        ASSERT_TRUE(writeStoreChoice(ini, c, why)) << why;  // makes the date folder
        EXPECT_EQ(readStoreChoice(ini), c);
    }
    ASSERT_TRUE([&] {
        std::string why;
        return writeStoreChoice(ini, team, why);
    }());
    const std::string text = fileText(ini);
    EXPECT_EQ(text,
              "[store]\r\nkind=team\r\nhost=db.example.lan\r\nport=6543\r\n"
              "database=团队\r\nuser=张三\r\nschema=sales_2\r\nremember_password=1\r\n");

    // A line break in a value cannot add a line (a key of its own).
    StoreChoice sneaky = team;
    sneaky.server.host = "h\r\nkind=file";
    std::string why;
    ASSERT_TRUE(writeStoreChoice(ini, sneaky, why));
    EXPECT_EQ(readStoreChoice(ini).kind, StoreChoice::Kind::Team);
    EXPECT_EQ(readStoreChoice(ini).server.host, "h");
}

// How the connection is protected: kept as chosen, its CA certificate named
// alone when it lies in the settings' own folder (the program's folder may
// move), and both in the libpq location.
TEST(StoreChoice, TheProtectionAndTheCaCertificateAreKeptAndConnectedWith) {
    testing::TempDir dir;
    const std::string ini = storeSettingsPath(dir.str());
    const std::string dateFolder = dir.str() + "/date";
    std::string kept, why;
    const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    ASSERT_TRUE(keepCaCertificateIn(dateFolder, pem, kept, why)) << why;
    EXPECT_EQ(kept.rfind(dateFolder + "/ca-", 0), 0u) << kept;
    std::string again;
    ASSERT_TRUE(keepCaCertificateIn(dateFolder, pem, again, why)) << why;
    EXPECT_EQ(again, kept) << "one file per certificate";
    ASSERT_TRUE(keepCaCertificateIn(dateFolder, pem + "\n", again, why)) << why;
    EXPECT_NE(again, kept) << "another certificate does not take its place";

    StoreChoice team;
    team.kind = StoreChoice::Kind::Team;
    team.server = server("db.example.lan", 5432, "team", "alice");
    team.server.sslmode = "verify-full";
    team.server.caFile = kept;
    ASSERT_TRUE(writeStoreChoice(ini, team, why)) << why;
    const std::string text = fileText(ini);
    const std::string name = kept.substr(kept.rfind('/') + 1);
    EXPECT_NE(text.find("\r\nsslmode=verify-full\r\nca_certificate=" + name + "\r\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(readStoreChoice(ini), team);
    // A CA certificate elsewhere keeps its whole path.
    const std::string elsewhere = dir.str() + "/ssl/team-ca.pem";
    team.server.caFile = elsewhere;
    team.server.sslmode = "require";
    ASSERT_TRUE(writeStoreChoice(ini, team, why)) << why;
    EXPECT_NE(fileText(ini).find("ca_certificate=" + elsewhere + "\r\n"), std::string::npos);
    EXPECT_EQ(readStoreChoice(ini), team);

    team.server.caFile = "/x/ca.pem";
    EXPECT_EQ(serverLocation(team.server, "", "pw"),
              "host='db.example.lan' port='5432' dbname='team' user='alice' password='pw' "
              "sslmode='require' sslrootcert='/x/ca.pem'");
    // Chosen for no server yet: what the host needs.
    struct Case {
        const char* host;
        const char* ca;
        const char* mode;
    } cases[] = {
        {"127.0.0.1", "", "disable"}, {"localhost", "", "disable"}, {"", "", "disable"},
        {"db.example.lan", "", "require"}, {"10.0.0.5", "", "require"},
        {"db.example.lan", "/x/ca.pem", "verify-full"}, {"localhost", "/x/ca.pem", "verify-full"},
    };
    for (const Case& c : cases) {
        TeamServer s = server(c.host, 5432, "team", "alice");
        s.caFile = c.ca;
        EXPECT_EQ(automaticSslMode(s), c.mode) << c.host << " " << c.ca;
    }
    if (!teamStoreBuilt()) return;  // the rest reads locations as libpq does
    EXPECT_TRUE(unencryptedToAnotherMachine("host=db.example.lan dbname=x sslmode=disable"));
    EXPECT_TRUE(unencryptedToAnotherMachine("postgresql://u@10.0.0.5/x?sslmode=prefer"));
    EXPECT_FALSE(unencryptedToAnotherMachine("host=db.example.lan dbname=x sslmode=require"));
    EXPECT_FALSE(unencryptedToAnotherMachine("host=127.0.0.1 dbname=x sslmode=disable"));
    EXPECT_EQ(locationProtection("host=a sslmode=require sslrootcert=/c"),
              locationProtection("postgresql://u@a/x?sslrootcert=/c&sslmode=require"));
    EXPECT_NE(locationProtection("host=a sslmode=require"),
              locationProtection("host=a sslmode=verify-full"));
}

TEST(StoreChoice, PasswordFileLinesEscapeColonAndBackslash) {
    struct Case {
        TeamServer server;
        std::string password;
        std::string line;
    } cases[] = {
        {server("db", 5432, "team", "alice"), "plain", "db:5432:team:alice:plain"},
        {server("fe80::1", 5433, "a:b", "u\\v"), "p:w\\d", "fe80\\:\\:1:5433:a\\:b:u\\\\v:p\\:w\\\\d"},
        {server("", 5432, "", ""), "x", "localhost:5432:*:*:x"},
        {server("/run/postgresql", 5432, "团队", "张三"), "密码 #1", "/run/postgresql:5432:团队:张三:密码 #1"},
    };
    testing::TempDir dir;
    const std::string passFile = dir.str() + "/collector.pgpass";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(passwordFileLine(c.server, c.password), c.line);
        std::string why;
        ASSERT_TRUE(writePasswordFile(passFile, c.server, c.password, why)) << why;
        EXPECT_EQ(fileText(passFile), c.line + "\n");
        EXPECT_EQ(savedPassword(passFile), c.password);
    }
    EXPECT_TRUE(removePasswordFile(passFile));
    EXPECT_EQ(savedPassword(passFile), std::nullopt);
    EXPECT_TRUE(removePasswordFile(passFile)) << "already gone is gone";
}

TEST(StoreChoice, LocationAndTitleComeFromTheSettings) {
    const TeamServer s = server("db.lan", 5433, "te'am", "al\\ice");
    EXPECT_EQ(serverLocation(s, "/run dir/date/collector.pgpass", ""),
              "host='db.lan' port='5433' dbname='te\\'am' user='al\\\\ice' "
              "passfile='/run dir/date/collector.pgpass'");
    // A password typed for this session is used instead of the file.
    EXPECT_EQ(serverLocation(s, "/p", "pw"),
              "host='db.lan' port='5433' dbname='te\\'am' user='al\\\\ice' password='pw'");
    EXPECT_EQ(serverLocation(server("", 5432, "", ""), "", ""), "port='5432'");

    struct Uri {
        TeamServer server;
        std::string uri;
    } uris[] = {
        {server("db.lan", 5432, "team", "alice"), "postgresql://alice@db.lan:5432/team"},
        {server("::1", 5433, "team", ""), "postgresql://[::1]:5433/team"},
        {server("/tmp/sock", 5432, "a b", "张三"), "postgresql://张三@%2Ftmp%2Fsock:5432/a%20b"},
    };
    for (const Uri& u : uris) EXPECT_EQ(serverUri(u.server), u.uri);

    StoreChoice team;
    team.kind = StoreChoice::Kind::Team;
    team.server = s;
    team.rememberPassword = true;
    const auto keeper = passwordFileKeeper("/run/date/collector.pgpass");
    StoreTarget t = choiceTarget(team, "/run/date/lingshishuj.mdb", *keeper, "");
    EXPECT_TRUE(t.server);
    EXPECT_EQ(t.shown, "postgresql://al%5Cice@db.lan:5433/te%27am");
    EXPECT_NE(t.location.find("passfile='/run/date/collector.pgpass'"), std::string::npos);
    // A password typed for this session is used instead of the kept one.
    t = choiceTarget(team, "/run/date/lingshishuj.mdb", *keeper, "typed");
    EXPECT_NE(t.location.find("password='typed'"), std::string::npos);
    EXPECT_EQ(t.location.find("passfile"), std::string::npos);
    team.rememberPassword = false;
    t = choiceTarget(team, "/run/date/lingshishuj.mdb", *keeper, "");
    EXPECT_EQ(t.location.find("passfile"), std::string::npos) << "no file unless it is kept";
    t = choiceTarget(StoreChoice{}, "/run/date/lingshishuj.mdb", *keeper, "");
    EXPECT_FALSE(t.server);
    EXPECT_EQ(t.location, "");
    EXPECT_EQ(t.shown, "/run/date/lingshishuj.mdb");
}

TEST(StoreChoice, APastedLocationFillsTheFields) {
    if (!teamStoreBuilt()) GTEST_SKIP() << "a build without the team store";
    struct Case {
        std::string location;
        TeamServer expected;
        std::optional<std::string> password;
    } cases[] = {
        {"postgresql://alice:p%40ss%3Aw@db.lan:6000/team", server("db.lan", 6000, "team", "alice", "mine"),
         "p@ss:w"},
        {"postgresql://bob@10.1.2.3/sales", server("10.1.2.3", 5432, "sales", "bob", "mine"), std::nullopt},
        {"postgres://db2", server("db2", 5432, "old", "olduser", "mine"), std::nullopt},
        {"host=h port=7000 dbname=d user=u password='a b'", server("h", 7000, "d", "u", "mine"), "a b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        TeamServer s = server("old", 5432, "old", "olduser", "mine");
        std::optional<std::string> password = "stale";
        std::string why;
        ASSERT_TRUE(readServerLocation(c.location, s, password, why)) << why;
        EXPECT_EQ(s, c.expected);
        EXPECT_EQ(password, c.password);
    }
    // What cannot be read is said without the password in it.
    for (const std::string bad : {"postgresql://u:Zx9Secret@h/db?bogus=1",
                                  "postgresql://u:Zx9Secret@h:99999/db"}) {
        TeamServer s;
        std::optional<std::string> password;
        std::string why;
        EXPECT_FALSE(readServerLocation(bad, s, password, why)) << bad;
        EXPECT_FALSE(why.empty());
        EXPECT_EQ(why.find("Zx9Secret"), std::string::npos) << why;
    }
    // The location made from the fields reads back as the same fields.
    const TeamServer awkward = server("db lan", 5444, "te'am \\x", "张 三", "mine");
    TeamServer back;
    back.schema = "mine";
    std::optional<std::string> password;
    std::string why;
    ASSERT_TRUE(readServerLocation(serverLocation(awkward, "", "p w'd"), back, password, why)) << why;
    EXPECT_EQ(back, awkward);
    EXPECT_EQ(password, "p w'd");
}

TEST(StoreChoice, CollectorStoreWinsWhenSet) {
    testing::unsetEnvironment("COLLECTOR_STORE");
    testing::unsetEnvironment("COLLECTOR_STORE_SCHEMA");
    EXPECT_EQ(environmentStoreTarget(), std::nullopt);
    testing::setEnvironment("COLLECTOR_STORE", "");
    EXPECT_EQ(environmentStoreTarget(), std::nullopt) << "empty: not set";
    testing::setEnvironment("COLLECTOR_STORE", "postgresql://alice:Hush123@db:5432/team");
    auto t = environmentStoreTarget();
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->server);
    EXPECT_TRUE(t->fromEnvironment);
    EXPECT_EQ(t->schema, "collector");
    EXPECT_EQ(t->shown.find("Hush123"), std::string::npos) << t->shown;
    EXPECT_NE(t->shown.find("alice:***@db:5432/team"), std::string::npos) << t->shown;
    EXPECT_EQ(t->problem, "");
    testing::setEnvironment("COLLECTOR_STORE_SCHEMA", "other");
    // A file (or a mistyped address) is no team server: refused, not opened
    // as a file, and not shown (it may hold a password).
    for (const char* notAnAddress :
         {"/data/shared.mdb", "postgresql//alice:Hush123@db:5432/team"}) {
        testing::setEnvironment("COLLECTOR_STORE", notAnAddress);
        t = environmentStoreTarget();
        ASSERT_TRUE(t);
        EXPECT_NE(t->problem.find("postgresql://USER@HOST"), std::string::npos) << t->problem;
        EXPECT_EQ(t->shown.find("Hush123"), std::string::npos) << t->shown;
        EXPECT_EQ(t->problem.find("Hush123"), std::string::npos) << t->problem;
    }
    testing::unsetEnvironment("COLLECTOR_STORE");
    testing::unsetEnvironment("COLLECTOR_STORE_SCHEMA");
}

}  // namespace
}  // namespace collector
