// Connections to the team's server and TLS (pg_tls.h): which sslmode a
// location gets, which it is refused, and what the probe says of a real
// server with TLS whose certificates the test makes (openssl): verified, a
// certificate for another name, an unknown CA, a server without TLS.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pg_test_support.h"
#include "store/open_store.h"
#include "store/postgres/pg_connection.h"
#include "store/postgres/pg_probe.h"
#include "store/postgres/pg_tls.h"
#include "temp_dir.h"
#include "test_environment.h"

using namespace collector::pg;
using collector::testing::PgTestCluster;
using collector::testing::sharedCluster;

namespace {

// An sslrootcert pair of libpq's key=value form: the path in quotes, its
// backslashes (a Windows path's) escaped.
std::string rootCert(const std::string& path) {
    std::string out = "sslrootcert='";
    for (const char c : path) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    return out + "'";
}

// The test program's server with TLS, started on first use.
PgTestCluster& tlsCluster() {
    static PgTestCluster cluster(PgTestCluster::Options{.tls = true});
    static const bool made = [] {
        std::string out;
        if (cluster.ok())
            cluster.psql("CREATE ROLE tls_user LOGIN PASSWORD 'tls-Pass-1'", out);
        return true;
    }();
    (void)made;
    return cluster;
}

// The environment variables libpq and the choice read, unset for a case and
// put back after it.
class CleanEnvironment {
public:
    CleanEnvironment() {
        for (const char* name : kNames) collector::testing::unsetEnvironment(name);
    }
    ~CleanEnvironment() {
        for (const char* name : kNames) collector::testing::unsetEnvironment(name);
    }

private:
    static constexpr const char* kNames[] = {"PGHOST", "PGHOSTADDR", "PGSSLMODE", "PGSSLROOTCERT",
                                             kAllowPlainVariable};
};

TEST(PgTls, AnotherMachineGetsTlsAndPlainModesAreRefused) {
    CleanEnvironment clean;
    struct Case {
        const char* location;
        bool local;
        const char* added;  // the sslmode given as the default
        bool refused;
    } cases[] = {
        {"host=/run/postgresql dbname=x", true, "", false},
        {"dbname=x user=y", true, "", false},  // libpq's default host: this machine
        {"host=localhost dbname=x", true, "", false},
        {"host=127.0.0.2 dbname=x", true, "", false},
        {"host=::1 dbname=x", true, "", false},
        {"postgresql://u@[::1]:5432/x", true, "", false},
        {"host=127.0.0.1 sslmode=disable dbname=x", true, "", false},
        {"host=db.example.com dbname=x", false, "require", false},
        {"postgresql://u@db.example.com/x", false, "require", false},
        {"postgresql://u@db.example.com/x?sslrootcert=/x/ca.crt", false, "verify-full", false},
        {"host=10.0.0.5 sslrootcert=/x/ca.crt dbname=x", false, "verify-full", false},
        {"host=db.example.com sslmode=require dbname=x", false, "", false},
        {"host=db.example.com sslmode=verify-ca dbname=x", false, "", false},
        {"host=db.example.com sslmode=disable dbname=x", false, "", true},
        {"host=db.example.com sslmode=allow dbname=x", false, "", true},
        {"postgresql://u@db.example.com/x?sslmode=prefer", false, "", true},
        // One host of several on another machine is enough to need TLS.
        {"host=localhost,db.example.com dbname=x", false, "require", false},
        // Where hostaddr is given, it is where libpq connects.
        {"host=db.example.com hostaddr=127.0.0.1 dbname=x", true, "", false},
        {"host=localhost hostaddr=192.0.2.7 sslmode=prefer dbname=x", false, "", true},
        {"host=127.0.0.1.example.com dbname=x", false, "require", false},
        {"host=127.0.0.256 dbname=x", false, "require", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        const ConnectionSecurity s = connectionSecurity(c.location);
        EXPECT_EQ(s.local, c.local);
        EXPECT_EQ(s.addedMode, c.added);
        EXPECT_EQ(s.refused, c.refused) << s.why;
        if (c.refused) {
            EXPECT_NE(s.why.find("unencrypted"), std::string::npos) << s.why;
            EXPECT_NE(s.why.find(kAllowPlainVariable), std::string::npos) << s.why;
        }
    }
    // Asked for explicitly: allowed.
    collector::testing::setEnvironment(kAllowPlainVariable, "1");
    EXPECT_FALSE(connectionSecurity("host=db.example.com sslmode=prefer dbname=x").refused);
    collector::testing::unsetEnvironment(kAllowPlainVariable);
    // libpq's environment counts where the location is silent.
    collector::testing::setEnvironment("PGHOST", "db.example.com");
    EXPECT_EQ(connectionSecurity("dbname=x").addedMode, "require");
    collector::testing::setEnvironment("PGSSLMODE", "prefer");
    EXPECT_TRUE(connectionSecurity("dbname=x").refused);
    collector::testing::setEnvironment("PGSSLMODE", "verify-full");
    EXPECT_FALSE(connectionSecurity("dbname=x").refused);
    EXPECT_EQ(connectionSecurity("dbname=x").addedMode, "");
}

// 不加密 chosen in the window allows plain connections to that host only.
TEST(PgTls, APlainConnectionChosenForOneHostIsAllowedToThatHostOnly) {
    CleanEnvironment clean;
    EXPECT_TRUE(connectionSecurity("host=plain.window.example sslmode=disable dbname=x").refused);
    allowPlainConnection("Plain.Window.Example");
    EXPECT_FALSE(connectionSecurity("host=plain.window.example sslmode=disable dbname=x").refused);
    EXPECT_FALSE(connectionSecurity("postgresql://u@plain.window.example/x?sslmode=prefer").refused);
    EXPECT_TRUE(connectionSecurity("host=other.window.example sslmode=disable dbname=x").refused);
    // Without sslmode it still gets TLS.
    EXPECT_EQ(connectionSecurity("host=plain.window.example dbname=x").addedMode, "require");
}

TEST(PgTls, RefusedPlainConnectionsAreNeverTried) {
    CleanEnvironment clean;
    // Nothing is sent: the refusal comes before any connection, at once.
    const ServerProbe p = probeServer("host=192.0.2.7 port=5432 dbname=x user=u password=Pw-42 "
                                      "sslmode=prefer connect_timeout=30");
    EXPECT_EQ(p.result, ProbeResult::PlainRefused);
    EXPECT_EQ(p.detail.find("Pw-42"), std::string::npos) << p.detail;
    EXPECT_NE(p.detail.find("192.0.2.7"), std::string::npos) << p.detail;

    PgConnection c("host=192.0.2.7 dbname=x user=u password=Pw-42 sslmode=disable");
    try {
        c.connect();
        ADD_FAILURE() << "connected in clear to another machine";
    } catch (const PgError& e) {
        EXPECT_EQ(e.kind(), PgErrorKind::Final);
        EXPECT_NE(std::string(e.what()).find("unencrypted"), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find("Pw-42"), std::string::npos) << e.what();
    }
    std::string why;
    EXPECT_EQ(collector::openStore("postgresql://u:Pw-42@192.0.2.7/x?sslmode=allow", {}, why), nullptr);
    EXPECT_NE(why.find("unencrypted"), std::string::npos) << why;
    EXPECT_EQ(why.find("Pw-42"), std::string::npos) << why;
}

TEST(PgTls, TheProbeSaysHowTheConnectionIsProtectedOrWhyItFailed) {
    CleanEnvironment clean;
    PgTestCluster& server = tlsCluster();
    ASSERT_TRUE(server.ok()) << server.error();
    collector::testing::TempDir dir;
    std::string error;
    const std::string stranger = server.makeOtherCa("stranger", error);
    ASSERT_FALSE(stranger.empty()) << error;
    const std::string ca = rootCert(server.caFile());
    const std::string port = std::to_string(server.tcpPort());
    const std::string login = " user=tls_user password=tls-Pass-1 dbname=postgres port=" + port + " ";
    struct Case {
        const char* what;
        std::string location;
        ProbeResult result;
        TlsFailure failure;
        bool encrypted, nameChecked;
    } cases[] = {
        {"verified against the right CA",
         "host=localhost sslmode=verify-full " + ca + login, ProbeResult::Reached, TlsFailure::None,
         true, true},
        {"a certificate for another name",
         "host=team.example hostaddr=127.0.0.1 sslmode=verify-full " + ca + login,
         ProbeResult::Certificate, TlsFailure::WrongHost, false, false},
        {"an unknown CA",
         "host=localhost sslmode=verify-full " + rootCert(stranger) + login,
         ProbeResult::Certificate, TlsFailure::UnknownCa, false, false},
        {"the CA file is missing",
         "host=localhost sslmode=verify-full " + rootCert(dir.str() + "/none.crt") + login,
         ProbeResult::Certificate, TlsFailure::NoCaFile, false, false},
        {"encrypted, not verified", "host=127.0.0.1 sslmode=require" + login, ProbeResult::Reached,
         TlsFailure::None, true, false},
        // This machine without sslmode: libpq's default, as before (TLS when
        // the server offers it).
        {"loopback without sslmode", "host=127.0.0.1" + login, ProbeResult::Reached,
         TlsFailure::None, true, false},
        {"a server without TLS",
         "host=127.0.0.1 sslmode=require user=postgres dbname=postgres port=" +
             std::to_string(sharedCluster().tcpPort()),
         ProbeResult::Certificate, TlsFailure::ServerWithoutTls, false, false},
        {"loopback without sslmode, a server without TLS",
         "host=127.0.0.1 user=tls_user password=x dbname=postgres port=" +
             std::to_string(sharedCluster().tcpPort()),
         ProbeResult::WrongPassword, TlsFailure::None, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ServerProbe p = probeServer(c.location);
        EXPECT_EQ(p.result, c.result) << p.detail;
        EXPECT_EQ(p.tlsFailure, c.failure) << p.detail;
        EXPECT_EQ(p.tls.encrypted, c.encrypted);
        EXPECT_EQ(p.tls.nameChecked, c.nameChecked);
        EXPECT_EQ(p.detail.find("tls-Pass-1"), std::string::npos) << p.detail;
        const std::string said = describeProbe(p);
        if (c.encrypted) {
            EXPECT_EQ(p.tls.protocol.rfind("TLSv1.", 0), 0u) << p.tls.protocol;
            EXPECT_NE(said.find("encrypted (TLS 1."), std::string::npos) << said;
            EXPECT_EQ(said.find("server certificate verified") != std::string::npos, c.nameChecked)
                << said;
        }
        if (c.failure != TlsFailure::None) {
            EXPECT_NE(said.find(tlsFailureText(c.failure)), std::string::npos) << said;
        }
    }
    // A store's own connection says the same.
    PgConnection verified("host=localhost sslmode=verify-full " + ca + login);
    verified.connect();
    EXPECT_TRUE(verified.protection().nameChecked);
    EXPECT_EQ(describeProtection(verified.protection()).find("server certificate verified") !=
                  std::string::npos,
              true);
}

TEST(PgTls, ACertificateThatDoesNotCheckOutIsNotWaitedFor) {
    CleanEnvironment clean;
    PgTestCluster& server = tlsCluster();
    ASSERT_TRUE(server.ok()) << server.error();
    PgConnection c("host=team.example hostaddr=127.0.0.1 sslmode=verify-full " +
                       rootCert(server.caFile()) + " user=tls_user password=tls-Pass-1 dbname=postgres port=" +
                       std::to_string(server.tcpPort()),
                   PgReconnectPolicy{1});
    try {
        c.connect();
        ADD_FAILURE() << "connected with a certificate for another name";
    } catch (const PgError& e) {
        // Final: trying again gives the same answer.
        EXPECT_EQ(e.kind(), PgErrorKind::Final) << e.what();
        EXPECT_EQ(classifyTlsFailure(e.what()), TlsFailure::WrongHost) << e.what();
    }
}

}  // namespace
