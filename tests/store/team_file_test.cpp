// Team connection files (team_file.h): written and read back, readable by
// their owner only, the server's CA kept once in a file of the user's own,
// and files that are not such a file refused in one line without the
// password.

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <fstream>
#include <string>

#include "store/team_file.h"
#include "temp_dir.h"
#include "test_environment.h"

namespace collector {
namespace {

// Fixed certificate text used as the CA in several tests. It is compared byte for byte after being
// kept or read back.
const char* const kPem =
    "-----BEGIN CERTIFICATE-----\nMIIBkTCCATegAwIBAgIUQ2E=\n-----END CERTIFICATE-----\n";

// Binary mode writes "\r\n" and the BOM bytes exactly as given, even on Windows.
void writeText(const std::filesystem::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

TEST(TeamFile, WrittenAndReadBackReadableByItsOwnerOnly) {
    testing::TempDir dir;
    // The password holds a quote, a space and a backslash, to exercise quoting both in the file
    // and in the location text.
    TeamConnection c{"db.example.com", "5433", "team", "sales", "li.wei", "Pw'with space\\", "verify-full", kPem};
    const std::string path = (dir / "li.wei.collector-team").string();
    std::string why;
    ASSERT_TRUE(writeTeamFile(path, c, why)) << why;
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Only the owner may read and write the file.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    // A file there before keeps no wider mode.
    chmod(path.c_str(), 0644);
    ASSERT_TRUE(writeTeamFile(path, c, why)) << why;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
#endif
    TeamConnection back;
    ASSERT_TRUE(readTeamFile(path, back, why)) << why;
    EXPECT_EQ(back.host, c.host);
    EXPECT_EQ(back.port, c.port);
    EXPECT_EQ(back.dbname, c.dbname);
    EXPECT_EQ(back.schema, c.schema);
    EXPECT_EQ(back.user, c.user);
    EXPECT_EQ(back.password, c.password);
    EXPECT_EQ(back.sslmode, c.sslmode);
    EXPECT_EQ(back.caPem, c.caPem);
    EXPECT_TRUE(isTeamFilePath(path));
    // The name ending is matched without regard to case, and Windows backslashes are accepted. A
    // bare ".collector-team" with no name before it is refused, and so is connection text.
    EXPECT_TRUE(isTeamFilePath("C:\\Users\\li\\LI.COLLECTOR-TEAM"));
    EXPECT_FALSE(isTeamFilePath(".collector-team"));
    EXPECT_FALSE(isTeamFilePath("host=x dbname=y"));
    // As libpq key=value text: every value quoted, the CA as a file.
    EXPECT_EQ(teamLocation(back, "/k/ca.pem"),
              "host='db.example.com' port='5433' dbname='team' user='li.wei' "
              "password='Pw\\'with space\\\\' sslmode='verify-full' sslrootcert='/k/ca.pem'");
}

TEST(TeamFile, WindowsLineEndsAndABomAreRead) {
    testing::TempDir dir;
    const auto path = dir / "a.collector-team";
    // The file combines a BOM, CRLF line ends, a "#" comment line, a blank line and spaces around
    // "=" and after a value.
    writeText(path, "\xEF\xBB\xBFhost=10.0.0.5\r\n# a comment\r\n\r\ndbname = team \r\nuser=a\r\npassword=p\r\n"
                    "-----BEGIN CERTIFICATE-----\r\nAAAA\r\n-----END CERTIFICATE-----\r\n");
    TeamConnection c;
    std::string why;
    ASSERT_TRUE(readTeamFile(path.string(), c, why)) << why;
    EXPECT_EQ(c.host, "10.0.0.5");
    EXPECT_EQ(c.dbname, "team");
    // Certificate lines are gathered with their CRLFs turned into plain LF.
    EXPECT_EQ(c.caPem, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
}

TEST(TeamFile, WhatIsNotSuchAFileIsRefusedWithoutThePassword) {
    testing::TempDir dir;
    struct Case {
        const char* what;
        std::string text;
        const char* said;
    } cases[] = {
        {"a line without '='", "host=h\ndbname=d\nuser=u\npassword=Secret-1\nnonsense Secret-1\n", "not key=value"},
        {"no host", "dbname=d\nuser=u\npassword=Secret-1\n", "does not name the server"},
        {"a certificate cut short", "host=h\ndbname=d\nuser=u\npassword=Secret-1\n-----BEGIN CERTIFICATE-----\nAA\n",
         "without its END line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = dir / "x.collector-team";
        writeText(path, c.text);
        TeamConnection t;
        std::string why;
        EXPECT_FALSE(readTeamFile(path.string(), t, why));
        // The reason must name the problem yet never repeat the password, even when the password
        // appears on the bad line.
        EXPECT_NE(why.find(c.said), std::string::npos) << why;
        EXPECT_EQ(why.find("Secret-1"), std::string::npos) << why;
    }
    TeamConnection t;
    std::string why;
    EXPECT_FALSE(readTeamFile((dir / "none.collector-team").string(), t, why));
    EXPECT_NE(why.find("cannot read"), std::string::npos) << why;
}

TEST(TeamFile, TheCaIsKeptOnceInTheUsersFolder) {
    testing::TempDir dir;
    // Both variables point at the same folder so the test holds on either platform. Both are
    // cleared at the end because they are process-wide.
    testing::setEnvironment("XDG_CACHE_HOME", (dir / "cache").string());
    testing::setEnvironment("LOCALAPPDATA", (dir / "cache").string());
    std::string first, second, why;
    ASSERT_TRUE(keepCaCertificate(kPem, first, why)) << why;
    ASSERT_TRUE(keepCaCertificate(kPem, second, why)) << why;
    // The same text kept twice gives the same path. A single extra newline gives a different one.
    EXPECT_EQ(first, second);
    EXPECT_EQ(fileBytes(first), kPem);
    std::string other;
    ASSERT_TRUE(keepCaCertificate(std::string(kPem) + "\n", other, why)) << why;
    EXPECT_NE(other, first);
    // A file there with other text (changed by hand) is written again.
    writeText(first, "tampered");
    ASSERT_TRUE(keepCaCertificate(kPem, second, why)) << why;
    EXPECT_EQ(fileBytes(second), kPem);
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(stat(first.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
#endif
    // A connection file's location: its server, login and CA; its schema.
    const auto path = dir / "b.collector-team";
    writeText(path, std::string("host=h\nport=5\ndbname=d\nschema=s1\nuser=u\npassword=p\nsslmode=verify-full\n") + kPem);
    std::string location, schema;
    // The location and the schema come back separately, and the schema is left out of the
    // location.
    ASSERT_TRUE(teamFileLocation(path.string(), location, schema, why)) << why;
    EXPECT_EQ(schema, "s1");
    std::string quotedFirst;  // a Windows path's backslashes escaped, as libpq reads them
    for (const char c : first) {
        if (c == '\\') quotedFirst += '\\';
        quotedFirst += c;
    }
    EXPECT_EQ(location, "host='h' port='5' dbname='d' user='u' password='p' sslmode='verify-full' "
                        "sslrootcert='" + quotedFirst + "'");
    testing::unsetEnvironment("XDG_CACHE_HOME");
    testing::unsetEnvironment("LOCALAPPDATA");
}

}  // namespace
}  // namespace collector
