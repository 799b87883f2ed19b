#pragma once
// Runs a program as a child process and collects what it writes.

#include <map>
#include <string>
#include <vector>

namespace collector::testing {

struct ChildResult {
    int exitCode = -1;  // -1 when it did not exit normally
    int signal = 0;     // the signal that ended it, if any
    std::string out;
    std::string err;
};

// Runs `program` with `args`; `env` entries are added to (or replace those
// of) the test's own environment.
ChildResult runChild(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env = {});

}  // namespace collector::testing
