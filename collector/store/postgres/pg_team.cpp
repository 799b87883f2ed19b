/*
 * Manages a schema's team as PostgreSQL roles: three NOLOGIN groups named after the schema
 * (viewer, worker, admin), each holding the rights of the one below, plus login roles made members
 * of one group. teamSetup makes or upgrades the schema, then creates the groups and grants their
 * rights in one transaction, comparing a rights fingerprint from before and after to report
 * whether anything changed. addTeamLogin, removeTeamLogin and listTeamLogins act on logins, and
 * each is refused or finds nothing until the groups exist. teamRights tells which of these roles
 * the current session user acts as.
 */
#include "store/postgres/pg_team.h"

#include <libpq-fe.h>

#include <random>

#include "store/postgres/pg_connection.h"
#include "store/postgres/pg_leads.h"
#include "store/postgres/pg_schema.h"
#include "store/postgres/pg_transaction.h"

namespace collector::pg {
namespace {

// Ordered lowest to highest, and used in that order by groupArray, role creation and name lookup;
// Other is left out, so teamRoleFromName never yields it.
constexpr TeamRole kRoles[] = {TeamRole::Viewer, TeamRole::Worker, TeamRole::Admin};

// The longest role suffix ("_viewer", "_worker") with the schema's name must
// fit the server's 63 bytes, or two schemas' roles would be one.
constexpr std::size_t kLongestSuffix = 7;
// The server cuts longer identifiers to 63 bytes, so a 60-byte schema would give roles "x…_vie"
// for viewer; the schema is therefore limited to 56 bytes.
constexpr std::size_t kNameBytes = 63;

// For schema "collector" this gives {"collector_viewer","collector_worker","collector_admin"},
// matched with = ANY($n::text[]) in the queries below.
std::string groupArray(const std::string& schema) {
    // A text[] literal of the three names, each double-quoted with '"' and
    // '\' escaped: sent as a parameter, never as SQL text.
    std::string out = "{";
    for (const TeamRole r : kRoles) {
        if (out.size() > 1) out += ',';
        out += '"';
        for (const char ch : teamGroupRole(schema, r)) {
            if (ch == '"' || ch == '\\') out += '\\';
            out += ch;
        }
        out += '"';
    }
    return out + "}";
}

// The state of the schema's rights: its ACL, its tables', sequences' and
// columns' ACLs, the roles' memberships and default privileges. Equal before and
// after: nothing changed.
std::string rightsFingerprint(PgConnection& c, const std::string& schema) {
    // Five parts joined by '|': the schema's ACL, every relation's ACL, the three groups' members,
    // the default ACLs and the column ACLs. Each list is ordered, so the same rights always give
    // the same string and a plain comparison shows change. A missing schema or group gives empty
    // parts rather than NULL through coalesce.
    const PgResult r = c.exec(
        "WITH n AS (SELECT oid, nspacl FROM pg_namespace WHERE nspname = $1::text) "
        "SELECT coalesce((SELECT nspacl::text FROM n), '') || '|' || "
        "coalesce((SELECT string_agg(relname || '=' || coalesce(relacl::text, ''), ',' ORDER BY relname) "
        "          FROM pg_class WHERE relnamespace = (SELECT oid FROM n)), '') || '|' || "
        "coalesce((SELECT string_agg(g.rolname || '>' || m.rolname, ',' ORDER BY g.rolname, m.rolname) "
        "          FROM pg_auth_members a JOIN pg_roles g ON g.oid = a.roleid "
        "          JOIN pg_roles m ON m.oid = a.member WHERE g.rolname = ANY($2::text[])), '') || '|' || "
        "coalesce((SELECT string_agg(defaclacl::text, ',' ORDER BY defaclobjtype) FROM pg_default_acl "
        "          WHERE defaclnamespace = (SELECT oid FROM n)), '') || '|' || "
        "coalesce((SELECT string_agg(c.relname || '.' || a.attname || '=' || a.attacl::text, ',' "
        "                            ORDER BY c.relname, a.attnum) "
        "          FROM pg_attribute a JOIN pg_class c ON c.oid = a.attrelid "
        "          WHERE c.relnamespace = (SELECT oid FROM n) AND a.attacl IS NOT NULL), '')",
        PgParams().text(schema).text(groupArray(schema)));
    return r.expectShape(1, 1).text(0, 0);
}

bool roleExists(PgConnection& c, const std::string& name) {
    // rolname is unique in pg_roles, so the count is 0 or 1.
    return c.exec("SELECT 1 FROM pg_roles WHERE rolname = $1::text", PgParams().text(name))
               .expectShape(-1, 1)
               .rows() == 1;
}

bool usableSchemaForRoles(const std::string& schema, std::string& why) {
    // 56 + 7 = 63 passes; a 57-byte name gives 64 and is refused before any role is made.
    if (schema.size() + kLongestSuffix > kNameBytes) {
        why = "the schema name \"" + schema + "\" is too long to name its roles after it (at most " +
              std::to_string(kNameBytes - kLongestSuffix) + " bytes)";
        return false;
    }
    return true;
}

}  // namespace

const char* teamRoleName(TeamRole role) {
    switch (role) {
    case TeamRole::Admin: return "admin";
    case TeamRole::Worker: return "worker";
    case TeamRole::Viewer: return "viewer";
    case TeamRole::Other: return "other";
    }
    // Reached only for a value outside the four enumerators.
    return "other";
}

// Only "viewer", "worker" and "admin" match; on no match `role` is left as it was.
bool teamRoleFromName(const std::string& name, TeamRole& role) {
    for (const TeamRole r : kRoles)
        if (name == teamRoleName(r)) {
            role = r;
            return true;
        }
    return false;
}

std::string teamGroupRole(const std::string& schema, TeamRole role) {
    // Returned unquoted: callers pass it as a parameter or wrap it in quotedIdentifier before it
    // enters SQL text.
    return schema + "_" + teamRoleName(role);
}

TeamRights teamRights(PgConnection& c, const std::string& schema) {
    // pg_has_role with USAGE is true through inherited membership, so an admin login is also true
    // for the worker and viewer columns; the checks below are tried from highest to lowest and the
    // first true one wins. A superuser or a member of the schema's owner counts as admin. Missing
    // roles or a missing schema give false, so such a user is Other.
    const PgResult r = c.exec(
        "SELECT session_user::text, "
        "coalesce((SELECT rolsuper FROM pg_roles WHERE rolname = session_user), false) OR "
        "coalesce((SELECT pg_has_role(session_user, nspowner, 'USAGE') FROM pg_namespace "
        "          WHERE nspname = $1::text), false), "
        "coalesce((SELECT pg_has_role(session_user, oid, 'USAGE') FROM pg_roles WHERE rolname = $2::text), false), "
        "coalesce((SELECT pg_has_role(session_user, oid, 'USAGE') FROM pg_roles WHERE rolname = $3::text), false), "
        "coalesce((SELECT pg_has_role(session_user, oid, 'USAGE') FROM pg_roles WHERE rolname = $4::text), false)",
        PgParams()
            .text(schema)
            .text(teamGroupRole(schema, TeamRole::Admin))
            .text(teamGroupRole(schema, TeamRole::Worker))
            .text(teamGroupRole(schema, TeamRole::Viewer)));
    r.expectShape(1, 5);
    TeamRights rights;
    rights.login = r.text(0, 0);
    rights.role = r.boolean(0, 1) || r.boolean(0, 2) ? TeamRole::Admin
                  : r.boolean(0, 3)                  ? TeamRole::Worker
                  : r.boolean(0, 4)                  ? TeamRole::Viewer
                                                     : TeamRole::Other;
    return rights;
}

bool usableLoginName(const std::string& name, std::string& why) {
    const auto lowerLetter = [](char ch) { return ch >= 'a' && ch <= 'z'; };
    // The first character must be a lower-case letter, and once `ok` is false it stays false:
    // "li.wei" passes, "Li" and "9x" fail, and 41 characters fail.
    bool ok = !name.empty() && name.size() <= 40 && lowerLetter(name[0]);
    for (const char ch : name)
        ok = ok && (lowerLetter(ch) || (ch >= '0' && ch <= '9') || ch == '_' || ch == '-' || ch == '.');
    if (!ok) {
        why = "a login name is a lower-case letter, then lower-case letters, digits, '_', '-' or "
              "'.', at most 40 in all (such as \"li.wei\" or \"sales2\")";
        return false;
    }
    static const char* const reserved[] = {"postgres", "public", "none", "current_user",
                                           "session_user", "current_role", "all"};
    for (const char* r : reserved)
        if (name == r) {
            why = "\"" + name + "\" is a name the server keeps for itself; choose another login name";
            return false;
        }
    // "pg_x" passes the character check, so the prefix is tested here.
    if (name.rfind("pg_", 0) == 0) {
        why = "login names beginning with \"pg_\" are the server's own; choose another";
        return false;
    }
    return true;
}

bool teamSetup(PgConnection& c, const std::string& schema, std::vector<std::string>& said,
               std::string& why) {
    said.clear();
    if (!usableSchemaForRoles(schema, why)) return false;
    try {
        // Read before ensureSchema so the report can say whether the schema was made (0) or raised
        // from an older version.
        const int before = schemaVersion(c, schema);
        if (!ensureSchema(c, schema, why)) return false;
        if (before == 0)
            said.push_back("made the schema " + schema + " (version " + std::to_string(kSchemaVersion) + ")");
        else if (before < kSchemaVersion)
            said.push_back("brought the schema " + schema + " from version " + std::to_string(before) +
                           " to " + std::to_string(kSchemaVersion));
        const std::string s = quotedIdentifier(schema);
        const std::string viewer = quotedIdentifier(teamGroupRole(schema, TeamRole::Viewer));
        const std::string worker = quotedIdentifier(teamGroupRole(schema, TeamRole::Worker));
        const std::string admin = quotedIdentifier(teamGroupRole(schema, TeamRole::Admin));
        PgTransaction t(c);
        // The lock key is hashed from the schema's name and held until this transaction ends, so
        // two setups of one schema run one after the other and the second sees the first's roles.
        c.exec("SELECT pg_advisory_xact_lock(hashtextextended($1::text, 0))",
               PgParams().text("collector schema " + schema));
        // Taken under the lock, so another setup's grants cannot fall between this and the second
        // reading.
        const std::string fingerprint = rightsFingerprint(c, schema);
        for (const TeamRole r : kRoles) {
            const std::string name = teamGroupRole(schema, r);
            if (roleExists(c, name)) continue;
            // Role creation is part of the transaction and is undone with it if a later statement
            // fails.
            c.exec("CREATE ROLE " + quotedIdentifier(name) + " NOLOGIN");
            said.push_back("made the role " + name);
        }
        // Each role has the rights of the one below it.
        c.exec("GRANT " + viewer + " TO " + worker);
        c.exec("GRANT " + worker + " TO " + admin);
        // After this, only the roles granted usage here, the owner and superusers reach the
        // schema's objects.
        c.exec("REVOKE ALL ON SCHEMA " + s + " FROM PUBLIC");
        c.exec("GRANT USAGE ON SCHEMA " + s + " TO " + viewer);
        // Covers only tables and views existing now; the default privileges further down cover
        // ones made later.
        c.exec("GRANT SELECT ON ALL TABLES IN SCHEMA " + s + " TO " + viewer);
        // What the programs' collecting, joining, refreshing, importing and
        // exporting write: new rows, and only the columns they change (no
        // keyword renamed, no row moved); members are deleted only as the
        // guard allows. Table-wide UPDATE goes first, so a wider grant made
        // by hand is narrowed.
        const std::string tables = s + ".keyword, " + s + ".member, " + s + ".contact_row, " + s +
                                   ".work_queue, " + s + ".host_pace";
        c.exec("REVOKE UPDATE ON " + tables + " FROM " + worker);
        c.exec("GRANT SELECT, INSERT ON " + tables + " TO " + worker);
        c.exec("GRANT UPDATE (search_state, search_error, holder_host, holder_pid, holder_start, "
               "holder_space, lease_until, queue_size, refresh_base, state_kept) ON " + s +
               ".keyword TO " + worker);
        c.exec("GRANT UPDATE (state, tries, error, first_collected, claimed_host, claimed_pid, "
               "claimed_start, claimed_space, lease_until) ON " + s + ".member TO " + worker);
        c.exec("GRANT UPDATE (company, person, login_id, department, title, salutation, telephone, "
               "fax, mobile, address, postcode, web_site, written_at) ON " + s + ".contact_row TO " +
               worker);
        c.exec("GRANT UPDATE (state, claimed_host, claimed_pid, claimed_start, claimed_space, "
               "lease_until) ON " + s + ".work_queue TO " + worker);
        c.exec("GRANT UPDATE (next_allowed) ON " + s + ".host_pace TO " + worker);
        c.exec("GRANT DELETE ON " + s + ".member TO " + worker);
        // USAGE on a sequence allows nextval, which inserts into serial columns need.
        c.exec("GRANT USAGE, SELECT ON ALL SEQUENCES IN SCHEMA " + s + " TO " + worker);
        c.exec("GRANT CREATE ON SCHEMA " + s + " TO " + admin);
        c.exec("GRANT ALL ON ALL TABLES IN SCHEMA " + s + " TO " + admin);
        c.exec("GRANT ALL ON ALL SEQUENCES IN SCHEMA " + s + " TO " + admin);
        // Tables this login makes later (newer versions' steps) are read by
        // the viewer and the admin's, as these are.
        c.exec("ALTER DEFAULT PRIVILEGES IN SCHEMA " + s + " GRANT SELECT ON TABLES TO " + viewer);
        c.exec("ALTER DEFAULT PRIVILEGES IN SCHEMA " + s + " GRANT ALL ON TABLES TO " + admin);
        c.exec("ALTER DEFAULT PRIVILEGES IN SCHEMA " + s + " GRANT ALL ON SEQUENCES TO " + admin);
        // Run before the second fingerprint, so the leads' grants also count toward the "granted"
        // message.
        grantLeadRights(c, schema);
        // GRANT and REVOKE of rights already in place change nothing, so a second run leaves the
        // fingerprint equal and `said` stays empty.
        if (rightsFingerprint(c, schema) != fingerprint)
            said.push_back("granted " + teamGroupRole(schema, TeamRole::Admin) + ", " +
                           teamGroupRole(schema, TeamRole::Worker) + " and " +
                           teamGroupRole(schema, TeamRole::Viewer) + " their rights in " + schema);
        // An exception from any step above leaves this unreached, so nothing of the setup is
        // committed.
        t.commit();
        if (said.empty())
            said.push_back("the team store in schema " + schema +
                           " is set up already: nothing changed");
        return true;
    } catch (const PgError& e) {
        why = e.what();
        // 42501 is the SQLSTATE for insufficient privilege.
        if (e.sqlstate() == "42501")
            why += " (the login given needs the right to create roles and schemas: CREATEROLE "
                   "and CREATE on the database)";
        return false;
    }
}

std::string generatedPassword() {
    static const char kChars[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    std::random_device seed;
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kChars - 2);
    std::string out;
    // 24 draws from 57 characters, each taken directly from random_device.
    for (int i = 0; i < 24; ++i) out += kChars[pick(seed)];
    return out;
}

bool addTeamLogin(PgConnection& c, const std::string& schema, const std::string& name,
                  TeamRole role, const std::string& password, std::string& why) {
    // Checked before any server call, so a bad name or role never reaches SQL text.
    if (!usableLoginName(name, why)) return false;
    if (role == TeamRole::Other) {
        why = "a login's role is admin, worker or viewer";
        return false;
    }
    try {
        const std::string group = teamGroupRole(schema, role);
        // The group is made only by teamSetup, so its absence means setup has not been run for
        // this schema.
        if (!roleExists(c, group)) {
            why = "the team's roles of schema " + schema +
                  " are not there: run collector-cli --store ADDRESS --team-setup first";
            return false;
        }
        if (roleExists(c, name)) {
            why = "the server has a login or role named \"" + name +
                  "\" already; choose another name (or --team-remove it first)";
            return false;
        }
        // PQencryptPasswordConn and PQescapeLiteral need a live connection handle.
        if (!c.connected()) c.connect();
        // The password leaves this machine only as a SCRAM-SHA-256 verifier.
        char* verifier = PQencryptPasswordConn(c.raw(), password.c_str(), name.c_str(), "scram-sha-256");
        if (!verifier) {
            why = "cannot make the password's SCRAM verifier: " + std::string(PQerrorMessage(c.raw()));
            return false;
        }
        // CREATE ROLE takes no bind parameters, so the verifier goes in as an escaped literal. The
        // length passed is the NUL-terminated string's length.
        char* literal = PQescapeLiteral(c.raw(), verifier, std::string(verifier).size());
        PQfreemem(verifier);
        if (!literal) {
            why = "cannot quote the password's verifier";
            return false;
        }
        const std::string sql = "CREATE ROLE " + quotedIdentifier(name) + " LOGIN PASSWORD " +
                                literal + " IN ROLE " + quotedIdentifier(group);
        // Freed before exec so that a throwing exec cannot leak it.
        PQfreemem(literal);
        // IN ROLE makes the new login a member of the group at creation, so it gets that group's
        // rights at once.
        c.exec(sql);
        return true;
    } catch (const PgError& e) {
        why = e.what();
        return false;
    }
}

bool removeTeamLogin(PgConnection& c, const std::string& schema, const std::string& name,
                     std::vector<std::string>& said, std::string& why) {
    said.clear();
    // Also keeps reserved and pg_ names from ever being dropped here.
    if (!usableLoginName(name, why)) return false;
    try {
        const PgResult member = c.exec(
            "SELECT 1 FROM pg_auth_members a JOIN pg_roles g ON g.oid = a.roleid "
            "JOIN pg_roles m ON m.oid = a.member WHERE m.rolname = $1::text "
            "AND g.rolname = ANY($2::text[])",
            PgParams().text(name).text(groupArray(schema)));
        // Only a role that is a member of one of this schema's three groups is treated as a login
        // of the team; any other role is refused untouched.
        if (member.expectShape(-1, 1).rows() == 0) {
            why = "\"" + name + "\" is not a login of the team of schema " + schema +
                  " (--team-list lists them)";
            return false;
        }
        const std::string q = quotedIdentifier(name);
        // Done first, so no new session of it can start while its work is freed.
        c.exec("ALTER ROLE " + q + " NOLOGIN");
        said.push_back("login " + name + " may not log in any more");
        // Its sessions end now: a worker of it is refused at its next call.
        try {
            const PgResult ended = c.exec(
                "SELECT count(*) FILTER (WHERE pg_terminate_backend(pid)) FROM pg_stat_activity "
                "WHERE usename = $1::text AND pid <> pg_backend_pid()",
                PgParams().text(name));
            said.push_back("ended " + std::to_string(ended.expectShape(1, 1).int64(0, 0)) +
                           " of its sessions");
        } catch (const PgError& e) {
            // Ending sessions may be refused by the server, and that is reported rather than
            // stopping the removal.
            said.push_back("could not end its sessions (" + std::string(e.what()) +
                           "): they end when they next reconnect");
        }
        // Its holds and claims are free for the others at once.
        const std::string s = quotedIdentifier(schema);
        PgTransaction t(c);
        // Only held keywords (holder_pid set) are cleared. Member claims are cleared only on
        // pending rows (state 0). Claimed queue rows in state 1 go back to state 0 so another
        // worker may take them.
        const PgResult holds = c.exec(
            "UPDATE " + s + ".keyword SET holder_host = NULL, holder_pid = NULL, "
            "holder_start = NULL, holder_space = NULL, lease_until = NULL WHERE holder_login = $1::text "
            "AND holder_pid IS NOT NULL RETURNING 1",
            PgParams().text(name));
        const PgResult members = c.exec(
            "UPDATE " + s + ".member SET claimed_host = NULL, claimed_pid = NULL, "
            "claimed_start = NULL, claimed_space = NULL, lease_until = NULL WHERE state = 0 "
            "AND claimed_login = $1::text AND claimed_pid IS NOT NULL RETURNING 1",
            PgParams().text(name));
        const PgResult queued = c.exec(
            "UPDATE " + s + ".work_queue SET state = 0, claimed_host = NULL, claimed_pid = NULL, "
            "claimed_start = NULL, claimed_space = NULL, lease_until = NULL WHERE state = 1 "
            "AND claimed_login = $1::text RETURNING 1",
            PgParams().text(name));
        t.commit();
        // Each count is the number of rows its UPDATE returned through RETURNING 1.
        said.push_back("freed " + std::to_string(holds.rows()) + " task hold(s), " +
                       std::to_string(members.rows()) + " member claim(s) and " +
                       std::to_string(queued.rows()) + " queued keyword(s) of it");
        // Run after the commit; if it throws, the steps already done stay done and `why` carries
        // the error.
        c.exec("DROP ROLE " + q);
        said.push_back("dropped the login " + name);
        return true;
    } catch (const PgError& e) {
        why = e.what();
        return false;
    }
}

bool listTeamLogins(PgConnection& c, const std::string& schema, std::vector<TeamLogin>& out,
                    std::string& why) {
    out.clear();
    try {
        // The groups are themselves members of each other (viewer of worker, worker of admin), so
        // they are excluded by name. A login in two groups gives two rows, ordered by login then
        // group.
        const PgResult r = c.exec(
            "SELECT m.rolname::text, g.rolname::text, m.rolcanlogin, "
            "(SELECT count(*) FROM pg_stat_activity s WHERE s.usename = m.rolname) "
            "FROM pg_auth_members a JOIN pg_roles g ON g.oid = a.roleid "
            "JOIN pg_roles m ON m.oid = a.member "
            "WHERE g.rolname = ANY($1::text[]) AND NOT m.rolname = ANY($1::text[]) "
            "ORDER BY m.rolname, g.rolname",
            PgParams().text(groupArray(schema)));
        for (int i = 0; i < r.expectShape(-1, 4).rows(); ++i) {
            TeamLogin l;
            l.name = r.text(i, 0);
            // Cuts the schema and its '_' from the group name: "collector_worker" with schema
            // "collector" gives "worker".
            l.role = r.text(i, 1).substr(schema.size() + 1);
            l.canLogin = r.boolean(i, 2);
            l.sessions = static_cast<int>(r.int64(i, 3));
            out.push_back(std::move(l));
        }
        // Last seen working: a hold or claim taken, a member written (to
        // the minute).
        const PgResult seen = c.exec(
            "SELECT login, to_char(last_seen, 'YYYY-MM-DD HH24:MI TZ') FROM " +
            quotedIdentifier(schema) + ".login_seen");
        // Every login whose name matches a login_seen row gets that time, including both rows of a
        // login listed under two groups. Logins without a row keep lastSeen as it was.
        for (int i = 0; i < seen.expectShape(-1, 2).rows(); ++i)
            for (TeamLogin& l : out)
                if (l.name == seen.text(i, 0)) l.lastSeen = seen.text(i, 1);
        return true;
    } catch (const PgError& e) {
        why = e.what();
        return false;
    }
}

}  // namespace collector::pg
