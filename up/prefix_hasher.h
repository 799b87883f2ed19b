#pragma once
// SHA-256 of a file while it is being written in ranges: the bytes from the
// start of the file on are hashed as they are written; bytes written ahead
// of that (by another range) are read back from the file once the gap before
// them is filled. So the hash is ready when the download ends, and the file
// is never read whole into memory.

#include <sodium.h>

#include <cstdint>
#include <string>

namespace collector::up {

class PrefixHasher {
public:
    PrefixHasher() { restart(); }

    // Starts again from byte 0 (the file is being written anew).
    void restart();
    // Bytes [offset, offset + n) were written to the file.
    void written(std::int64_t offset, const char* data, std::size_t n);
    // Hashes what the file holds from hashedTo() up to `end`. False when the
    // file cannot be read.
    bool catchUp(const std::string& path, std::int64_t end);
    std::int64_t hashedTo() const { return hashedTo_; }
    // The hash, in lower-case hex, of the bytes hashed so far.
    std::string finish();

private:
    crypto_hash_sha256_state state_;
    std::int64_t hashedTo_ = 0;
};

}  // namespace collector::up
