#include "store/sqlite/sqlite_store.h"

namespace collector {

SqliteStore::SqliteStore(const std::string& path, ProcessIdentity self)
    : path_(path), state_(database_, std::move(self)) {
    database_.prepareTemporaryDatabase(path);
}

}  // namespace collector
