/*
 * Tests whether a team-store location leads to a usable PostgreSQL server and sorts the outcome
 * into a ProbeResult. probeServer normalises and parses the location, stops if connectionSecurity
 * refuses it, then connects asynchronously with PQconnectStartParams and PQconnectPoll, waiting on
 * the socket against one deadline. On failure a SQLSTATE found in libpq's verbose message is
 * mapped first; the message's wording and the TLS failure are consulted only when the server gave
 * no code. Each message taken from libpq into a detail passes through withoutSecrets with the
 * location's password texts, and describeProbe turns the probe into one line.
 */
#include "store/postgres/pg_probe.h"

#include <libpq-fe.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif

#include "store/postgres/pg_location.h"

namespace collector::pg {
namespace {

// SQLSTATE characters: digits and capital letters only.
bool isStateChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
}

// libpq's message as one line: the lines joined, the server's LOCATION line
// and the SQLSTATE left out (the result says what it meant), no password.
std::string oneLine(std::string_view message, const std::vector<std::string>& secrets) {
    // Each line is trimmed, blank lines and "LOCATION:" lines are dropped, and the rest are joined
    // with single spaces.
    std::string out;
    std::size_t start = 0;
    // `<=` also handles the piece after the last newline; a message ending in a newline gives an
    // empty piece, which is skipped, and start then passes the size and ends the loop.
    while (start <= message.size()) {
        std::size_t end = message.find('\n', start);
        if (end == std::string_view::npos) end = message.size();
        std::string_view line = message.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
        if (line.empty() || line.substr(0, 9) == "LOCATION:") continue;
        if (!out.empty()) out += ' ';
        out += line;
    }
    const std::string state = sqlstateInMessage(out);
    if (!state.empty()) {
        const std::size_t at = out.find(":  " + state + ": ");
        // Erases the code and the ": " after it (state.size() + 2 characters) at its first place,
        // so "FATAL:  28P01: password ..." becomes "FATAL:  password ...".
        if (at != std::string::npos) out.erase(at + 3, state.size() + 2);
    }
    return withoutSecrets(out, secrets);
}

// Waits until `conn`'s socket is ready for what PQconnectPoll asked; false
// when the deadline passed first.
bool waitForSocket(PGconn* conn, PostgresPollingStatusType wanted,
                   std::chrono::steady_clock::time_point deadline) {
    const int socket = PQsocket(conn);
    // With no socket, true lets the caller run PQconnectPoll, which reports the failure.
    if (socket < 0) return true;  // PQconnectPoll says what went wrong
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // When the deadline has already passed, returns false without polling.
    if (left.count() <= 0) return false;
#ifdef _WIN32
    WSAPOLLFD p{};
    p.fd = static_cast<SOCKET>(socket);
    p.events = wanted == PGRES_POLLING_READING ? POLLRDNORM : POLLWRNORM;
    // Any result but 0 (the timeout), an error included, counts as ready, so PQconnectPoll finds
    // out what the socket's state is.
    return WSAPoll(&p, 1, static_cast<INT>(left.count())) != 0;
#else
    pollfd p{};
    p.fd = socket;
    p.events = wanted == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    int n;
    do {
        n = ::poll(&p, 1, static_cast<int>(left.count()));
    } while (n < 0 && errno == EINTR);
    // As on Windows, only 0 means the time ran out.
    return n != 0;
#endif
}

}  // namespace

ProbeResult classifyConnectFailure(std::string_view sqlstate, bool passwordMissing) {
    // A code the server sent decides; any nonempty code not listed here is ServerError.
    if (sqlstate == "28P01") return ProbeResult::WrongPassword;
    if (sqlstate == "28000") return ProbeResult::LoginRefused;
    if (sqlstate == "3D000") return ProbeResult::NoDatabase;
    if (!sqlstate.empty()) return ProbeResult::ServerError;
    // No word from the server: the password libpq did not have, else the
    // connection itself.
    if (passwordMissing) return ProbeResult::NoPassword;
    return ProbeResult::Unreachable;
}

