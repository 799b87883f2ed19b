/*
 * Gives the rest of the program one set of calls that take and return UTF-8 strings on every
 * system. On Windows each call converts to UTF-16 for the wide API, and on POSIX the strings pass
 * through unchanged. It covers path conversion, opening and removing files, command-line
 * arguments, locating the executable, and starting other programs. syncFile, replaceFile and
 * syncFolder together let a writer put new content in place durably: sync the temporary file,
 * rename it over the target, then sync the folder. runDirectory, executableSuffix, startProgram
 * and the last three are shared across systems, with per-system branches inside them.
 */
#include "platform.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
// posix_spawn takes the environment explicitly, so startProgram passes the current one through
// this.
extern char** environ;
#endif

namespace collector::platform {

#ifdef _WIN32

std::wstring widen(const std::string& utf8) {
    if (utf8.empty()) return {};
    // The first call with no buffer returns the UTF-16 length needed, and the second call fills a
    // string of exactly that size.
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                      nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(const std::wstring& utf16) {
    if (utf16.empty()) return {};
    // Two passes as in widen: measure the UTF-8 length, then convert into a string of that size.
    const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

// Quotes one argument so that the C runtime's and CommandLineToArgvW's splitting rules give it
// back unchanged. An argument with no blank or quote is used as it is, but an empty one becomes ""
// so it is not lost.
std::wstring quoteArgument(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are literal unless they precede a quote.
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');  // before the closing quote
    out += L'"';
    return out;
}

std::filesystem::path toPath(const std::string& path) { return std::filesystem::path(widen(path)); }

std::string fromPath(const std::filesystem::path& path) { return narrow(path.native()); }

std::FILE* openFile(const std::string& path, const char* mode) {
    std::string m(mode);
    const auto x = m.find('x');
    // The wide fopen is used so that paths outside the ANSI code page still open.
    if (x == std::string::npos) return _wfopen(widen(path).c_str(), widen(m).c_str());
    // The C runtime knows no "x": create the file exclusively, then wrap it.
    m.erase(x, 1);
    HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        // Callers can test errno as on POSIX. Any failure other than an existing file or denied
        // access is reported as ENOENT.
        errno = e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS ? EEXIST
                : e == ERROR_ACCESS_DENIED                          ? EACCES
                                                                    : ENOENT;
        return nullptr;
    }
    // On success the descriptor owns the handle, so from here on only the descriptor is closed.
    // Closing it through _close also releases the handle.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        return nullptr;
    }
    std::FILE* f = _fdopen(fd, m.c_str());
    if (!f) _close(fd);
    return f;
}

bool removeFile(const std::string& path) { return DeleteFileW(widen(path).c_str()) != 0; }

namespace {

// `wide` in the ANSI code page, when every character has a code there.
bool toAnsi(const std::wstring& wide, std::string& out) {
    BOOL lossy = FALSE;
    // WC_NO_BEST_FIT_CHARS makes a character with no exact code set lossy, instead of being
    // swapped for a look-alike.
    const int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(),
                                      static_cast<int>(wide.size()), nullptr, 0, nullptr, &lossy);
    if (lossy || (n == 0 && !wide.empty())) return false;
    out.assign(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()),
                        out.data(), n, nullptr, &lossy);
    return !lossy;
}

}  // namespace

// Gives a path for APIs that take only ANSI strings. The path itself is used if it fits the code
// page, else its short name if that fits. Empty text is returned when neither can be formed.
std::string narrowApiPath(const std::string& path) {
    const std::wstring wide = widen(path);
    std::string ansi;
    if (toAnsi(wide, ansi)) return ansi;
    const DWORD n = GetShortPathNameW(wide.c_str(), nullptr, 0);
    if (n == 0) return {};
    std::wstring shortName(n, L'\0');
    const DWORD len = GetShortPathNameW(wide.c_str(), shortName.data(), n);
    shortName.resize(len);
    return len != 0 && toAnsi(shortName, ansi) ? ansi : std::string();
}

std::vector<std::string> commandLineArguments(int, char**) {
    std::vector<std::string> out;
    int n = 0;
    // The wide command line is read, so the argc and argv parameters are ignored. Index 0, the
    // program name, is skipped to match the POSIX branch.
    wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!wargv) return out;
    for (int i = 1; i < n; ++i) out.push_back(narrow(wargv[i]));
    LocalFree(wargv);
    return out;
}

