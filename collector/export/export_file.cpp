/*
 * Writes an export through a temporary file. create picks a free random name beside the target and
 * opens it exclusively. The caller then writes through the handle or by name. commit flushes,
 * syncs and closes the file, then replaces the target with it. The destructor closes any open
 * handle and deletes the temporary file unless commit succeeded, so a failed export leaves the
 * target as it was.
 */
#include "export/export_file.h"

#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "common/platform.h"

namespace collector {
namespace {

namespace fs = std::filesystem;

bool syncFile(std::FILE* f) {
#ifdef _WIN32
    return FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)))) != 0;
#else
    return ::fsync(fileno(f)) == 0;
#endif
}

std::string reason(const char* what, const std::string& subject) {
    return std::string(what) + subject + ": " + std::strerror(errno);
}

}  // namespace

ExportFile::~ExportFile() {
    if (file_) std::fclose(file_);
    if (!temp_.empty() && !committed_) {
        std::error_code ec;
        fs::remove(temp_, ec);
    }
}

bool ExportFile::create(const std::string& targetUtf8, std::string& why) {
    target_ = platform::toPath(targetUtf8);
    std::error_code ec;
    if (target_.filename().empty()) {
        why = targetUtf8 + " names no file";
        return false;
    }
    if (fs::is_directory(target_, ec)) {
        why = targetUtf8 + " is a folder";
        return false;
    }
    fs::path folder = target_.parent_path();
    if (folder.empty()) folder = ".";
    std::random_device seed;
    std::mt19937_64 random(seed());
    // Up to 16 random names are tried. Mode "x" makes the open fail with EEXIST when a name is
    // taken, and that is the only error that leads to another try.
    for (int attempt = 0; attempt < 16; ++attempt) {
        char name[48];
        std::snprintf(name, sizeof name, ".collector-export-%016llx.tmp",
                      static_cast<unsigned long long>(random()));
        const fs::path candidate = folder / name;
        const std::string utf8 = platform::fromPath(candidate);
        errno = 0;
        if (std::FILE* f = platform::openFile(utf8, "wbx")) {
            file_ = f;
            temp_ = candidate;
            name_ = utf8;
            return true;
        }
        if (errno != EEXIST) {
            why = reason("cannot write in the folder ", platform::fromPath(folder));
            return false;
        }
    }
    why = "cannot find a free temporary file name in " + platform::fromPath(folder);
    return false;
}

bool ExportFile::closeHandle() {
    if (!file_) return true;
    const bool ok = std::fclose(file_) == 0;
    file_ = nullptr;
    return ok;
}

bool ExportFile::commit(std::string& why) {
    const std::string target = platform::fromPath(target_);
    errno = 0;
    // Opened for update: Windows flushes only a handle that may write.
    if (!file_) file_ = platform::openFile(name_, "r+b");
    const bool synced = file_ && std::fflush(file_) == 0 && syncFile(file_);
    // The sync's errno is saved because closing may overwrite it, so the reason reported comes
    // from the first step that failed.
    const int syncErrno = errno;
    const bool closed = closeHandle();
    if (!synced || !closed) {
        errno = syncErrno ? syncErrno : errno;
        why = reason("cannot write ", target);
        return false;
    }
    if (!platform::replaceFile(platform::fromPath(temp_), target)) {
        why = reason("cannot replace ", target);
        return false;
    }
    // This is set only after the replace. The destructor therefore removes the temporary file on
    // every earlier failure.
    committed_ = true;
    return true;
}

}  // namespace collector
