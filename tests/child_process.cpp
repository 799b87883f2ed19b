/*
 * Starts test programs as child processes and collects their output and exit status, with a
 * Windows version, including Wine, and a POSIX version. runChild blocks until the child ends and
 * both output streams are drained; BackgroundChild holds the process handle or pid until killHard
 * or its destructor ends it. Under Wine an ELF program runs through /bin/sh, with output and exit
 * code taken from files.
 */
#include "child_process.h"

#ifdef _WIN32

#include <windows.h>

#include <chrono>
#include <cwctype>
#include <fstream>
#include <iterator>
#include <thread>

#include "common/platform.h"

namespace collector::testing {

namespace {

// Windows matches environment names case-insensitively, so the upper-case form is the merge key.
std::wstring upper(std::wstring s) {
    for (auto& c : s) c = static_cast<wchar_t>(std::towupper(c));
    return s;
}

// Reads until ReadFile fails or returns zero bytes, as it does once every write end is closed,
// then closes h.
void readAll(HANDLE h, std::string& sink) {
    char buf[65536];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) sink.append(buf, n);
    CloseHandle(h);
}

// The test's environment with `env` added, as a CreateProcessW block.
std::wstring environmentBlock(const std::map<std::string, std::string>& env) {
    // Example: the test has Path and env gives PATH; one entry remains, spelled PATH with env's
    // value.
    std::map<std::wstring, std::wstring> merged;  // by upper-case name
    std::map<std::wstring, std::wstring> names;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (const wchar_t* e = block; *e; e += wcslen(e) + 1) {
            // Searching from e+1 keeps names that begin with '=' whole.
            const wchar_t* eq = wcschr(e + 1, L'=');  // a name may begin with '='
            if (!eq) continue;
            const std::wstring name(e, static_cast<std::size_t>(eq - e));
            merged[upper(name)] = eq + 1;
            names[upper(name)] = name;
        }
        FreeEnvironmentStringsW(block);
    }
    for (const auto& [k, v] : env) {
        const std::wstring name = platform::widen(k);
        merged[upper(name)] = platform::widen(v);
        names[upper(name)] = name;
    }
    std::wstring envBlock;
    // Entries come out sorted by upper-case name, each ending in its own NUL; the extra NUL below
    // ends the block.
    for (const auto& [k, v] : merged) envBlock += names[k] + L"=" + v + L'\0';
    envBlock += L'\0';
    return envBlock;
}

std::wstring commandLine(const std::string& program, const std::vector<std::string>& args) {
    std::wstring cmd = platform::quoteArgument(platform::widen(program));
    for (const auto& a : args) cmd += L" " + platform::quoteArgument(platform::widen(a));
    return cmd;
}

using UnixName = char*(CDECL*)(const wchar_t*);

// Wine's own export; absent on Windows itself.
UnixName wineUnixName() {
    // A null result is how callers tell Windows from Wine; the cast goes through void* to reach
    // the function pointer type.
    return reinterpret_cast<UnixName>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
}

