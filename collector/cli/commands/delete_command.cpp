// --delete: removes keywords' tables and task state.

#include <cstdio>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "store/keyword_identity.h"

namespace collector::cli {

int deleteCommand(Context& c) {
    // Every named keyword is checked against the stored names before any removal, so one unknown
    // name stops the command with a usage error and nothing is deleted.
    const std::vector<std::string> storedNames = c.storedKeywordNames();
    for (const std::string& k : c.keywords_)
        if (!findStoredName(storedNames, k)) {
            std::fprintf(stderr, "collector-cli: \"%s\" has no stored task to delete\n",
                         utf8(k).c_str());
            return kUsageError;
        }
    int result = 0;
    for (const std::string& k : c.keywords_) {
        // remove reports the keyword as the store keeps it, which can differ from the spelling
        // given; every message below uses that stored name.
        const TaskClaim done = c.state_->remove(k);
        const std::string name = utf8(done.keyword);
        if (done) {
            // The extra line appears only when the stored name differs from the one typed.
            if (done.keyword != k)
                std::fprintf(stderr, "collector-cli: \"%s\" is the stored keyword \"%s\"\n",
                             utf8(k).c_str(), name.c_str());
            std::fprintf(stderr, "%s: deleted\n", name.c_str());
        } else if (done.outcome == TaskClaim::Held) {
            std::fprintf(stderr,
                         "collector-cli: \"%s\" is being collected by %s; it cannot be deleted "
                         "now\n",
                         name.c_str(), done.holder.describe().c_str());
            result = kIncomplete;
        } else {
            std::fprintf(stderr, "collector-cli: \"%s\" could not be deleted\n", name.c_str());
            result = kIncomplete;
        }
    }
    return result;
}

}  // namespace collector::cli
