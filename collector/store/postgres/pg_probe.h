#pragma once
// A first look at a team's server, before it is chosen: one connection
// attempt that says what happened in terms a user can act on (reached, wrong
// password, no such database, unreachable, a server too old), and the parts
// of a location (a postgresql:// URI or a libpq key=value string).
//
// A failure the server answered is told apart by its SQLSTATE (28P01/28000 a
// refused login, 3D000 no such database); one without a SQLSTATE is the
// connection's own (no route, nothing listening, no answer in time). Nothing
// said here holds a password.

#include <string>
#include <string_view>

#include "store/postgres/pg_tls.h"

namespace collector::pg {

// The oldest server the team store works with: PostgreSQL 12.
inline constexpr int kOldestServerVersion = 120000;

enum class ProbeResult {
    Reached,        // logged in; the server is new enough
    TooOld,         // logged in, but the server is older than PostgreSQL 12: refused
    WrongPassword,  // 28P01: the password (or the user) is wrong
    LoginRefused,   // 28000: the server does not let this user in from here
    NoPassword,     // the server wants a password and none was given
    NoDatabase,     // 3D000: no database of that name
    Unreachable,    // no connection (host, port, network) or no answer in time
    ServerError,    // the server refused for another reason (detail says which)
    BadLocation,    // the location cannot be read
    Certificate,    // TLS failed: the server's certificate (or the server's TLS) is not as required
    ServerGone,     // the server ended the session or went away while it was used
    PlainRefused,   // not tried: it would cross the network unencrypted (pg_tls.h)
};

struct ServerProbe {
    ProbeResult result = ProbeResult::Unreachable;
    int serverVersion = 0;      // PQserverVersion (150005 for 15.5), when logged in
    std::string versionText;    // the server's server_version ("15.5 (Debian 15.5-0+deb12u1)")
    std::string sqlstate;       // of the server's refusal, when it sent one
    std::string detail;         // libpq's or the server's words, one line, no password
    TlsState tls;               // how the connection was protected, when logged in
    TlsFailure tlsFailure = TlsFailure::None;  // what of TLS failed (result Certificate)
};

// One line in English for a probe's answer: "reached PostgreSQL 15.5,
// encrypted (TLS 1.3), server certificate verified", or what failed.
std::string describeProbe(const ServerProbe& probe);

// The kind of a failed login from the server's SQLSTATE (empty: none was
// sent) and whether libpq found a password wanted but missing.
ProbeResult classifyConnectFailure(std::string_view sqlstate, bool passwordMissing);

// The kind of a connection error from its text alone (libpq's or the
// server's English words, with or without a SQLSTATE): what the window says
// in plain words when all it has is the message of a failed operation.
ProbeResult classifyConnectionError(std::string_view message);

// The kind of a login that succeeded, by the server's version (PQserverVersion).
ProbeResult classifyServerVersion(int serverVersion);

// The SQLSTATE in a verbose libpq message ("FATAL:  28P01: password ..."),
// or empty.
std::string sqlstateInMessage(std::string_view message);

// Connects once to `location` (waiting at most `timeoutSeconds` in all),
// asks the server's version and disconnects.
ServerProbe probeServer(const std::string& location, int timeoutSeconds = 10);

// The parts of a location as libpq reads them. False with `why` (no password
// in it) when it cannot be read.
struct LocationParts {
    std::string host, port, dbname, user, password, sslmode, sslrootcert;
    bool hasPassword = false;
};
bool parseLocation(const std::string& location, LocationParts& parts, std::string& why);

}  // namespace collector::pg