std::string shellQuoted(const std::string& s) {
    std::string out = "'";
    // Each ' becomes '\'' (close, escaped quote, reopen): it's becomes 'it'\''s'.
    for (const char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An ELF file: a Linux program (Wine also runs Windows programs named by
// Unix paths).
bool isLinuxProgram(const std::string& program) {
    std::ifstream in(platform::toPath(program), std::ios::binary);
    char magic[4] = {};
    // Two literals, because "\x7fELF" would take E and F as more hex digits of the escape; a short
    // or unopenable file gives false.
    return in.read(magic, 4) && std::string(magic, 4) == "\x7f" "ELF";
}

// Under Wine a Linux program starts detached and without our standard
// streams: it runs through /bin/sh with its output and then its exit code in
// files, and the exit code's file (renamed into place) marks its end.
ChildResult runLinuxProgramUnderWine(const std::string& program,
                                     const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& env) {
    ChildResult result;
    namespace fs = std::filesystem;
    std::error_code ec;
    // Process id and tick count keep the folders of separate runs apart.
    const fs::path dir = fs::temp_directory_path(ec) /
                         ("linux-child-" + std::to_string(GetCurrentProcessId()) + "-" +
                          std::to_string(GetTickCount64()));
    fs::create_directories(dir, ec);
    std::string script = "cd / && ";
    // Variables become assignment prefixes on the exec line, so they apply to the program only.
    for (const auto& [k, v] : env) script += k + "=" + shellQuoted(v) + " ";
    script += "exec " + shellQuoted(program);
    for (const auto& a : args) script += " " + shellQuoted(a);
    const std::string out = readerPath(dir / "out"), err = readerPath(dir / "err");
    const std::string code = readerPath(dir / "code");
    // The exit code is written to code.tmp and then renamed, so the code file only appears with
    // its contents complete.
    const std::string line = "(" + script + ") < /dev/null > " + shellQuoted(out) + " 2> " +
                             shellQuoted(err) + "; echo $? > " + shellQuoted(code + ".tmp") +
                             " && mv " + shellQuoted(code + ".tmp") + " " + shellQuoted(code);
    std::wstring cmd = commandLine("/bin/sh", {"-c", line});
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(L"/bin/sh", cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi)) {
        result.err = "could not start " + program;
        fs::remove_all(dir, ec);
        return result;
    }
    // The end of the run is detected by the code file, so the handles are not kept.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    while (!fs::exists(dir / "code", ec)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The leading "0" turns an empty file into 0 rather than an exception from stoi: "3\n" becomes
    // "03\n", which gives 3.
    result.exitCode = std::stoi("0" + slurp(dir / "code"));
    result.out = slurp(dir / "out");
    result.err = slurp(dir / "err");
    fs::remove_all(dir, ec);
    return result;
}

}  // namespace

// Under Wine the Unix name comes from Wine's export and is freed from the process heap once
// copied; otherwise the absolute wide path is narrowed.
std::string readerPath(const std::filesystem::path& path) {
    const std::wstring wide = std::filesystem::absolute(path).wstring();
    if (const UnixName unixName = wineUnixName()) {
        if (char* name = unixName(wide.c_str())) {
            std::string out(name);
            HeapFree(GetProcessHeap(), 0, name);
            return out;
        }
    }
    return platform::narrow(wide);
}

// Windows: CreateProcessW with the arguments quoted for the child's C runtime,
// a merged environment block, and standard output and error read by two threads.
ChildResult runChild(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env) {
    if (wineUnixName() && isLinuxProgram(program))
        return runLinuxProgramUnderWine(program, args, env);
    ChildResult result;
    std::wstring envBlock = environmentBlock(env);
    std::wstring cmd = commandLine(program, args);

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE outRead, outWrite, errRead, errWrite;
    if (!CreatePipe(&outRead, &outWrite, &inherit, 0)) return result;
    if (!CreatePipe(&errRead, &errWrite, &inherit, 0)) {
        CloseHandle(outRead);
        CloseHandle(outWrite);
        return result;
    }
    // Inheritance is on in CreateProcessW, so the read ends are made non-inheritable to stay with
    // the parent.
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nul;
    si.hStdOutput = outWrite;
    si.hStdError = errWrite;
    PROCESS_INFORMATION pi{};
    const std::wstring app = platform::widen(program);
    // The application name is not looked up on the search path, so program must be a path to the
    // file.
    const BOOL started = CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                                        CREATE_UNICODE_ENVIRONMENT, envBlock.data(), nullptr, &si, &pi);
    // The parent's copies of the write ends must close here, or ReadFile would never see the end
    // of the pipes.
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
    if (!started) {
        CloseHandle(outRead);
        CloseHandle(errRead);
        result.err = "could not start " + program;
        return result;
    }
    // Standard error drains on a second thread while this one reads standard output, so a child
    // filling one pipe never stalls.
    std::thread errReader(readAll, errRead, std::ref(result.err));
    readAll(outRead, result.out);
    errReader.join();
    // Waited for after both pipes are drained; exitCode stays -1 if the code cannot be read.
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    if (GetExitCodeProcess(pi.hProcess, &code)) result.exitCode = static_cast<int>(code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return result;
}


// All three standard handles are the NUL device; on a failed start process_ stays null, so
// started() is false.
BackgroundChild::BackgroundChild(const std::string& program, const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& env) {
    std::wstring envBlock = environmentBlock(env);
    std::wstring cmd = commandLine(program, args);
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             &inherit, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = si.hStdOutput = si.hStdError = nul;
    PROCESS_INFORMATION pi{};
    const std::wstring app = platform::widen(program);
    if (CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                       envBlock.data(), nullptr, &si, &pi)) {
        CloseHandle(pi.hThread);
        process_ = pi.hProcess;
    }
    if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
}

BackgroundChild::~BackgroundChild() {
    killHard();
    if (process_) CloseHandle(static_cast<HANDLE>(process_));
}

bool BackgroundChild::started() const { return process_ != nullptr; }

// False without acting when nothing started or the process already exited; process_ is kept, so a
// second call also returns false.
bool BackgroundChild::killHard() {
    const auto h = static_cast<HANDLE>(process_);
    if (!h || WaitForSingleObject(h, 0) == WAIT_OBJECT_0) return false;
    // True only when the exit code read back equals the one passed to TerminateProcess.
    constexpr UINT kKilled = 137;
    if (!TerminateProcess(h, kKilled)) return false;
    WaitForSingleObject(h, INFINITE);
    DWORD code = 0;
    return GetExitCodeProcess(h, &code) && code == kKilled;
}

}  // namespace collector::testing

