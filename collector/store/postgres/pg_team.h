#pragma once
// A team's logins on its server: three group roles named after the schema,
// with the rights each needs, and one login per person in one of them.
//   <schema>_viewer  reads everything in the schema (tables and text views)
//   <schema>_worker  the viewer's rights, and what collecting, joining,
//                    refreshing, importing and exporting write: new rows of
//                    keyword, member, contact_row, work_queue and host_pace
//                    and the columns the programs change in them (no DDL, no
//                    TRUNCATE, no renaming; deleting members is allowed only
//                    for members nothing was collected for, a guard on the
//                    server, so no keyword is deleted or emptied)
//   <schema>_admin   the worker's rights and everything in the schema
// The server enforces these; the programs only read them (teamRights) to
// refuse early with a clear message. Role and login names are identifiers,
// always quoted; passwords are sent as SCRAM-SHA-256 verifiers made here.

#include <string>
#include <vector>

namespace collector::pg {

class PgConnection;

enum class TeamRole { Admin, Worker, Viewer, Other };

const char* teamRoleName(TeamRole role);  // "admin", "worker", "viewer", "other"
// The role of the name ("admin", "worker", "viewer"); false when none is.
bool teamRoleFromName(const std::string& name, TeamRole& role);

// The group role of `role` for `schema`: "<schema>_worker".
std::string teamGroupRole(const std::string& schema, TeamRole role);

struct TeamRights {
    TeamRole role = TeamRole::Other;  // Admin also for a superuser and the schema's owner
    std::string login;                // session_user
};
// What the session's login is in the team of `schema`. A login in none of
// its roles is Other (a store set up without roles: rights as granted).
TeamRights teamRights(PgConnection& c, const std::string& schema);

// Whether `name` may be a person's login: a lower-case ASCII letter, then
// lower-case letters, digits, '_', '-' or '.', at most 40 bytes, not one of
// the server's own names. False with `why` (one line).
bool usableLoginName(const std::string& name, std::string& why);

// Makes (or brings up to date) the schema, the three roles and their rights.
// `said` gets one line per change, or one saying nothing changed. False with
// `why`.
bool teamSetup(PgConnection& c, const std::string& schema, std::vector<std::string>& said,
               std::string& why);

// Makes the login `name` in `role` with `password` (sent as a SCRAM-SHA-256
// verifier). False with `why` (a login of that name exists, no right to
// make logins, roles not set up).
bool addTeamLogin(PgConnection& c, const std::string& schema, const std::string& name,
                  TeamRole role, const std::string& password, std::string& why);

// A password of 24 letters and digits from the system's random source.
std::string generatedPassword();

// Takes the login `name` away: it may not log in any more, its sessions are
// ended, its holds and claims in `schema` are freed at once (its keywords
// back to the queue) and the login is dropped. `said` gets what was done.
bool removeTeamLogin(PgConnection& c, const std::string& schema, const std::string& name,
                     std::vector<std::string>& said, std::string& why);

struct TeamLogin {
    std::string name;
    std::string role;        // "admin", "worker" or "viewer"
    bool canLogin = true;
    int sessions = 0;        // open sessions now
    std::string lastSeen;    // when last seen working (server's time, to the minute), empty: never
};
// The logins in the roles of `schema`, by name.
bool listTeamLogins(PgConnection& c, const std::string& schema, std::vector<TeamLogin>& out,
                    std::string& why);

}  // namespace collector::pg
