#pragma once
// The version of this build, and how versions compare.
//
// The version is a build setting (CMake cache variable COLLECTOR_VERSION,
// default "v0.1"), never a constant in the source: a build published as v0.2
// must call itself v0.2, or it would hand off to itself at every start.

#include <string>
#include <string_view>

namespace collector {

// The version this program was built as, e.g. "v0.1". Defined by the small
// library collector_version (common/build_version.cpp), which the build
// compiles with the version it is given.
std::string_view buildVersion();

// The version is also held in the executable as one text that a tool can
// find in the file: this prefix, the version, a zero byte. The publisher's
// tool reads it, so a build is never signed as a version it does not call
// itself (a forgotten version bump would make every installation hand off to
// the same update again).
#define COLLECTOR_VERSION_MARKER_PREFIX "collector-build-version="

// Versions compare by their numeric parts, in order: "v0.2" < "v0.10" <
// "v1.0"; a missing part counts as 0 ("v1" == "v1.0"); letters and other
// characters between the numbers do not count ("V0.1" == "v0.1"). Returns
// <0, 0 or >0. A version without any digit compares equal to everything.
int compareVersions(std::string_view a, std::string_view b);

// True when `candidate` holds a digit and is newer than `own`.
bool isNewerVersion(std::string_view candidate, std::string_view own);

// The version as the window title and the about box show it: without its
// dots ("v0.1" -> "v01"), the way the program's texts have always named it.
std::string compactVersion(std::string_view version);

}  // namespace collector