void useBinaryStandardStreams() {
    std::fflush(stdout);
    std::fflush(stderr);
    // Binary mode stops the runtime from turning "\n" into "\r\n" in output.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    // A console shows the UTF-8 bytes as text.
    SetConsoleOutputCP(CP_UTF8);
}

std::string executablePath() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        // A result equal to the buffer size means the name was cut off. For example, a
        // 300-character path in a 260-character buffer returns 260, so the buffer grows to 520 and
        // the call is repeated.
        if (n < buf.size()) {
            buf.resize(n);
            return narrow(buf);
        }
        buf.resize(buf.size() * 2);  // cut off: try a larger buffer
    }
}

#else

std::filesystem::path toPath(const std::string& path) { return std::filesystem::path(path); }

std::string fromPath(const std::filesystem::path& path) { return path.string(); }

std::FILE* openFile(const std::string& path, const char* mode) {
    return std::fopen(path.c_str(), mode);
}

bool removeFile(const std::string& path) { return std::remove(path.c_str()) == 0; }

std::vector<std::string> commandLineArguments(int argc, char** argv) {
    // Skips argv[0], and copes with argc 0.
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void useBinaryStandardStreams() {}

std::string narrowApiPath(const std::string& path) { return path; }

std::string executablePath() {
    std::error_code ec;
    // On Linux /proc/self/exe links to the running executable.
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}

#endif

std::string runDirectory() {
    // Trailing separators are stripped except a one-character root. For example, "/usr/bin/app"
    // gives "/usr/bin" and "/app" gives "/".
    std::string dir = fromPath(toPath(executablePath()).parent_path());
    while (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
    return dir;
}

const char* executableSuffix() {
#ifdef _WIN32
    return ".exe";
#else
    return "";
#endif
}

#ifdef _WIN32
void* startProcess(const std::string& program, const std::vector<std::string>& args) {
    // Given the application name, CreateProcessW runs exactly that file; the
    // command line only carries the arguments (no shell involved).
    const std::wstring app = widen(program);
    // The program is also passed as the first token, since the started program reads its own name
    // from there.
    std::wstring cmd = quoteArgument(app);
    for (const auto& a : args) cmd += L" " + quoteArgument(widen(a));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // FALSE keeps this process's handles from passing to the child. The caller owns the returned
    // process handle and must close it, while the thread handle is closed at once.
    if (!CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &si, &pi))
        return nullptr;
    CloseHandle(pi.hThread);
    return pi.hProcess;
}
#endif

bool startProgram(const std::string& program, const std::vector<std::string>& args) {
#ifdef _WIN32
    const HANDLE process = startProcess(program, args);
    if (!process) return false;
    CloseHandle(process);
    return true;
#else
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so program must be a path to the file. The child gets this
    // process's environment and is not waited for.
    return posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) == 0;
#endif
}

void blockTerminationSignals() {
#ifndef _WIN32
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Only the calling thread's mask changes, and threads it creates afterwards inherit it.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
#endif
}

bool replaceFile(const std::string& from, const std::string& to) {
#ifdef _WIN32
    // A rename within one volume: the target names either the old or the new
    // file, never a half-written one.
    return MoveFileExW(widen(from).c_str(), widen(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
#else
    // Within one file system, rename replaces the target in one step: the name points to the old
    // file or the new one, never neither.
    return std::rename(from.c_str(), to.c_str()) == 0;
#endif
}

bool syncFile(const std::string& path) {
#ifdef _WIN32
    // Write access is requested because FlushFileBuffers needs a handle opened for writing.
    const HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool ok = FlushFileBuffers(h) != 0;
    CloseHandle(h);
    return ok;
#else
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    // A failed close also counts as a failed sync.
    return (::close(fd) == 0) && ok;
#endif
}

bool syncFolder(const std::string& path) {
#ifdef _WIN32
    (void)path;
    // No folder flush is done here: the write-through move in replaceFile is relied on instead.
    return true;
#else
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    // Syncing the folder makes a rename into it durable, not only the file's contents.
    const bool ok = ::fsync(fd) == 0;
    return (::close(fd) == 0) && ok;
#endif
}

}  // namespace collector::platform
