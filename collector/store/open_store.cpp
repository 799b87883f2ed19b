/*
 * Sorts a location string into a database file, a team connection file or a PostgreSQL server, and
 * opens the matching store. isServerLocation is the shared test. Team connection files count as
 * server locations, and several functions handle them before any server parsing because they are
 * read only when opened. Password handling and address parsing are left to the pg helpers. Without
 * libpq, server locations are recognised by their shape and refused when opened.
 */
#include "store/open_store.h"

#include <cctype>
#include <cstdlib>
#include <sstream>

#include "store/postgres/pg_location.h"
#include "store/sqlite/sqlite_store.h"
#include "store/team_file.h"

#ifdef COLLECTOR_HAVE_LIBPQ
#include "store/postgres/pg_probe.h"
#include "store/postgres/pg_schema.h"
#include "store/postgres/postgres_store.h"
#endif

namespace collector {
namespace {

bool startsWithNoCase(const std::string& s, const char* prefix) {
    for (std::size_t i = 0; prefix[i]; ++i)
        if (i >= s.size() ||
            std::tolower(static_cast<unsigned char>(s[i])) != static_cast<unsigned char>(prefix[i]))
            return false;
    return true;
}

// A libpq key=value string names at least one of the keys that say where the
// server is (a file name that merely holds '=' does not).
bool isKeyValueLocation(const std::string& location) {
    // A quick rejection: a string with no '=' at all cannot be key=value.
    if (location.find('=') == std::string::npos) return false;
    static const char* const keys[] = {"host", "hostaddr", "port", "dbname", "service", "user"};
    std::istringstream words(location);
    std::string word;
    // Words are split on whitespace and only the part before the first '=' is compared. So
    // "dbname=team user=ann" matches on dbname, while a path such as "data/a=b.db" gives the key
    // "data/a" and is no server.
    while (words >> word) {
        const auto eq = word.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = word.substr(0, eq);
        for (const char* k : keys)
            if (key == k) return true;
    }
    return false;
}

}  // namespace

bool isServerLocation(const std::string& location) {
    // A team connection file counts as a server location because it names a server, which
    // openStore reads later.
    return isTeamFilePath(location) || startsWithNoCase(location, "postgresql://") || startsWithNoCase(location, "postgres://") ||
           isKeyValueLocation(location);
}

bool isStoreAddress(const std::string& location, std::string& why) {
    why.clear();
    // It is accepted before any parsing because its contents are read only when the store is
    // opened.
    if (isTeamFilePath(location)) return true;  // read when the store is opened
    bool readable = isServerLocation(location);
#ifdef COLLECTOR_HAVE_LIBPQ
    // With libpq, the shape test is not enough: the location must also parse. `parts` and `unread`
    // are not used beyond that.
    if (readable) {
        pg::LocationParts parts;
        std::string unread;
        readable = pg::parseLocation(location, parts, unread);
    }
#endif
    if (readable) return true;
    // The message names only the accepted forms, never `location`.
    why = "expected postgresql://USER@HOST[:PORT]/DATABASE or libpq "
          "key=value pairs such as \"host=HOST dbname=DATABASE user=USER\"; a database file "
          "is named with --db FILE";
    return false;
}

std::string addressWithoutPassword(const std::string& location, bool& hadPassword) {
    if (isTeamFilePath(location)) {
        hadPassword = false;  // the file keeps it
        return location;
    }
    // A password counts as left out when the pg helpers find any secret in the location.
    hadPassword = !pg::locationSecrets(location).empty();
    return pg::locationWithoutPassword(location);
}

std::string redactedStoreLocation(const std::string& location) {
    // Files and team connection files are returned unchanged; only server addresses are redacted.
    if (!isServerLocation(location) || isTeamFilePath(location)) return location;
    return pg::redactedLocation(location);
}

std::unique_ptr<Store> openStore(const std::string& location, const std::string& defaultFile,
                                 std::string& why, const std::string& schemaName) {
    why.clear();
    if (!isServerLocation(location)) {
        // An empty location falls back to `defaultFile`; anything not recognised as a server is
        // opened as a file path.
        const std::string path = location.empty() ? defaultFile : location;
        auto store = std::make_unique<SqliteStore>(path);
        if (!store->ok()) {
            why = store->error();  // names the file and why
            return nullptr;
        }
        return store;
    }
#ifdef COLLECTOR_HAVE_LIBPQ
    // A connection file names the server and the schema its login is for.
    std::string address = location, fileSchema;
    // A team file replaces `address` with its server and may supply a schema; on failure its
    // reason is already in `why`.
    if (isTeamFilePath(location) && !teamFileLocation(location, address, fileSchema, why))
        return nullptr;
    const char* named = std::getenv("COLLECTOR_STORE_SCHEMA");
    // Schema order: the argument, then the team file's schema, then a non-empty
    // COLLECTOR_STORE_SCHEMA, then the default. For example, with no argument and a file naming
    // "sales", the schema is "sales" whatever the variable says.
    const std::string schema = !schemaName.empty()  ? schemaName
                               : !fileSchema.empty() ? fileSchema
                               : named && *named     ? named
                                                     : pg::kDefaultSchemaName;
    auto store = std::make_unique<PostgresStore>(address, schema);
    if (!store->ok()) {
        const std::string shown = store->location();
        const std::string error = store->error();
        // Connection errors name the location already.
        why = error.find(shown) != std::string::npos
                  ? error
                  : "cannot open the team store (" + shown + "): " + error;
        return nullptr;
    }
    return store;
#else
    (void)schemaName;
    // The location is redacted so that any password in it is not shown.
    why = "this build has no PostgreSQL support: cannot open the team store at " +
          pg::redactedLocation(location);
    return nullptr;
#endif
}

}  // namespace collector
