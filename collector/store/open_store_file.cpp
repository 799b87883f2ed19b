#include "store/open_store.h"

#include "store/sqlite/sqlite_store.h"

namespace collector {

bool isServerLocation(const std::string& location) {
    if (location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0)
        return true;
    // A libpq key=value string: "host=... dbname=...".
    for (const char* key : {"host=", "hostaddr=", "dbname=", "service=", "port=", "user="})
        if (location.rfind(key, 0) == 0 || location.find(std::string(" ") + key) != std::string::npos)
            return true;
    return false;
}

std::string redactedStoreLocation(const std::string& location) {
    // Without the server's client library no password is ever read: say
    // only which kind of location it was.
    return isServerLocation(location) ? std::string("(a PostgreSQL server)") : location;
}

std::unique_ptr<Store> openStore(const std::string& location, const std::string& defaultFile,
                                 std::string& why) {
    if (isServerLocation(location)) {
        why = "this build has no PostgreSQL support";
        return nullptr;
    }
    auto store = std::make_unique<SqliteStore>(location.empty() ? defaultFile : location);
    if (!store->ok()) {
        why = store->error();
        return nullptr;
    }
    return store;
}

}  // namespace collector
