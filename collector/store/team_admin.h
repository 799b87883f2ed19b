#pragma once
// Setting up a team's store and its people's logins (collector-cli
// --team-setup, --team-add, --team-remove, --team-list, --team-log), over an
// admin's address: a postgresql:// URI, libpq key=value pairs or a team
// connection file. Messages are one line of English each, never a password.
// See store/postgres/pg_team.h for the roles and their rights.

#include <string>
#include <vector>

#include "store/task_types.h"

namespace collector::team {

struct Answer {
    bool ok = false;
    std::vector<std::string> lines;  // what was done, for the user
    std::string why;                 // when not ok
};

// `schema` empty: the file's, else COLLECTOR_STORE_SCHEMA, else "collector".
Answer setup(const std::string& location, const std::string& schema);

// Makes the login `name` with `role` ("worker", "viewer" or "admin") and a
// generated password, and writes its connection file NAME.collector-team in
// `folder` (the server's address as the admin's, the CA's PEM when the
// admin's address names one). `file` gets the file's path.
Answer addLogin(const std::string& location, const std::string& schema, const std::string& name,
                const std::string& role, const std::string& folder, std::string& file);

Answer removeLogin(const std::string& location, const std::string& schema, const std::string& name);

struct Login {
    std::string name, role, lastSeen;
    bool canLogin = true;
    int sessions = 0;
};
Answer listLogins(const std::string& location, const std::string& schema, std::vector<Login>& out);

Answer operationLog(const std::string& location, const std::string& schema,
                    std::vector<OperationRecord>& out);

// Whether `name` may be a person's login (pg_team.h); false with `why`.
bool usableLoginName(const std::string& name, std::string& why);

}  // namespace collector::team
