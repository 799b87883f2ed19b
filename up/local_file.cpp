/*
 * Writes a file at chosen byte offsets, through a stdio FILE* on Windows and a POSIX descriptor
 * elsewhere. create() opens the file and sets its length, writeAt() positions every write itself,
 * and close() releases the handle. A failed_ flag is set by any failed step and stays set until
 * the next create(): every later writeAt() then returns false and close() reports false. So
 * create() must come first, and close() is what tells whether the whole file was written.
 */
#include "up/local_file.h"

#include <cstdio>

#include "common/platform.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace collector::up {

LocalFile::~LocalFile() { close(); }

#ifdef _WIN32

bool LocalFile::create(const std::string& path, std::int64_t size) {
    close();
    FILE* f = platform::openFile(path, "wb");
    if (!f) return false;
    file_ = f;
    failed_ = false;
    // The length is set by seeking to size - 1 and writing one zero byte: for size 100 the byte
    // goes at offset 99. A size of 0 leaves the file as "wb" truncated it, empty.
    if (size > 0 && (_fseeki64(f, size - 1, SEEK_SET) != 0 || std::fputc(0, f) == EOF))
        failed_ = true;
    return !failed_;
}

bool LocalFile::writeAt(std::int64_t offset, const char* data, std::size_t n) {
    auto* f = static_cast<FILE*>(file_);
    if (!f || failed_) return false;
    // Flushed at once: the hash of a download reads written bytes back.
    if (_fseeki64(f, offset, SEEK_SET) != 0 || std::fwrite(data, 1, n, f) != n ||
        std::fflush(f) != 0)
        failed_ = true;
    return !failed_;
}

bool LocalFile::close() {
    auto* f = static_cast<FILE*>(file_);
    // With nothing open, close() only reports the flag, so a second close() gives the same answer
    // as the first.
    if (!f) return !failed_;
    if (std::fclose(f) != 0) failed_ = true;
    file_ = nullptr;
    return !failed_;
}

bool LocalFile::isOpen() const { return file_ != nullptr; }

#else

bool LocalFile::create(const std::string& path, std::int64_t size) {
    close();
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) return false;
    // A failed ftruncate keeps fd_ open, so close() still releases it and returns false.
    failed_ = ::ftruncate(fd_, static_cast<off_t>(size)) != 0;
    return !failed_;
}

bool LocalFile::writeAt(std::int64_t offset, const char* data, std::size_t n) {
    if (fd_ < 0 || failed_) return false;
    // pwrite may write fewer bytes than asked. For n = 10 and w = 4, the next turn writes the last
    // 6 bytes at offset + 4. A result of 0 or -1 sets failed_.
    while (n > 0) {
        const ssize_t w = ::pwrite(fd_, data, n, static_cast<off_t>(offset));
        if (w <= 0) {
            failed_ = true;
            return false;
        }
        data += w;
        n -= static_cast<std::size_t>(w);
        offset += w;
    }
    return true;
}

bool LocalFile::close() {
    if (fd_ < 0) return !failed_;
    if (::close(fd_) != 0) failed_ = true;
    fd_ = -1;
    return !failed_;
}

bool LocalFile::isOpen() const { return fd_ >= 0; }

#endif

}  // namespace collector::up
