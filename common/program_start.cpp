#include "program_start.h"

#include <filesystem>
#include <thread>
#include "platform.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
extern char** environ;
#endif

namespace collector::platform {

bool startProgramWaitReady(const std::string& program, std::chrono::milliseconds maxWait) {
#ifdef _WIN32
    // Its own CreateProcessW, the thread's handle kept until the process is
    // looked at: Wine reports a Unix program (a test's stand-in) started
    // with its thread's handle closed at once as failed.
    const std::wstring app = widen(program);
    std::wstring cmd = quoteArgument(app);  // the command line is the path alone
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &si, &pi))
        return false;
    WaitForInputIdle(pi.hProcess, static_cast<DWORD>(maxWait.count()));
    DWORD code = STILL_ACTIVE;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code == STILL_ACTIVE || code == 0;
#else
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = 0;
    // glibc's posix_spawn returns after the exec, and fails when it failed.
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
    // A program that cannot run (a missing library, a broken file) ends at
    // once with a failure; one that runs is still running, or ended well.
    const auto until = std::chrono::steady_clock::now() + maxWait;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (r < 0) return true;  // reaped elsewhere: it did start
        if (std::chrono::steady_clock::now() >= until) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
#endif
}

}  // namespace collector::platform
