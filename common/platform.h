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

}  // namespace collector::platform
