#pragma once
// Runs a program as a child process and collects what it writes.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace collector::testing {

struct ChildResult {
    int exitCode = -1;  // -1 when it did not exit normally
    int signal = 0;     // the signal that ended it, if any
    std::string out;
    std::string err;
};

// The independent reader tests read written files back with.
inline const std::string kPythonReader = "/usr/bin/python3";

// A path as the reader, a Linux program, takes it: under Wine the file's Unix
// name (Wine starts Linux programs with their standard streams), elsewhere
// the path itself.
std::string readerPath(const std::filesystem::path& path);

// Runs `program` with `args`; `env` entries are added to (or replace those
// of) the test's own environment.
ChildResult runChild(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env = {});

#ifndef _WIN32
// `program` run as in another container on this machine: in a process
// namespace of its own (unshare --pid --fork), with a /proc of that namespace
// unless `ownProc` is false. Making a namespace needs root, as the tests have
// in CI.
ChildResult runInOwnPidNamespace(const std::string& program, const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& env = {},
                                 bool ownProc = true);
// Empty when runInOwnPidNamespace works here, else why not.
std::string ownPidNamespaceUnavailable();
#endif

// A child started in the background with its output discarded, for tests
// that cut a run short the hard way. A child still running at destruction is
// killed and reaped.
class BackgroundChild {
public:
    BackgroundChild(const std::string& program, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env = {});
    ~BackgroundChild();
    BackgroundChild(const BackgroundChild&) = delete;
    BackgroundChild& operator=(const BackgroundChild&) = delete;

    bool started() const;
    // Ends it at once (SIGKILL; TerminateProcess on Windows) and waits for it.
    // True when it was running and ended that way.
    bool killHard();

private:
#ifdef _WIN32
    void* process_ = nullptr;
#else
    int pid_ = -1;
#endif
};

}  // namespace collector::testing
