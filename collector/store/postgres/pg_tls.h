#pragma once
// How a connection to the team's server is protected. A server on another
// machine is never spoken to in clear unless the user asks for it:
//   - a location without sslmode gets "require" when a host is not this
//     machine (not loopback, not a Unix socket), and "verify-full" when the
//     server's CA certificate is known (sslrootcert given);
//   - sslmode disable, allow or prefer to such a host is refused, unless
//     COLLECTOR_STORE_ALLOW_PLAIN=1;
//   - this machine's server keeps libpq's own default, as before.
// PGHOST, PGHOSTADDR, PGSSLMODE and PGSSLROOTCERT count as part of the
// location when it leaves those out, as libpq reads them.

#include <string>
#include <string_view>
#include <vector>

#include "common/non_copyable.h"

typedef struct pg_conn PGconn;

namespace collector::pg {

inline constexpr const char* kAllowPlainVariable = "COLLECTOR_STORE_ALLOW_PLAIN";

struct ConnectionSecurity {
    bool refused = false;
    std::string why;        // one line, when refused (no password)
    bool local = false;     // every host is this machine
    std::string givenMode;  // the sslmode the location (or PGSSLMODE) sets; empty: none
    std::string addedMode;  // the sslmode given as the default; empty: libpq's own
    bool caKnown = false;   // sslrootcert given
};

// What connecting to `location` would use. Unreadable locations are not
// refused here (libpq says what is wrong with them).
ConnectionSecurity connectionSecurity(const std::string& location);

// libpq's keywords and values for connecting to `location`: the program's
// defaults (time-out, UTF-8, application name), the sslmode `security` adds,
// and the location itself as an expanded dbname, so that what it sets wins.
// Points into itself: neither copied nor moved.
class ConnectParams : NonCopyable {
public:
    ConnectParams(const std::string& location, const ConnectionSecurity& security, int timeoutSeconds);
    const char* const* keys() const { return keys_.data(); }
    const char* const* values() const { return values_.data(); }

private:
    std::string timeout_, location_, mode_;
    std::vector<const char*> keys_, values_;
};

// The user chose an unencrypted connection to `host` in the window (不加密):
// from now on this process connects to that host in clear when a location
// asks for it, as COLLECTOR_STORE_ALLOW_PLAIN=1 allows it for every host.
void allowPlainConnection(const std::string& host);

// A host (or hostaddr) value naming this machine: a Unix socket folder,
// "localhost", 127.0.0.0/8 or ::1; an empty one is libpq's default, which is
// this machine too.
bool isLocalHost(std::string_view host);

// How a TLS failure reads in libpq's words.
enum class TlsFailure {
    None,              // not a TLS failure
    WrongHost,         // the certificate is for another host name
    UnknownCa,         // signed by a CA the client does not trust (or self-signed)
    ServerWithoutTls,  // the server does not speak TLS, but it was required
    NoCaFile,          // verification asked for, but the CA file is missing
    Other,             // another TLS error
};
TlsFailure classifyTlsFailure(std::string_view message);
// English words for a failure, for the CLI and logs.
const char* tlsFailureText(TlsFailure failure);

// The protection of an open connection.
struct TlsState {
    bool encrypted = false;
    bool verified = false;      // the server's certificate was checked against a CA
    bool nameChecked = false;   // ... and its host name (verify-full)
    std::string protocol;       // "TLSv1.3"
    std::string cipher;
    std::string mode;           // the sslmode the connection used
};
TlsState tlsState(PGconn* conn);

// One line for people: "TLS 1.3, server certificate verified" or
// "not encrypted".
std::string describeProtection(const TlsState& state);

}  // namespace collector::pg
