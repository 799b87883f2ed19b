#include "test_environment.h"

#include <cstdlib>

#ifdef _WIN32
#include "common/platform.h"
#endif

namespace collector::testing {

#ifdef _WIN32
// The wide call keeps the C runtime's narrow and wide copies in step, and
// takes any text whatever the ANSI code page.
void setEnvironment(const std::string& name, const std::string& value) {
    _wputenv_s(platform::widen(name).c_str(), platform::widen(value).c_str());
}

void unsetEnvironment(const std::string& name) { _wputenv_s(platform::widen(name).c_str(), L""); }
#else
void setEnvironment(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
}

void unsetEnvironment(const std::string& name) { ::unsetenv(name.c_str()); }
#endif

}  // namespace collector::testing
