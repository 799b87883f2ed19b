#include "program_start.h"

#include "platform.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <spawn.h>
#include <sys/types.h>
extern char** environ;
#endif

namespace collector::platform {

bool startProgramWaitReady(const std::string& program, std::chrono::milliseconds maxWait) {
#ifdef _WIN32
    const std::wstring app = widen(program);
    std::wstring cmd = quoteArgument(app);  // the command line is the path alone
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &si, &pi))
        return false;
    WaitForInputIdle(pi.hProcess, static_cast<DWORD>(maxWait.count()));
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return true;
#else
    (void)maxWait;
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = 0;
    // glibc's posix_spawn returns after the exec, and fails when it failed.
    return posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) == 0;
#endif
}

}  // namespace collector::platform
