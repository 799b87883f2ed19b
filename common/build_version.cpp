// The version this program was built as. Compiled on its own, with the
// version given by the build (COLLECTOR_VERSION), so a program of another
// version needs only this file compiled again.
#include "version.h"

#ifndef COLLECTOR_VERSION
#error "COLLECTOR_VERSION must be defined by the build"
#endif

namespace collector {

std::string_view buildVersion() { return COLLECTOR_VERSION; }

}  // namespace collector
