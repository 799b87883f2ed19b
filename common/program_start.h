#pragma once
// Starting the other program of a hand-off: by path, with no arguments and
// never through a shell, waiting at most a given time for it to become ready
// for input, never for it to end.

#include <chrono>
#include <string>

namespace collector::platform {

// Starts `program` (no arguments) and waits up to `maxWait`: on Windows for
// its first window to take input, elsewhere for a sign that it failed. False
// when it could not be started, or when it ended with a failure (a non-zero
// exit code, or a signal) within that time: a program whose libraries are
// missing, or a file that is no program at all. A program still running
// after `maxWait`, or one that ended with 0, was started.
bool startProgramWaitReady(const std::string& program, std::chrono::milliseconds maxWait);

}  // namespace collector::platform
