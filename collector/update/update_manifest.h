#pragma once
// The signed manifest of a published update: the version, the file's size
// and its SHA-256, signed with Ed25519 (libsodium). The publisher's tool
// writes it, the updater checks it. Served as one text file beside the
// update, at the update address + ".sig":
//
//   collector-update-manifest
//   version=v0.2
//   size=123456
//   sha256=<64 lower-case hex digits>
//   signature=<base64 of the 64-byte Ed25519 signature over the four lines above>
//
// Line ends are LF (CR LF is accepted when read). The signature covers the
// version and the size as well as the bytes: an older signed build cannot be
// served as a newer version, nor one version's file under another version.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace collector::manifest {

struct Manifest {
    std::string version;
    std::int64_t size = 0;
    std::string sha256;  // 64 lower-case hex digits
};

// The signed text: the first four lines, each ending with LF.
std::string signedPart(const Manifest& m);

// The whole .sig file for `m`, signed with the 64-byte secret key.
std::string signManifest(const Manifest& m, const unsigned char* secretKey);

enum class Check {
    Valid,
    NoKey,         // no public key
    BadKey,        // the key is not base64 of 32 bytes
    Malformed,     // not a manifest in the format above
    BadSignature,  // not signed with the key
};

// Reads `text` (the .sig file) into `out` and checks its signature with the
// base64 public key. `out` is filled only when the result is Valid.
Check verifyManifest(std::string_view text, std::string_view publicKeyBase64, Manifest& out);

// The size and SHA-256 of a file, read in blocks (never the whole file in
// memory). `keepGoing` is asked between blocks; false stops (the result is
// then false). False when the file cannot be read.
bool hashFile(const std::string& path, std::int64_t& size, std::string& sha256Hex,
              const std::function<bool()>& keepGoing = {});

// Base64 (standard alphabet) of bytes, and one line of it back into exactly
// `expected` bytes (a trailing LF or CR LF is allowed).
std::string toBase64(const unsigned char* data, std::size_t n);
bool fromBase64Line(std::string_view text, unsigned char* out, std::size_t expected);

}  // namespace collector::manifest
