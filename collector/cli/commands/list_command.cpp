// --list: the stored keywords, one a line.

#include <cstdio>
#include <string>
#include <vector>

#include "commands/commands.h"

namespace collector::cli {

int listCommand(Context& c) {
    for (const std::string& name : c.storedKeywordNames())
        std::printf("%s\n", utf8(name).c_str());
    return 0;
}

}  // namespace collector::cli
