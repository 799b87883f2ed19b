#pragma once
// Sets and removes the test process's environment variables the same way on
// every platform (MinGW has no setenv/unsetenv). Children started later and
// getenv() in this process see the change.

#include <string>

namespace collector::testing {

// Sets `name` to `value` (UTF-8). On Windows an empty value removes the
// variable, as the system keeps no empty ones.
void setEnvironment(const std::string& name, const std::string& value);

void unsetEnvironment(const std::string& name);

}  // namespace collector::testing
