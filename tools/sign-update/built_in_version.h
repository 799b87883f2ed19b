#pragma once
// The version a file was built as, read from the marker the build puts into
// every program (COLLECTOR_VERSION_MARKER_PREFIX, the version, a zero byte).

#include <set>
#include <string>

namespace collector::signing {

// Every version named by a marker in the file at `path` (none for a file that
// is no build of this project). Read in blocks, never the whole file at once.
// False when the file cannot be read.
bool findBuiltInVersions(const std::string& path, std::set<std::string>& versions);

}  // namespace collector::signing
