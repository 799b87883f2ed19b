// Where 记住密码 keeps a team server's password: each keeper this system has
// (the libpq password file everywhere, the Windows Credential Manager on
// Windows) keeps one password per server, port, database and user, hands it
// to no other server, replaces and forgets it, and a keeper made afresh finds
// what an earlier one kept. The password file is its owner's alone; the
// location a keeper gives names the same server.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <vector>

#include "store/password_keeper.h"
#include "store/store_choice.h"
#include "temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#include <wincred.h>
#endif

namespace collector {
namespace {

TeamServer server(std::string host, int port, std::string db, std::string user) {
    TeamServer s;
    s.host = std::move(host);
    s.port = port;
    s.database = std::move(db);
    s.user = std::move(user);
    return s;
}

std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

#ifdef _WIN32
long processId() { return static_cast<long>(GetCurrentProcessId()); }
#endif

struct KeeperKind {
    const char* name;
    // A keeper of the one place this kind keeps passwords in (a new object
    // each call).
    std::function<std::unique_ptr<PasswordKeeper>()> make;
};

std::vector<KeeperKind> keeperKinds(const testing::TempDir& dir) {
    const std::string passFile = (dir / "date" / "collector.pgpass").string();
    std::vector<KeeperKind> kinds{
        {"password file", [passFile] { return passwordFileKeeper(passFile); }},
    };
#ifdef _WIN32
    // Named apart from the program's own credentials and from other runs.
    const std::string prefix = "collector-test-" + std::to_string(processId());
    kinds.push_back({"Credential Manager", [prefix] { return credentialManagerKeeper(prefix); }});
#endif
    return kinds;
}

TEST(PasswordKeeper, KeepsOnePasswordPerLoginAndGivesItToNoOther) {
    const TeamServer a = server("db.lan", 5432, "team", "alice");
    // The same login but for one of its four parts.
    const TeamServer others[] = {
        server("db2.lan", 5432, "team", "alice"),
        server("db.lan", 5433, "team", "alice"),
        server("db.lan", 5432, "sales", "alice"),
        server("db.lan", 5432, "team", "bob"),
    };
    const TeamServer awkward = server("fe80::1", 6000, "团队:a\\b", "张 三:\\");
    const std::string awkwardPassword = "p:w\\d 密码#1'\"";
    testing::TempDir dir;
    for (const KeeperKind& kind : keeperKinds(dir)) {
        SCOPED_TRACE(kind.name);
        auto keeper = kind.make();
        std::string why;
        EXPECT_EQ(keeper->kept(a), std::nullopt);
        EXPECT_TRUE(keeper->forget(a, why)) << "nothing kept: nothing to forget; " << why;

        ASSERT_TRUE(keeper->keep(a, "first-Pa55", why)) << why;
        EXPECT_EQ(keeper->kept(a), "first-Pa55");
        for (const TeamServer& o : others) EXPECT_EQ(keeper->kept(o), std::nullopt) << serverUri(o);
        // Kept where the system keeps it, not in the object.
        EXPECT_EQ(kind.make()->kept(a), "first-Pa55");

        ASSERT_TRUE(keeper->keep(a, "second-Pa55", why)) << why;
        EXPECT_EQ(keeper->kept(a), "second-Pa55") << "a new password replaces the kept one";
        EXPECT_TRUE(keeper->forget(others[0], why)) << why;
        EXPECT_EQ(keeper->kept(a), "second-Pa55") << "forgetting another login leaves this one";

        // The location logs in to the same server; the password comes from
        // the keeper (a password file libpq reads, or the password itself).
        const std::string location = keeper->location(a);
        EXPECT_NE(location.find("host='db.lan'"), std::string::npos) << location;
        EXPECT_NE(location.find("port='5432'"), std::string::npos) << location;
        EXPECT_NE(location.find("dbname='team'"), std::string::npos) << location;
        EXPECT_NE(location.find("user='alice'"), std::string::npos) << location;
        const bool byFile = location.find("passfile=") != std::string::npos;
        const bool byPassword = location.find("password='second-Pa55'") != std::string::npos;
        EXPECT_TRUE(byFile != byPassword) << location;

        ASSERT_TRUE(keeper->keep(awkward, awkwardPassword, why)) << why;
        EXPECT_EQ(keeper->kept(awkward), awkwardPassword);
        EXPECT_EQ(kind.make()->kept(awkward), awkwardPassword);

        EXPECT_TRUE(keeper->forget(awkward, why)) << why;
        EXPECT_EQ(keeper->kept(awkward), std::nullopt);
        EXPECT_EQ(kind.make()->kept(awkward), std::nullopt);
        EXPECT_TRUE(keeper->forget(a, why)) << why;
        EXPECT_EQ(keeper->kept(a), std::nullopt);
    }
}

TEST(PasswordKeeper, ThePasswordFileHoldsOneLineForItsOwnerOnly) {
    testing::TempDir dir;
    const std::filesystem::path passFile = dir / "date" / "collector.pgpass";
    auto keeper = passwordFileKeeper(passFile.string());
    const TeamServer a = server("db.lan", 5432, "team", "alice");
    const TeamServer b = server("db.lan", 5432, "team", "bob");
    std::string why;
    ASSERT_TRUE(keeper->keep(a, "Pa:55", why)) << why;
    ASSERT_TRUE(keeper->keep(b, "Other", why)) << why;
    // The server kept last: libpq reads the file as it is.
    EXPECT_EQ(fileText(passFile), "db.lan:5432:team:bob:Other\n");
    EXPECT_EQ(keeper->kept(a), std::nullopt);
    EXPECT_EQ(keeper->kept(b), "Other");
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(stat(passFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
    // Forgetting a login the file does not hold leaves it; its own removes it.
    EXPECT_TRUE(keeper->forget(a, why)) << why;
    EXPECT_TRUE(std::filesystem::exists(passFile));
    EXPECT_TRUE(keeper->forget(b, why)) << why;
    EXPECT_FALSE(std::filesystem::exists(passFile));
}

TEST(PasswordKeeper, CredentialsAreNamedAfterServerPortDatabaseAndUser) {
    EXPECT_EQ(credentialName(server("db.lan", 5432, "team", "alice")),
              "collector:postgresql://alice@db.lan:5432/team");
    EXPECT_EQ(credentialName(server("::1", 5433, "a b", "张三"), "collector-test"),
              "collector-test:postgresql://张三@[::1]:5433/a%20b");
    // Each of the four parts makes another name.
    const TeamServer base = server("h", 1, "d", "u");
    const TeamServer changed[] = {server("h2", 1, "d", "u"), server("h", 2, "d", "u"),
                                  server("h", 1, "d2", "u"), server("h", 1, "d", "u2")};
    for (const TeamServer& c : changed) EXPECT_NE(credentialName(c), credentialName(base));
    // The schema is not part of the login.
    TeamServer otherSchema = base;
    otherSchema.schema = "other";
    EXPECT_EQ(credentialName(otherSchema), credentialName(base));
}

#ifdef _WIN32
TEST(PasswordKeeper, TheCredentialIsAGenericOneOfTheSignedInUser) {
    const TeamServer a = server("db.lan", 5432, "team", "alice");
    const std::string prefix = "collector-test-" + std::to_string(processId());
    auto keeper = credentialManagerKeeper(prefix);
    std::string why;
    ASSERT_TRUE(keeper->keep(a, "Cred-Pa55", why)) << why;
    const std::wstring name = L"collector-test-" + std::to_wstring(processId()) +
                              L":postgresql://alice@db.lan:5432/team";
    PCREDENTIALW cred = nullptr;
    ASSERT_TRUE(CredReadW(name.c_str(), CRED_TYPE_GENERIC, 0, &cred)) << GetLastError();
    EXPECT_EQ(std::wstring(cred->UserName ? cred->UserName : L""), L"alice");
    EXPECT_EQ(cred->Persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(cred->CredentialBlob), cred->CredentialBlobSize),
              "Cred-Pa55");
    CredFree(cred);
    EXPECT_TRUE(keeper->forget(a, why)) << why;
    EXPECT_FALSE(CredReadW(name.c_str(), CRED_TYPE_GENERIC, 0, &cred));
}
#endif

}  // namespace
}  // namespace collector
