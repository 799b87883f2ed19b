#pragma once
// What differs between Windows and the other platforms: the running
// executable, the executable suffix, starting a program without a shell,
// replacing a file atomically, file paths and the command line.
//
// File paths are UTF-8 strings throughout the programs (on Linux: the bytes
// the system gives, UTF-8 in practice). On Windows they reach the system only
// through its wide-character (UTF-16) functions, so a Chinese folder or file
// name works whatever the system's ANSI code page is.

#include <cstdio>
#include <filesystem>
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
// A path string as a filesystem path, and back.
std::filesystem::path toPath(const std::string& path);
std::string fromPath(const std::filesystem::path& path);

// std::fopen for a path string (wide-character on Windows). The mode "x"
// (create a new file, fail with EEXIST when it exists) works on Windows too.
std::FILE* openFile(const std::string& path, const char* mode);

// A name of the existing file or folder `path` that a library opening files
// with the narrow C functions can use: on Windows those take the ANSI code
// page, so this is the path in that code page, or its short (8.3) form where
// a name has characters outside it; empty when neither exists. Elsewhere the
// path itself.
std::string narrowApiPath(const std::string& path);

// Removes a file; false when it could not be removed.
bool removeFile(const std::string& path);

// The program's arguments (without the program name) as UTF-8. On Windows
// they are read from the wide-character command line, not from `argv`,
// which holds them in the ANSI code page.
std::vector<std::string> commandLineArguments(int argc, char** argv);

// Standard output and error carry bytes as written: on Windows no "\n" to
// "\r\n" translation, so a program prints the same UTF-8 lines everywhere.
void useBinaryStandardStreams();

// Blocks SIGINT and SIGTERM in the calling thread, before it starts any
// other: every thread inherits the mask, so only a thread that takes them
// with sigwait() sees them and no other ends the process by their default
// action. Nothing on Windows (console control handlers run apart).
void blockTerminationSignals();

#ifdef _WIN32
// UTF-8 <-> UTF-16 for the system's wide-character functions. Invalid UTF-8
// becomes U+FFFD.
std::wstring widen(const std::string& utf8);
std::string narrow(const std::wstring& utf16);
// One argument quoted for a command line the way CommandLineToArgvW and the C
// runtime split it again.
std::wstring quoteArgument(const std::wstring& arg);
// Starts `program` with `args` (no shell): the new process's handle, for the
// caller to close, or null.
void* startProcess(const std::string& program, const std::vector<std::string>& args);
#endif

}  // namespace collector::platform
