/*
 * Works out, before connecting, how a connection to the team's server will be protected, and
 * afterwards reads what the open connection actually uses. connectionSecurity parses the location
 * with libpq, fills gaps from the PG environment variables, and picks the first host that is not
 * this machine; only such a host gets an added sslmode or a refusal. ConnectParams then hands that
 * added sslmode to libpq ahead of the location. The set of hosts the user allowed in clear is
 * shared process-wide under a mutex. classifyTlsFailure and tlsFailureText turn libpq's error
 * words into a short reason.
 */
#include "store/postgres/pg_tls.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "store/postgres/pg_location.h"

namespace collector::pg {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Splits on every comma and keeps empty pieces, matching libpq's positional host lists: "a,,b"
// gives {"a","","b"}, and "" gives {""}.
std::vector<std::string> commaList(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = s.find(',', start);
        out.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

std::string environment(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Guards plainHosts, since allowPlainConnection and plainAllowed may run on different threads.
std::mutex plainHostsMutex;
std::set<std::string>& plainHosts() {
    static std::set<std::string> hosts;
    return hosts;
}

// The environment switch allows every host. Otherwise the host is looked up lower-cased, as it was
// stored, so "DB.Example" matches "db.example".
bool plainAllowed(const std::string& host) {
    if (environment(kAllowPlainVariable) == "1") return true;
    std::lock_guard lock(plainHostsMutex);
    return plainHosts().count(lower(host)) > 0;
}

}  // namespace

bool isLocalHost(std::string_view given) {
    std::string host = lower(given);
    while (!host.empty() && std::isspace(static_cast<unsigned char>(host.back()))) host.pop_back();
    if (host.empty()) return true;                       // libpq's default: this machine
    if (host[0] == '/' || host[0] == '@') return true;   // a Unix socket
#ifdef _WIN32
    if (host.size() > 2 && std::isalpha(static_cast<unsigned char>(host[0])) && host[1] == ':')
        return true;  // a socket folder given as a Windows path
#endif
    // A bracketed IPv6 literal such as "[::1]" is unwrapped before the name comparisons.
    if (host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host == "localhost" || host == "::1" || host == "0:0:0:0:0:0:0:1") return true;
    // 127.0.0.0/8, written as four numbers.
    if (host.rfind("127.", 0) == 0) {
        int parts = 0;
        std::size_t i = 0;
        while (i <= host.size()) {
            std::size_t j = i;
            while (j < host.size() && std::isdigit(static_cast<unsigned char>(host[j]))) ++j;
            if (j == i || j - i > 3 || std::stoi(host.substr(i, j - i)) > 255) return false;
            ++parts;
            if (j == host.size()) break;
            if (host[j] != '.') return false;
            i = j + 1;
        }
        return parts == 4;
    }
    return false;
}

ConnectionSecurity connectionSecurity(const std::string& location) {
    ConnectionSecurity s;
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(normalisedLocation(location).c_str(), &error);
    if (!options) {
        if (error) PQfreemem(error);
        return s;  // libpq says what is wrong when it connects
    }
    std::string host, hostaddr, rootcert;
    bool hostSet = false, hostaddrSet = false, modeSet = false, rootSet = false;
    for (const PQconninfoOption* o = options; o->keyword; ++o) {
        if (!o->val) continue;
        if (std::strcmp(o->keyword, "host") == 0) host = o->val, hostSet = true;
        else if (std::strcmp(o->keyword, "hostaddr") == 0) hostaddr = o->val, hostaddrSet = true;
        else if (std::strcmp(o->keyword, "sslmode") == 0) s.givenMode = o->val, modeSet = true;
        else if (std::strcmp(o->keyword, "sslrootcert") == 0) rootcert = o->val, rootSet = true;
    }
    PQconninfoFree(options);
    // Each value the location leaves out is taken from its libpq environment variable.
    if (!hostSet) host = environment("PGHOST");
    if (!hostaddrSet) hostaddr = environment("PGHOSTADDR");
    if (!modeSet) s.givenMode = environment("PGSSLMODE");
    if (!rootSet) rootcert = environment("PGSSLROOTCERT");
    // caKnown only notes that some root-certificate path was named; whether the file exists shows
    // up at connect time as NoCaFile.
    s.caKnown = !rootcert.empty();
    // Where libpq connects: each hostaddr where given, else each host.
    const std::vector<std::string> hosts = commaList(host);
    const std::vector<std::string> addrs = commaList(hostaddr);
    std::string remote;
    // Pairs entries by position, with hostaddr winning where it is non-empty. For host
    // "db1,localhost" and no hostaddr, the targets are "db1" and "localhost", and remote becomes
    // "db1", the first non-local one.
    for (std::size_t i = 0; i < std::max(hosts.size(), addrs.size()); ++i) {
        const std::string a = i < addrs.size() ? addrs[i] : "";
        const std::string h = i < hosts.size() ? hosts[i] : "";
        const std::string& target = a.empty() ? h : a;
        if (!isLocalHost(target) && remote.empty()) remote = target;
    }
    s.local = remote.empty();
    // When every target is local, no sslmode is added or checked.
    if (s.local) return s;
    const std::string mode = lower(s.givenMode);
    if (mode.empty()) {
        s.addedMode = s.caKnown ? "verify-full" : "require";
        return s;
    }
    // Only modes that can fall back to plaintext are refused. "require" and the verify modes pass
    // unchanged.
    if ((mode == "disable" || mode == "allow" || mode == "prefer") && !plainAllowed(remote)) {
        s.refused = true;
        s.why = "refusing to connect to " + remote + " with sslmode=" + s.givenMode +
                ": the team's contacts and the login would cross the network unencrypted; "
                "use sslmode=require or verify-full (or set " + kAllowPlainVariable +
                "=1 to allow it)";
    }
    return s;
}

void allowPlainConnection(const std::string& host) {
    std::lock_guard lock(plainHostsMutex);
    plainHosts().insert(lower(host));
}

TlsFailure classifyTlsFailure(std::string_view message) {
    const std::string text = lower(message);
    const auto has = [&text](const char* words) { return text.find(words) != std::string::npos; };
    // Checked in this order so that host-name mismatches and missing CA files are not swallowed by
    // the generic certificate catch-all below.
    if (has("does not match host name") || has("does not match host address"))
        return TlsFailure::WrongHost;
    if (has("server does not support ssl")) return TlsFailure::ServerWithoutTls;
    if (has("root certificate file") && has("does not exist")) return TlsFailure::NoCaFile;
    if (has("certificate verify failed") || has("self-signed certificate") ||
        has("self signed certificate") || has("unable to get local issuer") ||
        has("unknown ca"))
        return TlsFailure::UnknownCa;
    if (has("ssl error") || has("ssl syscall") || has("ssl connection") || has("certificate"))
        return TlsFailure::Other;
    return TlsFailure::None;
}

const char* tlsFailureText(TlsFailure failure) {
    switch (failure) {
    case TlsFailure::None: return "";
    case TlsFailure::WrongHost: return "the server's certificate is for another host name";
    case TlsFailure::UnknownCa:
        return "the server's certificate is not signed by the CA this connection trusts";
    case TlsFailure::ServerWithoutTls: return "the server does not offer encrypted connections";
    case TlsFailure::NoCaFile: return "the CA certificate file to check the server with is missing";
    case TlsFailure::Other: return "the encrypted connection could not be set up";
    }
    return "";
}

TlsState tlsState(PGconn* conn) {
    TlsState s;
    if (!conn) return s;
    s.encrypted = PQsslInUse(conn) != 0;
    // Reads the sslmode the connection ended up with, whether it came from the location or from
    // ConnectParams.
    if (PQconninfoOption* info = PQconninfo(conn)) {
        for (const PQconninfoOption* o = info; o->keyword; ++o)
            if (std::strcmp(o->keyword, "sslmode") == 0 && o->val) s.mode = o->val;
        PQconninfoFree(info);
    }
    if (s.encrypted) {
        if (const char* p = PQsslAttribute(conn, "protocol")) s.protocol = p;
        if (const char* c = PQsslAttribute(conn, "cipher")) s.cipher = c;
        // Derived from the mode alone: a connection that opened under verify-ca or verify-full has
        // passed libpq's certificate check.
        s.verified = s.mode == "verify-ca" || s.mode == "verify-full";
        s.nameChecked = s.mode == "verify-full";
    }
    return s;
}

std::string describeProtection(const TlsState& state) {
    if (!state.encrypted) return "not encrypted";
    std::string protocol = state.protocol;
    // "TLSv1.3" is shown as "TLS 1.3".
    if (protocol.rfind("TLSv", 0) == 0) protocol = "TLS " + protocol.substr(4);
    std::string out = protocol.empty() ? "encrypted" : "encrypted (" + protocol + ")";
    if (state.nameChecked) return out + ", server certificate verified";
    if (state.verified) return out + ", server certificate signed by the trusted CA (host name not checked)";
    return out + ", server certificate not verified";
}

ConnectParams::ConnectParams(const std::string& location, const ConnectionSecurity& security,
                             int timeoutSeconds)
    : timeout_(std::to_string(timeoutSeconds)), location_(location), mode_(security.addedMode) {
    // Defaults come first and dbname last. Both arrays end in nullptr, which libpq's keyword lists
    // require, and the value pointers point into this object's own strings.
    keys_ = {"connect_timeout", "client_encoding", "fallback_application_name"};
    values_ = {timeout_.c_str(), "UTF8", "collector"};
    if (!mode_.empty()) {
        keys_.push_back("sslmode");
        values_.push_back(mode_.c_str());
    }
    keys_.push_back("dbname");
    values_.push_back(location_.c_str());
    keys_.push_back(nullptr);
    values_.push_back(nullptr);
}

}  // namespace collector::pg
