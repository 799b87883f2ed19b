#pragma once
// The file an export writes. The data go to a new file with a plain ASCII name
// in the target's folder, which is synced and renamed over the target only
// when complete: a failed or cancelled export leaves an older file of that
// name as it was, and nothing half-written behind.

#include <cstdio>
#include <filesystem>
#include <string>

#include "common/non_copyable.h"

namespace collector {

class ExportFile : NonCopyable {
public:
    ExportFile() = default;
    ~ExportFile();  // removes the temporary file unless committed

    // Checks the target and creates the temporary file beside it, open for
    // writing. False with the reason (UTF-8) when it cannot be made.
    bool create(const std::string& targetUtf8, std::string& why);

    // The open temporary file, and its UTF-8 name (libxlsxwriter takes it on
    // every platform; the Windows build opens it through the wide API).
    std::FILE* handle() const { return file_; }
    const std::string& name() const { return name_; }

    // Closes the handle (before another writer opens the file by name);
    // false when buffered data could not be written.
    bool closeHandle();

    // Makes the temporary file durable and moves it over the target.
    bool commit(std::string& why);

private:
    std::filesystem::path target_;
    std::filesystem::path temp_;
    std::string name_;
    std::FILE* file_ = nullptr;
    bool committed_ = false;
};

}  // namespace collector