// Lowercases the message once so the phrase checks ignore case. A SQLSTATE in the message wins:
// 57P01 to 57P03 and any code starting "08" mean ServerGone, others go to classifyConnectFailure.
// Otherwise phrases are checked in order and the first match wins: a message holding both "timeout
// expired" and "certificate" is Unreachable. Nothing matched gives ServerError.
ProbeResult classifyConnectionError(std::string_view message) {
    std::string text(message);
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto has = [&text](const char* words) { return text.find(words) != std::string::npos; };
    // The code is searched in the original message, since codes are in capitals.
    if (const std::string code = sqlstateInMessage(message); !code.empty()) {
        if (code == "57P01" || code == "57P02" || code == "57P03" || code.rfind("08", 0) == 0)
            return ProbeResult::ServerGone;
        // passwordMissing is false; with a nonempty code, classifyConnectFailure never reaches it
        // anyway.
        return classifyConnectFailure(code, false);
    }
    if (has("password authentication failed")) return ProbeResult::WrongPassword;
    if (has("no password supplied") || has("password is required")) return ProbeResult::NoPassword;
    if (has("no pg_hba.conf entry")) return ProbeResult::LoginRefused;
    if (has("database \"") && has("does not exist")) return ProbeResult::NoDatabase;
    if (has("older than postgresql")) return ProbeResult::TooOld;
    if (has("server closed the connection") || has("terminating connection") ||
        has("connection to server was lost") || has("no connection to the server") ||
        has("could not receive data") || has("could not send data"))
        return ProbeResult::ServerGone;
    if (has("could not connect") || has("connection refused") || has("timeout expired") ||
        has("could not translate host name") || has("no route") || has("no answer within") ||
        has("is the server running") || has("could not be reached"))
        return ProbeResult::Unreachable;
    // (Not "ssl" alone: a location's sslmode= is quoted in many messages.)
    if (has("certificate") || has("ssl error") || has("ssl syscall") ||
        has("does not support ssl") || has("ssl connection") || has("tls"))
        return ProbeResult::Certificate;
    return ProbeResult::ServerError;
}

ProbeResult classifyServerVersion(int serverVersion) {
    // A version below kOldestServerVersion is TooOld.
    return serverVersion >= kOldestServerVersion ? ProbeResult::Reached : ProbeResult::TooOld;
}

// Tries every ":  " in turn and takes the first one followed by five state characters and ": ":
// "FATAL:  3D000: database ..." gives "3D000", while "ERROR:  syntax" fails the check and the
// search moves on.
std::string sqlstateInMessage(std::string_view message) {
    // The verbose form puts the code after the severity: "FATAL:  28P01: ...",
    // whatever language the severity is in.
    for (std::size_t at = message.find(":  "); at != std::string_view::npos;
         at = message.find(":  ", at + 1)) {
        const std::string_view code = message.substr(at + 3, 7);
        // substr stops at the end of the message, so a short tail fails the size check rather than
        // being read past.
        if (code.size() == 7 && code[5] == ':' && code[6] == ' ') {
            bool all = true;
            for (std::size_t i = 0; i < 5; ++i) all = all && isStateChar(code[i]);
            if (all) return std::string(code.substr(0, 5));
        }
    }
    return {};
}