#else

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstring>

extern char** environ;

namespace collector::testing {

std::string readerPath(const std::filesystem::path& path) { return path.string(); }

namespace {

// The strings of an argv or envp and the pointer array that points into them.
struct CStrings {
    // pointers is rebuilt by each get() and points into strings, so it is valid only while strings
    // is unchanged and the object lives.
    std::vector<std::string> strings;
    std::vector<char*> pointers;
    char** get() {
        pointers.clear();
        for (auto& s : strings) pointers.push_back(s.data());
        pointers.push_back(nullptr);
        return pointers.data();
    }
};

// The test's environment with `env` added.
CStrings environment(const std::map<std::string, std::string>& env) {
    // Names match exactly, entries without '=' are dropped, env's values win, and the result is
    // sorted by name.
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (eq) merged[std::string(*e, static_cast<std::size_t>(eq - *e))] = eq + 1;
    }
    for (const auto& [k, v] : env) merged[k] = v;
    CStrings out;
    for (const auto& [k, v] : merged) out.strings.push_back(k + "=" + v);
    return out;
}

CStrings arguments(const std::string& program, const std::vector<std::string>& args) {
    CStrings out{{program}, {}};
    out.strings.insert(out.strings.end(), args.begin(), args.end());
    return out;
}

}  // namespace

ChildResult runChild(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env) {
    ChildResult result;
    CStrings envStrings = environment(env);
    CStrings argStrings = arguments(program, args);
    char** envp = envStrings.get();
    char** argv = argStrings.get();

    // Close-on-exec: the child gets them only as its standard streams, so a
    // server it leaves running (pg_ctl start) does not keep them open, and
    // children other threads start at the same time do not inherit them.
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The write ends are copied onto descriptors 1 and 2, which stay open across exec; the
    // close-on-exec originals do not.
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, outPipe[0]);
    posix_spawn_file_actions_addclose(&actions, errPipe[0]);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so program must be a path to the file.
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    // Closed in the parent so read returns 0 once the child's copies close.
    close(outPipe[1]);
    close(errPipe[1]);
    if (rc != 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        result.err = "could not start " + program;
        return result;
    }

    // A read of 0 or an error closes that end and sets its fd to -1, which poll ignores; the loop
    // ends when both are closed, or early if poll fails.
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    char buf[65536];
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // exitCode is set only on a normal exit and signal only on a kill by a signal.
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

namespace {
// A full path, since runChild spawns without a PATH search.
constexpr const char* kUnshare = "/usr/bin/unshare";
}

ChildResult runInOwnPidNamespace(const std::string& program, const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& env, bool ownProc) {
    // Example: /bin/true with ownProc gives unshare --pid --fork --mount-proc -- /bin/true; the --
    // stops unshare from reading the program's arguments as its own options.
    std::vector<std::string> all = {"--pid", "--fork"};
    if (ownProc) all.push_back("--mount-proc");
    all.push_back("--");
    all.push_back(program);
    all.insert(all.end(), args.begin(), args.end());
    return runChild(kUnshare, all, env);
}

std::string ownPidNamespaceUnavailable() {
    // Computed once per process: a missing unshare, or a probe of /bin/true with its own /proc
    // that exits nonzero, gives the reason; success gives an empty string.
    static const std::string why = [] {
        if (access(kUnshare, X_OK) != 0) return std::string("there is no ") + kUnshare;
        const ChildResult r = runInOwnPidNamespace("/bin/true", {});
        if (r.exitCode != 0)
            return std::string(kUnshare) + " --pid --fork --mount-proc failed (root is needed): " +
                   r.err;
        return std::string();
    }();
    return why;
}

// All three standard streams are /dev/null; pid_ stays -1 if the spawn fails.
BackgroundChild::BackgroundChild(const std::string& program, const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& env) {
    CStrings envStrings = environment(env);
    CStrings argStrings = arguments(program, args);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argStrings.get(),
                    envStrings.get()) == 0)
        pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
}

BackgroundChild::~BackgroundChild() { killHard(); }

bool BackgroundChild::started() const { return pid_ > 0; }

// pid_ becomes -1 either way, so later calls and the destructor do nothing; a child that had
// already exited is reaped but gives false.
bool BackgroundChild::killHard() {
    if (pid_ <= 0) return false;
    ::kill(pid_, SIGKILL);
    int status = 0;
    const bool reaped = waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return reaped && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace collector::testing

#endif
