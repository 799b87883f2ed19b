#pragma once
// Starting the other program of a hand-off: by path, with no arguments and
// never through a shell, waiting at most a given time for it to become ready
// for input, never for it to end.

#include <chrono>
#include <string>

namespace collector::platform {

// Starts `program` (no arguments). On Windows waits up to `maxWait` for its
// first window to take input. Elsewhere there is no such state to wait for;
// the call returns once the new program image has been loaded (the start
// reports a program that could not be executed). False when it did not start.
bool startProgramWaitReady(const std::string& program, std::chrono::milliseconds maxWait);

}  // namespace collector::platform
