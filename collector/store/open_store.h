#pragma once
// The one place that knows both backends: opens the store a location names.
//   ""                         the database file beside the program
//   a file path                that database file
//   "postgresql://..." or a libpq key=value string ("host=... dbname=...")
//                              a team's PostgreSQL server (schema from
//                              COLLECTOR_STORE_SCHEMA, default "collector")

#include <memory>
#include <string>

#include "store/store.h"

namespace collector {

// True when `location` names a PostgreSQL server rather than a file.
bool isServerLocation(const std::string& location);

// `location` for messages: a server's address without its password.
std::string redactedStoreLocation(const std::string& location);

// The store at `location`, or null with `why` (one line, UTF-8, never holding
// a password) when it cannot be opened. `defaultFile` is the file used for an
// empty location; `schema` the server's schema (empty: COLLECTOR_STORE_SCHEMA,
// else "collector").
std::unique_ptr<Store> openStore(const std::string& location, const std::string& defaultFile,
                                 std::string& why, const std::string& schema = {});

}  // namespace collector