ServerProbe probeServer(const std::string& given, int timeoutSeconds) {
    ServerProbe probe;
    const std::string location = normalisedLocation(given);
    // Taken from the normalised location, the same text libpq is given, so the secrets match what
    // its messages quote.
    const std::vector<std::string> secrets = locationSecrets(location);
    {
        // Parsing here only validates the location; the parts are dropped.
        LocationParts parts;
        std::string why;
        if (!parseLocation(location, parts, why)) {
            probe.result = ProbeResult::BadLocation;
            probe.detail = why;
            return probe;
        }
    }
    const ConnectionSecurity security = connectionSecurity(location);
    if (security.refused) {
        probe.result = ProbeResult::PlainRefused;
        probe.detail = withoutSecrets(security.why, secrets);
        return probe;
    }
    const ConnectParams params(location, security, timeoutSeconds);
    PGconn* conn = PQconnectStartParams(params.keys(), params.values(), 1);
    // A null connection leaves probe.result at its default, with only the detail set.
    if (!conn) {
        probe.detail = "out of memory";
        return probe;
    }
    // The server's refusal then carries its SQLSTATE.
    PQsetErrorVerbosity(conn, PQERRORS_VERBOSE);
    // One deadline for all polling rounds, so the whole connect waits at most timeoutSeconds, not
    // that much per round.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    bool timedOut = false;
    // A connection already bad skips polling and goes straight to its error message.
    if (PQstatus(conn) != CONNECTION_BAD) {
        // libpq's asynchronous connect starts by waiting for the socket to take writes.
        PostgresPollingStatusType status = PGRES_POLLING_WRITING;
        while (status != PGRES_POLLING_OK && status != PGRES_POLLING_FAILED) {
            if (!waitForSocket(conn, status, deadline)) {
                timedOut = true;
                break;
            }
            status = PQconnectPoll(conn);
        }
    }
    if (!timedOut && PQstatus(conn) == CONNECTION_OK) {
        probe.serverVersion = PQserverVersion(conn);
        const char* text = PQparameterStatus(conn, "server_version");
        // The server's own version text is preferred; the number stands in when the parameter is
        // absent.
        probe.versionText = text ? text : std::to_string(probe.serverVersion);
        probe.result = classifyServerVersion(probe.serverVersion);
        probe.tls = tlsState(conn);
    } else if (timedOut) {
        probe.result = ProbeResult::Unreachable;
        // The detail holds "no answer within", which classifyConnectionError also reads as
        // Unreachable.
        probe.detail = "no answer within " + std::to_string(timeoutSeconds) + " s";
    } else {
        const std::string message = PQerrorMessage(conn);
        probe.sqlstate = sqlstateInMessage(message);
        probe.result = classifyConnectFailure(probe.sqlstate, PQconnectionNeedsPassword(conn) != 0);
        // Without a word from the server: a TLS failure is told apart from a
        // host that cannot be reached.
        probe.tlsFailure = classifyTlsFailure(message);
        // Only Unreachable, which has no server code behind it, is turned into Certificate, when
        // the wording or classifyTlsFailure points at TLS.
        if (probe.result == ProbeResult::Unreachable &&
            (classifyConnectionError(message) == ProbeResult::Certificate ||
             probe.tlsFailure != TlsFailure::None))
            probe.result = ProbeResult::Certificate;
        probe.detail = oneLine(message, secrets);
    }
    // Finished on every path after a connection was made, success included: the probe only checks.
    PQfinish(conn);
    return probe;
}

// Reached names the version and describeProtection's text; Certificate prefers the specific TLS
// failure text over the generic one, with the detail in parentheses when there is one; any other
// result shows its detail alone.
std::string describeProbe(const ServerProbe& p) {
    switch (p.result) {
    case ProbeResult::Reached:
        return "reached PostgreSQL " + p.versionText + ", " + describeProtection(p.tls);
    case ProbeResult::Certificate:
        return std::string(p.tlsFailure != TlsFailure::None ? tlsFailureText(p.tlsFailure)
                                                            : "the encrypted connection failed") +
               (p.detail.empty() ? "" : " (" + p.detail + ")");
    default: return p.detail;
    }
}

bool parseLocation(const std::string& given, LocationParts& parts, std::string& why) {
    const std::string location = normalisedLocation(given);
    char* error = nullptr;
    // libpq's own parser, so the location is read with the same rules as the connection.
    PQconninfoOption* options = PQconninfoParse(location.c_str(), &error);
    if (!options) {
        // libpq's error goes through oneLine with the passwords removed, and is then freed with
        // PQfreemem.
        why = error ? oneLine(error, locationSecrets(location)) : "cannot read the location";
        if (error) PQfreemem(error);
        return false;
    }
    // Reset only once parsing succeeded, so a failure leaves the caller's parts untouched.
    parts = {};
    for (const PQconninfoOption* o = options; o->keyword; ++o) {
        // Options without a value leave their field empty.
        if (!o->val) continue;
        const std::string value = o->val;
        if (std::strcmp(o->keyword, "host") == 0) parts.host = value;
        else if (std::strcmp(o->keyword, "port") == 0) parts.port = value;
        else if (std::strcmp(o->keyword, "dbname") == 0) parts.dbname = value;
        else if (std::strcmp(o->keyword, "user") == 0) parts.user = value;
        else if (std::strcmp(o->keyword, "sslmode") == 0) parts.sslmode = value;
        else if (std::strcmp(o->keyword, "sslrootcert") == 0) parts.sslrootcert = value;
        else if (std::strcmp(o->keyword, "password") == 0) {
            parts.password = value;
            // hasPassword tells an empty password that was given apart from none at all.
            parts.hasPassword = true;
        }
    }
    PQconninfoFree(options);
    return true;
}

}  // namespace collector::pg
