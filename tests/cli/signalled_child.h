#pragma once
// A collector-cli child whose standard output and error go to files, to be
// sent a signal and waited for (POSIX: real signals to one process).

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "child_process.h"

extern char** environ;

namespace collector::testing {

inline std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A child whose output goes to files, to be signalled and waited for.
class SignalledChild {
public:
    SignalledChild(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                   const std::filesystem::path& out, const std::filesystem::path& err)
        : SignalledChild(COLLECTOR_CLI_PATH, args, env, out, err) {}
    // Another program than collector-cli.
    SignalledChild(const std::string& program, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env, const std::filesystem::path& out,
                   const std::filesystem::path& err)
        : out_(out), err_(err) {
        std::vector<std::string> argStrings{program};
        argStrings.insert(argStrings.end(), args.begin(), args.end());
        // `env` replaces the test's own entries of the same name (the first
        // of two entries is the one a program reads).
        std::vector<std::string> envStrings;
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            if (!env.count(entry.substr(0, entry.find('=')))) envStrings.push_back(entry);
        }
        for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
        std::vector<char*> argv, envp;
        for (auto& s : argStrings) argv.push_back(s.data());
        for (auto& s : envStrings) envp.push_back(s.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~SignalledChild() {
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    bool signal(int sig) const { return pid_ > 0 && !ended_ && ::kill(pid_, sig) == 0; }
    // False once it has ended (its status is kept for wait()).
    bool running() {
        if (pid_ <= 0 || ended_) return false;
        ended_ = waitpid(pid_, &status_, WNOHANG) == pid_;
        return !ended_;
    }
    ChildResult wait() {
        ChildResult r;
        if (pid_ > 0 && !ended_) ended_ = waitpid(pid_, &status_, 0) == pid_;
        if (ended_) {
            if (WIFEXITED(status_)) r.exitCode = WEXITSTATUS(status_);
            if (WIFSIGNALED(status_)) r.signal = WTERMSIG(status_);
        }
        pid_ = -1;
        r.out = readFile(out_);
        r.err = readFile(err_);
        return r;
    }

private:
    std::filesystem::path out_, err_;
    pid_t pid_ = -1;
    bool ended_ = false;
    int status_ = 0;
};

}  // namespace collector::testing
#endif
