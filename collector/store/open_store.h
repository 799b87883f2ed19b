#pragma once
// The one place that knows both backends: opens the store a location names.
//   ""                         the database file beside the program
//   a file path                that database file
//   "postgresql://..." or a libpq key=value string ("host=... dbname=...")
//                              a team's PostgreSQL server (schema from
//                              COLLECTOR_STORE_SCHEMA, default "collector")
//   "NAME.collector-team"      a team connection file (team_file.h): its
//                              server, login and schema

#include <memory>
#include <string>

#include "store/store.h"

namespace collector {

// True when `location` names a PostgreSQL server rather than a file.
bool isServerLocation(const std::string& location);

// Whether `location`, as --store or COLLECTOR_STORE give it, is a team
// server's address: a postgresql:// or postgres:// URI (the scheme in any
// letter case) or libpq key=value pairs that libpq can read. A file is never
// named this way (--db is for files). False with `why`, one line in English
// naming what was expected; it never repeats `location`, which may hold a
// password even when it is mistyped.
bool isStoreAddress(const std::string& location, std::string& why);

// A server's address with its password left out altogether, to be given
// again (the password then comes from where it came before); `hadPassword`
// says whether one was left out.
std::string addressWithoutPassword(const std::string& location, bool& hadPassword);

// `location` for messages: a server's address without its password.
std::string redactedStoreLocation(const std::string& location);

// The store at `location`, or null with `why` (one line, UTF-8, never holding
// a password) when it cannot be opened. `defaultFile` is the file used for an
// empty location; `schema` the server's schema (empty: COLLECTOR_STORE_SCHEMA,
// else "collector").
std::unique_ptr<Store> openStore(const std::string& location, const std::string& defaultFile,
                                 std::string& why, const std::string& schema = {});

}  // namespace collector
