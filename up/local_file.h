#pragma once
// A file written at byte offsets, by one thread at a time.

#include <cstdint>
#include <string>

#include "common/non_copyable.h"

namespace collector::up {

class LocalFile : NonCopyable {
public:
    LocalFile() = default;
    ~LocalFile();

    // Creates (or truncates) the file and sets its length to `size`.
    bool create(const std::string& path, std::int64_t size);
    bool writeAt(std::int64_t offset, const char* data, std::size_t n);
    // Flushes and closes; false when a write or the close failed.
    bool close();
    bool isOpen() const;

private:
#ifdef _WIN32
    void* file_ = nullptr;  // FILE*
#else
    int fd_ = -1;
#endif
    bool failed_ = false;
};

}  // namespace collector::up
