#pragma once
// A store that is only read (a database file on a network file system or
// share, Store::networkFileSystem()): the commands that only read it go on
// (--list, --status, printing and exporting stored keywords); those that
// would write into it are refused before anything is fetched or changed.

#include <string>
#include <vector>

#include "options.h"
#include "store/store.h"

namespace collector::cli {

// What of the run `o` would write into the store, for the refusal ("--delete",
// "collecting \"LED\""); empty when it only reads. `keywords` are the run's
// (GBK), `storedNames` the store's keywords.
std::string writingPart(const Options& o, const std::vector<std::string>& keywords,
                        const std::vector<std::string>& storedNames);

// The one line that refuses `what` on the read-only `store`: why the file is
// only read and where the team's rows belong instead.
std::string readOnlyRefusal(const std::string& what, const StoreIdentity& store);

}  // namespace collector::cli
