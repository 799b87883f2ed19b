/*
 * Carries out the team-admin commands against a PostgreSQL server. Each command turns the given
 * location into an address and schema, either from a team connection file or as given. It opens
 * one connection and runs its own work in a lambda, which fills the Answer's lines and either
 * returns true or sets why. addLogin checks the role, the name and the target file before it
 * connects. It then makes the login on the server and writes its connection file. Builds without
 * libpq get stubs that answer not ok with one reason.
 */
#include "store/team_admin.h"

#include <cstdlib>
#include <memory>
#include <sstream>

#include "store/open_store.h"
#include "store/team_file.h"

#ifdef COLLECTOR_HAVE_LIBPQ
#include "store/postgres/pg_connection.h"
#include "store/postgres/pg_probe.h"
#include "store/postgres/pg_schema.h"
#include "store/postgres/pg_team.h"
#include "store/postgres/pg_tls.h"
#include "store/postgres/postgres_store.h"
#endif

namespace collector::team {
namespace {

#ifdef COLLECTOR_HAVE_LIBPQ
// The server's address and the schema meant: a connection file's, or the
// address as given with COLLECTOR_STORE_SCHEMA's.
bool resolve(const std::string& location, const std::string& schemaGiven, std::string& address,
             std::string& schema, std::string& why) {
    // The address is the location itself unless the location names a team file, which then
    // replaces it.
    address = location;
    std::string fileSchema;
    // A team file yields its address (with its CA certificate kept as a file) and its schema; a
    // file that cannot be read ends resolve with why set.
    if (isTeamFilePath(location) && !teamFileLocation(location, address, fileSchema, why)) return false;
    const char* named = std::getenv("COLLECTOR_STORE_SCHEMA");
    // The schema is chosen in order: the one given, then the file's, then a non-empty
    // COLLECTOR_STORE_SCHEMA, then pg::kDefaultSchemaName. For example, with no schema given and a
    // file saying schema=sales, the result is "sales" even when the variable is set.
    schema = !schemaGiven.empty() ? schemaGiven
             : !fileSchema.empty() ? fileSchema
             : named && *named     ? named
                                   : pg::kDefaultSchemaName;
    return true;
}

template <class Work>
Answer withConnection(const std::string& location, const std::string& schemaGiven, Work&& work) {
    // Starts not ok, so a failed resolve returns with only why filled.
    Answer a;
    std::string address, schema;
    if (!resolve(location, schemaGiven, address, schema, a.why)) return a;
    // A PgError from connecting or from the work ends the answer not ok with the error's text;
    // lines the work already added stay in the answer.
    try {
        pg::PgConnection c(address, pg::PgReconnectPolicy{1});
        c.connect();
        // The work's return value becomes ok; on failure the work reports through a.why.
        a.ok = work(c, schema, address, a);
    } catch (const pg::PgError& e) {
        a.ok = false;
        a.why = e.what();
    }
    return a;
}
#endif

}  // namespace

bool usableLoginName(const std::string& name, std::string& why) {
#ifdef COLLECTOR_HAVE_LIBPQ
    return pg::usableLoginName(name, why);
#else
    (void)name;
    why = "this build has no PostgreSQL support";
    return false;
#endif
}

#ifdef COLLECTOR_HAVE_LIBPQ

Answer setup(const std::string& location, const std::string& schema) {
    return withConnection(location, schema, [](pg::PgConnection& c, const std::string& s,
                                               const std::string&, Answer& a) {
        // teamSetup adds its own lines; the roles line is added only after it succeeds.
        if (!pg::teamSetup(c, s, a.lines, a.why)) return false;
        a.lines.push_back("roles: " + pg::teamGroupRole(s, pg::TeamRole::Admin) + " (everything in the schema), " +
                          pg::teamGroupRole(s, pg::TeamRole::Worker) + " (collects, joins, refreshes, imports, exports; "
                          "no deleting), " + pg::teamGroupRole(s, pg::TeamRole::Viewer) + " (reads only)");
        return true;
    });
}

Answer addLogin(const std::string& location, const std::string& schema, const std::string& name,
                const std::string& roleName, const std::string& folder, std::string& file) {
    // Answer for checks made before any connection; it is not ok by default.
    Answer refused;
    pg::TeamRole role;
    if (!pg::teamRoleFromName(roleName, role)) {
        refused.why = "--role takes worker, viewer or admin, not \"" + roleName + "\"";
        return refused;
    }
    // The name is checked before it is used in a file path or on the server.
    if (!pg::usableLoginName(name, refused.why)) return refused;
    // With an empty folder the file goes in the current directory: name "ann", folder "out" gives
    // "out/ann.collector-team".
    const std::string target = (folder.empty() ? std::string() : folder + "/") + name + kTeamFileSuffix;
    // Checked before the server is touched, so refusing here leaves no login behind.
    if (fileExists(target)) {
        refused.why = "the file " + target +
                      " is there already: move it away first (it may hold another password)";
        return refused;
    }
    return withConnection(location, schema, [&](pg::PgConnection& c, const std::string& s,
                                                const std::string& address, Answer& a) {
        // The connection file names the server as the admin reached it.
        pg::LocationParts parts;
        if (!pg::parseLocation(address, parts, a.why)) return false;
        TeamConnection t;
        // Fallbacks: host "localhost"; dbname falls back to the admin's user, then to the new
        // login's name. For example, an address with user=admin and no dbname gives dbname=admin.
        t.host = parts.host.empty() ? "localhost" : parts.host;
        t.port = parts.port;
        t.dbname = parts.dbname.empty() ? (parts.user.empty() ? name : parts.user) : parts.dbname;
        t.schema = s;
        t.user = name;
        t.password = pg::generatedPassword();
        const pg::ConnectionSecurity security = pg::connectionSecurity(address);
        // The server's CA, when the admin's address names it: the login
        // then checks the server's certificate and name.
        std::string caFile = parts.sslrootcert;
        // PGSSLROOTCERT is read only when the address names no sslrootcert.
        if (caFile.empty())
            if (const char* env = std::getenv("PGSSLROOTCERT")) caFile = env;
        if (!caFile.empty()) {
            t.caPem = fileBytes(caFile);
            // An unreadable file gives empty bytes, so it fails here too, as does a file without a
            // PEM certificate header.
            if (t.caPem.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
                a.why = "the CA certificate " + caFile + " of the admin's address cannot be read";
                return false;
            }
            // With a CA at hand the login is made to check both the certificate and the host name.
            t.sslmode = "verify-full";
        } else {
            // Without a CA: the address's own sslmode, else the one connectionSecurity added, else
            // none (an empty sslmode is not written to the file).
            t.sslmode = !security.givenMode.empty() ? security.givenMode
                        : !security.addedMode.empty() ? security.addedMode
                                                      : std::string();
        }
        // The login exists on the server before its file is written; the generated password is
        // kept only in the file.
        if (!pg::addTeamLogin(c, s, name, role, t.password, a.why)) return false;
        if (!writeTeamFile(target, t, a.why)) {
            // No login without its file.
            std::vector<std::string> ignored;
            std::string why;
            // The removal's own messages and failure are dropped, so the answer's why stays the
            // write failure.
            pg::removeTeamLogin(c, s, name, ignored, why);
            return false;
        }
        // `file` is set only once the file is written.
        file = target;
        a.lines.push_back("made the " + roleName + " login " + name + " for schema " + s);
        a.lines.push_back("wrote its connection file " + file +
                          (t.caPem.empty() ? "" : " (with the server's CA certificate)") +
                          ": give it to " + name + " only; it holds the password");
        return true;
    });
}

Answer removeLogin(const std::string& location, const std::string& schema, const std::string& name) {
    Answer refused;
    if (!pg::usableLoginName(name, refused.why)) return refused;
    return withConnection(location, schema, [&](pg::PgConnection& c, const std::string& s,
                                                const std::string&, Answer& a) {
        return pg::removeTeamLogin(c, s, name, a.lines, a.why);
    });
}

Answer listLogins(const std::string& location, const std::string& schema, std::vector<Login>& out) {
    return withConnection(location, schema, [&](pg::PgConnection& c, const std::string& s,
                                                const std::string&, Answer& a) {
        std::vector<pg::TeamLogin> logins;
        if (!pg::listTeamLogins(c, s, logins, a.why)) return false;
        // `out` is cleared only after the listing succeeds, so a failure leaves the caller's
        // vector as it was.
        out.clear();
        for (const auto& l : logins) out.push_back({l.name, l.role, l.lastSeen, l.canLogin, l.sessions});
        return true;
    });
}

Answer operationLog(const std::string& location, const std::string& schema,
                    std::vector<OperationRecord>& out) {
    Answer a;
    std::string address, s;
    // Unlike the other commands, this opens a store with the resolved schema instead of a bare
    // connection, so no PgError is caught here.
    if (!resolve(location, schema, address, s, a.why)) return a;
    std::string why;
    auto store = openStore(address, {}, why, s);
    if (!store) {
        a.why = why;
        return a;
    }
    out = store->operationLog();
    a.ok = true;
    return a;
}

#else

namespace {
Answer noServer() {
    Answer a;
    a.why = "this build has no PostgreSQL support";
    return a;
}
}  // namespace
Answer setup(const std::string&, const std::string&) { return noServer(); }
Answer addLogin(const std::string&, const std::string&, const std::string&, const std::string&,
                const std::string&, std::string&) { return noServer(); }
Answer removeLogin(const std::string&, const std::string&, const std::string&) { return noServer(); }
Answer listLogins(const std::string&, const std::string&, std::vector<Login>&) { return noServer(); }
Answer operationLog(const std::string&, const std::string&, std::vector<OperationRecord>&) {
    return noServer();
}

#endif

}  // namespace collector::team
