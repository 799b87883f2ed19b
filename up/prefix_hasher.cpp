/*
 * Computes SHA-256 over the file prefix that is already complete, and hashedTo_ marks where that
 * prefix ends. written() extends the prefix only with a range that reaches or crosses hashedTo_;
 * catchUp() reads the rest back from disk up to a given end. finish() works on a copy of the
 * state, so hashing can continue after it. restart() is needed whenever the file is begun anew.
 */
#include "up/prefix_hasher.h"

#include <cstdio>
#include <vector>

#include "common/platform.h"

namespace collector::up {

void PrefixHasher::restart() {
    crypto_hash_sha256_init(&state_);
    hashedTo_ = 0;
}

void PrefixHasher::written(std::int64_t offset, const char* data, std::size_t n) {
    const std::int64_t end = offset + static_cast<std::int64_t>(n);
    // With hashedTo_ = 100, a write of 40 bytes at offset 80 ends at 120: skip is 20, the last 20
    // bytes are hashed, and hashedTo_ becomes 120. A write at 150 is left for catchUp().
    if (offset > hashedTo_ || end <= hashedTo_) return;  // ahead of the prefix, or behind it
    const auto skip = static_cast<std::size_t>(hashedTo_ - offset);
    crypto_hash_sha256_update(&state_, reinterpret_cast<const unsigned char*>(data) + skip,
                              n - skip);
    hashedTo_ = end;
}

bool PrefixHasher::catchUp(const std::string& path, std::int64_t end) {
    if (end <= hashedTo_) return true;
    std::FILE* f = platform::openFile(path, "rb");
    if (!f) return false;
#ifdef _WIN32
    bool ok = _fseeki64(f, hashedTo_, SEEK_SET) == 0;
#else
    bool ok = fseeko(f, static_cast<off_t>(hashedTo_), SEEK_SET) == 0;
#endif
    std::vector<unsigned char> block(1 << 20);
    // The file is read in 1 MiB blocks. If the file ends before `end`, fread returns 0 and the
    // result is false. hashedTo_ then stays at the last byte actually hashed.
    while (ok && hashedTo_ < end) {
        const auto want = static_cast<std::size_t>(
            std::min<std::int64_t>(end - hashedTo_, static_cast<std::int64_t>(block.size())));
        const std::size_t got = std::fread(block.data(), 1, want, f);
        if (got == 0) {
            ok = false;
            break;
        }
        crypto_hash_sha256_update(&state_, block.data(), got);
        hashedTo_ += static_cast<std::int64_t>(got);
    }
    std::fclose(f);
    return ok;
}

std::string PrefixHasher::finish() {
    // The final step consumes the state, so it runs on a copy and state_ can take more bytes.
    crypto_hash_sha256_state copy = state_;
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&copy, digest);
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

}  // namespace collector::up
