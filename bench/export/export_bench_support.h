#pragma once
// Shared by the export benchmarks: sample rows, the rows as UTF-8 TSV for a
// Python counterpart, running a child program and reading its figures.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "common/gbk_text.h"

extern char** environ;

namespace collector::bench {

inline std::vector<ContactRecord> sampleRows(long count) {
    std::vector<ContactRecord> rows;
    rows.reserve(static_cast<std::size_t>(count));
    for (long i = 0; i < count; ++i) rows.push_back(sampleRecord(i, "011100"));
    return rows;
}

inline void writeRowsTsv(const std::filesystem::path& file,
                         const std::vector<ContactRecord>& rows) {
    std::ofstream tsv(file, std::ios::binary);
    for (const auto& r : rows)
        for (std::size_t k = 0; k < kContactFieldCount; ++k)
            tsv << gbk::toUtf8(r[k]) << (k + 1 < kContactFieldCount ? "\t" : "\n");
}

// Runs `program` with `args`; its standard output goes to `out`.
inline int run(const std::string& program, std::vector<std::string> args, std::string& out) {
    int fds[2];
    if (pipe(fds) != 0) return 1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> argv;
    std::string name = program;
    argv.push_back(name.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return 1;
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// The number after "key " in `out`, or -1.
inline double figureAfter(const std::string& out, const std::string& key) {
    const auto pos = out.find(key + " ");
    return pos == std::string::npos ? -1 : std::stod(out.substr(pos + key.size() + 1));
}

}  // namespace collector::bench
