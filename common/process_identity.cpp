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

#ifdef _WIN32

// The MachineGuid the system made when it was installed (the 64-bit view of
// the registry, whichever this program is); empty when it cannot be read.
std::string machineGuid() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0,
                      KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
        return {};
    wchar_t value[128] = {};
    DWORD type = 0;
    DWORD bytes = sizeof value - sizeof(wchar_t);  // the value need not end in a NUL
    const LONG rc = RegQueryValueExW(key, L"MachineGuid", nullptr, &type,
                                     reinterpret_cast<BYTE*>(value), &bytes);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return {};
    std::wstring guid(value, bytes / sizeof(wchar_t));
    while (!guid.empty() && guid.back() == L'\0') guid.pop_back();
    return platform::narrow(guid);
}

// The time the system booted (100 ns units since 1601), as the kernel keeps
// it for every process of the boot (NtQuerySystemInformation's time of day).
// A clock set by hand in between may move it: two processes of one boot then
// take each other for another machine's, whose lease tells; never the other
// way round.
std::optional<std::int64_t> bootTime() {
    struct TimeOfDay {
        LARGE_INTEGER bootTime, currentTime, timeZoneBias;
        ULONG timeZoneId, reserved;
        ULONGLONG bootTimeBias, sleepTimeBias;
    };
    constexpr ULONG kSystemTimeOfDayInformation = 3;
    using Query = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (!ntdll) return std::nullopt;
    // Through void (*)(): a cast between unrelated function types otherwise.
    const auto query = reinterpret_cast<Query>(
        reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "NtQuerySystemInformation")));
    if (!query) return std::nullopt;
    TimeOfDay t{};
    ULONG got = 0;
    if (query(kSystemTimeOfDayInformation, &t, sizeof t, &got) < 0 ||
        got < sizeof t.bootTime || t.bootTime.QuadPart <= 0)
        return std::nullopt;
    return static_cast<std::int64_t>(t.bootTime.QuadPart);
}

#else

// The first word of a small system file; empty when it cannot be read.
std::string firstWord(const char* path) {
    std::ifstream in(path);
    std::string word;
    in >> word;
    return word;
}

std::string linkTarget(const char* path) {
    char target[256];
    const ssize_t n = readlink(path, target, sizeof target);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

#endif

}  // namespace

ProcessSpace ProcessSpace::current() {
    ProcessSpace s;
#ifdef _WIN32
    s.machine = machineGuid();
    const std::optional<std::int64_t> boot = bootTime();
    if (!s.machine.empty() && boot) s.boot = std::to_string(*boot);
#else
    s.machine = firstWord("/etc/machine-id");
    if (s.machine.empty()) s.machine = firstWord("/var/lib/dbus/machine-id");
    s.pidNamespace = linkTarget("/proc/self/ns/pid");
    // The boot ID is random for each boot of each machine, and a namespace's
    // number is unique within a boot: the two name the space even where the
    // machine ID is missing or copied (containers). Process IDs are looked up
    // in /proc, so /proc has to show this process's own namespace (a
    // container given its host's /proc names this process by another ID).
    const bool procShowsOurs = linkTarget("/proc/self") == std::to_string(getpid());
    if (!s.pidNamespace.empty() && procShowsOurs)
        s.boot = firstWord("/proc/sys/kernel/random/boot_id");
#endif
    return s;
}

std::string ProcessSpace::text() const {
    if (boot.empty()) return {};
    return machine + "/" + boot + "/" + pidNamespace;
}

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
        p.space = ProcessSpace::current().text();
        return p;
    }();
    return self;
}

std::string ProcessIdentity::describe() const {
    return host + " pid " + std::to_string(pid);
}

Liveness processLiveness(const ProcessIdentity& who) {
    const ProcessIdentity& self = ProcessIdentity::current();
    if (who == self) return Liveness::Alive;
    // A process ID is looked up only in the space it was given in; the host
    // name proves nothing (machines and containers share names).
    if (who.space.empty() || who.space != self.space) return Liveness::Unknown;
    bool unknown = false;
    const std::optional<std::int64_t> mark = startMark(who.pid, unknown);
    if (!mark) return unknown ? Liveness::Unknown : Liveness::Gone;
    // The same ID given to a process started later is not the old process.
    return *mark == who.start ? Liveness::Alive : Liveness::Gone;
}

}  // namespace collector
