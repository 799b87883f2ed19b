/*
 * Spawns collector-cli with a database path, ten jobs and the given keywords, pointed at the
 * simulator's hosts through environment variables and with its output sent to /dev/null. It blocks
 * until the child ends, then returns its wall time, CPU time, peak memory and exit code.
 */
#pragma once
// Runs a collector-cli as a child process against a simulator's hosts, its
// output thrown away, and measures it.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/settings.h"

extern char** environ;

namespace collector::bench {

// Zero timings and an exitCode of -1 mean the child never ran or did not exit normally.
struct CliRun {
    double seconds = 0, cpuSeconds = 0, peakMb = 0;
    int exitCode = -1;
};

inline CliRun runCli(const std::string& cli, const collector::Settings& s,
                     const std::vector<std::string>& keywords, const std::string& db) {
    std::vector<std::string> args = {cli, "--db", db, "--jobs", "10"};
    args.insert(args.end(), keywords.begin(), keywords.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // setenv alters this process's own environment, which environ then hands to the child; each
    // call overwrites the previous run's values.
    setenv("COLLECTOR_SEARCH_HOST", s.searchHost.c_str(), 1);
    setenv("COLLECTOR_CARD_HOST", s.cardHost.c_str(), 1);
    setenv("COLLECTOR_MEMBER_DOMAIN", s.memberDomain.c_str(), 1);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    CliRun run;
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = 0;
    // posix_spawn does not search PATH, so cli must be a path. If the spawn fails, seconds is
    // still measured while the other fields keep their defaults.
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        rusage ru{};
        // wait4 returns the rusage of this one child only. ru_maxrss is in KiB on Linux, so 51200
        // becomes 50.0 MB.
        wait4(pid, &status, 0, &ru);
        run.cpuSeconds = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
                         ru.ru_stime.tv_usec / 1e6;
        run.peakMb = ru.ru_maxrss / 1024.0;
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    posix_spawn_file_actions_destroy(&fa);
    return run;
}

}  // namespace collector::bench
