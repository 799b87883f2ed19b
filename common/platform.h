#pragma once
// What differs between Windows and the other platforms: the running
// executable, the executable suffix, starting a program without a shell,
// replacing a file atomically.

#include <string>
#include <vector>

namespace collector::platform {

// Full path of the running executable.
std::string executablePath();

// The folder of the running executable, without a trailing separator. Every
// file either program uses is found from it.
std::string runDirectory();

// ".exe" on Windows, empty elsewhere.
const char* executableSuffix();

// Starts `program` with `args` (no shell), without waiting for it.
// Returns false when it could not be started.
bool startProgram(const std::string& program, const std::vector<std::string>& args);

// Moves `from` over `to` in one step (both in the same folder).
bool replaceFile(const std::string& from, const std::string& to);

// Forces a file's content, or a folder's entries (a rename, a deletion), to
// the disk, so a power cut after it returns cannot undo them. False when the
// platform reports a failure. On Windows a folder needs no sync (the rename
// is written through).
bool syncFile(const std::string& path);
bool syncFolder(const std::string& path);

}  // namespace collector::platform
