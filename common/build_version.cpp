// The version this program was built as. Compiled on its own, with the
// version given by the build (COLLECTOR_VERSION), so a program of another
// version needs only this file compiled again.
#include "version.h"

#ifndef COLLECTOR_VERSION
#error "COLLECTOR_VERSION must be defined by the build"
#endif

namespace collector {

// The marker the publisher's tool looks for. It has external linkage and is
// what buildVersion() reads, so it is in every program that knows its version.
[[gnu::used]] extern const char kBuildVersionMarker[] =
    COLLECTOR_VERSION_MARKER_PREFIX COLLECTOR_VERSION;

std::string_view buildVersion() {
    return std::string_view(kBuildVersionMarker).substr(sizeof(COLLECTOR_VERSION_MARKER_PREFIX) - 1);
}

}  // namespace collector
