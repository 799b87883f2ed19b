#include "process_identity.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#endif

#include <optional>

#include "platform.h"

namespace collector {
namespace {

#ifdef _WIN32

// The creation time of process `pid` (100 ns units), empty when it is gone.
std::optional<std::int64_t> startMark(std::int64_t pid, bool& unknown) {
    unknown = false;
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!h) {
        // Access denied means the process exists but belongs to someone else.
        if (GetLastError() == ERROR_ACCESS_DENIED) unknown = true;
        return std::nullopt;
    }
    FILETIME created{}, exited{}, kernel{}, user{};
    std::optional<std::int64_t> mark;
    DWORD code = 0;
    if (GetProcessTimes(h, &created, &exited, &kernel, &user) && GetExitCodeProcess(h, &code) &&
        code == STILL_ACTIVE)
        mark = (static_cast<std::int64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    CloseHandle(h);
    return mark;
}

#else

// The start time of process `pid` in clock ticks since boot (field 22 of
// /proc/PID/stat), empty when it is gone.
std::optional<std::int64_t> startMark(std::int64_t pid, bool& unknown) {
    unknown = false;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!in || !std::getline(in, line)) {
        // No /proc: the process ID alone can be checked.
        if (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) unknown = true;
        return std::nullopt;
    }
    // The command name in parentheses may hold blanks: read after its end.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    // Fields 3.. follow the name: the state is field 3, the start time 22.
    // A process that ended but was not reaped yet (Z, X) is gone all the
    // same: it will never write again.
    for (int n = 3; n <= 22 && (fields >> field); ++n) {
        if (n == 3 && (field == "Z" || field == "X")) return std::nullopt;
        if (n == 22) return std::stoll(field);
    }
    return std::nullopt;
}

#endif

}  // namespace

std::string hostName() {
#ifdef _WIN32
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (!GetComputerNameW(name, &size)) return {};
    return platform::narrow(std::wstring(name, size));
#else
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
#endif
}

const ProcessIdentity& ProcessIdentity::current() {
    static const ProcessIdentity self = [] {
        ProcessIdentity p;
        p.host = hostName();
#ifdef _WIN32
        p.pid = static_cast<std::int64_t>(GetCurrentProcessId());
#else
        p.pid = static_cast<std::int64_t>(getpid());
#endif
        bool unknown = false;
        p.start = startMark(p.pid, unknown).value_or(0);
        return p;
    }();
    return self;
}

std::string ProcessIdentity::describe() const {
    return host + " pid " + std::to_string(pid);
}

Liveness processLiveness(const ProcessIdentity& who) {
    if (who.host != hostName()) return Liveness::Unknown;
    if (who == ProcessIdentity::current()) return Liveness::Alive;
    bool unknown = false;
    const std::optional<std::int64_t> mark = startMark(who.pid, unknown);
    if (!mark) return unknown ? Liveness::Unknown : Liveness::Gone;
    // The same ID given to a process started later is not the old process.
    return *mark == who.start ? Liveness::Alive : Liveness::Gone;
}

}  // namespace collector
