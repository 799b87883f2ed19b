/*
 * Builds, signs and checks the five-line update manifest, and hashes an update file, all with
 * libsodium. signManifest and verifyManifest both go through signedPart, so the signer and the
 * checker work over the same bytes. verifyManifest splits the text, parses each field, rebuilds
 * the signed bytes from the parsed fields and checks the Ed25519 signature over them. hashFile
 * streams a file through incremental SHA-256, giving a size and a hex digest in the manifest's own
 * form. toBase64 and fromBase64Line carry keys and signatures in the standard alphabet.
 */
#include "update/update_manifest.h"

#include <sodium.h>

#include <cstdio>
#include <vector>

#include "common/platform.h"

namespace collector::manifest {
namespace {

constexpr std::string_view kHeader = "collector-update-manifest";

// Accepts exactly 64 lower-case hex digits, the form sodium_bin2hex gives in hashFile; upper-case
// digits are refused, so each hash has one spelling.
bool isHex64(std::string_view s) {
    if (s.size() != 64) return false;
    for (const char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// "key=value" with exactly this key.
bool field(std::string_view line, std::string_view key, std::string_view& value) {
    // The line must be longer than the key and have '=' right after it: with key "size", "size=12"
    // gives "12", while "sizes=12" and "size" are refused; "size=" gives an empty value, left for
    // the caller to judge.
    if (line.size() <= key.size() || line.substr(0, key.size()) != key ||
        line[key.size()] != '=')
        return false;
    value = line.substr(key.size() + 1);
    return true;
}

bool parseSize(std::string_view s, std::int64_t& out) {
    // At most 18 digits keeps n * 10 + digit below the int64 limit, so the loop cannot overflow; a
    // leading zero is refused so each size has one spelling, e.g. "012" fails while "0" passes.
    if (s.empty() || s.size() > 18) return false;
    if (s.size() > 1 && s.front() == '0') return false;
    std::int64_t n = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    out = n;
    return true;
}

// Splits into lines at LF, dropping a CR before it; the text must end with
// a line end, and nothing follows the last one.
bool splitLines(std::string_view text, std::vector<std::string_view>& lines) {
    while (!text.empty()) {
        const auto lf = text.find('\n');
        // Text that does not end with LF leaves a tail without one and fails the whole split;
        // empty text gives no lines, which the caller's count of five then rejects.
        if (lf == std::string_view::npos) return false;
        std::string_view line = text.substr(0, lf);
        // Only one CR directly before the LF is dropped, so "x\r\r\n" keeps one CR in the line.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        text.remove_prefix(lf + 1);
    }
    return true;
}

}  // namespace

// The header and three fields, each followed by LF: version v0.2 and size 123456 give
// "version=v0.2\nsize=123456\n" between the header and the sha256 line.
std::string signedPart(const Manifest& m) {
    return std::string(kHeader) + "\nversion=" + m.version + "\nsize=" + std::to_string(m.size) +
           "\nsha256=" + m.sha256 + "\n";
}

std::string signManifest(const Manifest& m, const unsigned char* secretKey) {
    const std::string body = signedPart(m);
    unsigned char sig[crypto_sign_BYTES];
    // The detached signature is made over the body only; the signature line is appended after it
    // and is not itself signed.
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(body.data()),
                         body.size(), secretKey);
    return body + "signature=" + toBase64(sig, sizeof sig) + "\n";
}

Check verifyManifest(std::string_view text, std::string_view publicKeyBase64, Manifest& out) {
    // A failed libsodium start is reported as BadKey, Check having no value of its own for it.
    if (sodium_init() < 0) return Check::BadKey;
    if (publicKeyBase64.empty()) return Check::NoKey;
    unsigned char key[crypto_sign_PUBLICKEYBYTES];
    // The key must decode to exactly crypto_sign_PUBLICKEYBYTES bytes.
    if (!fromBase64Line(publicKeyBase64, key, sizeof key)) return Check::BadKey;

    std::vector<std::string_view> lines;
    // Exactly the header and four field lines in fixed order; any extra line, an empty one
    // included, makes the text Malformed.
    if (!splitLines(text, lines) || lines.size() != 5 || lines[0] != kHeader) return Check::Malformed;
    Manifest m;
    std::string_view version, size, hash, signature;
    if (!field(lines[1], "version", version) || !field(lines[2], "size", size) ||
        !field(lines[3], "sha256", hash) || !field(lines[4], "signature", signature))
        return Check::Malformed;
    // The version has no format check of its own; the signature over the rebuilt text is what
    // binds it.
    m.version = std::string(version);
    if (!parseSize(size, m.size) || !isHex64(hash)) return Check::Malformed;
    m.sha256 = std::string(hash);
    unsigned char sig[crypto_sign_BYTES];
    // A signature that is not base64 of exactly crypto_sign_BYTES bytes counts as Malformed, not
    // as BadSignature.
    if (!fromBase64Line(signature, sig, sizeof sig)) return Check::Malformed;

    // The signature is checked over the text as rebuilt from the fields, so
    // what was checked is exactly what is used.
    const std::string body = signedPart(m);
    if (crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(body.data()),
                                    body.size(), key) != 0)
        return Check::BadSignature;
    // `out` is written only here, after the signature passed, so a rejected manifest leaves the
    // caller's struct as it was.
    out = std::move(m);
    return Check::Valid;
}

bool hashFile(const std::string& path, std::int64_t& size, std::string& sha256Hex,
              const std::function<bool()>& keepGoing) {
    // Size and digest are written only on success; a stop from keepGoing or a read error leaves
    // both untouched.
    if (sodium_init() < 0) return false;
    std::FILE* f = platform::openFile(path, "rb");
    if (!f) return false;
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    // 1 MiB blocks in a heap buffer, so memory use stays flat whatever the file's size.
    std::vector<unsigned char> block(1 << 20);
    std::int64_t total = 0;
    bool ok = true;
    for (;;) {
        // keepGoing is asked before every read, the first included, so a stop can come before any
        // byte is read.
        if (keepGoing && !keepGoing()) {
            ok = false;
            break;
        }
        const std::size_t n = std::fread(block.data(), 1, block.size(), f);
        if (n > 0) {
            crypto_hash_sha256_update(&state, block.data(), n);
            total += static_cast<std::int64_t>(n);
        }
        // A short read ends the loop, and ferror tells end of file from a failure; a file whose
        // size is an exact multiple of the block ends with one extra read returning 0.
        if (n < block.size()) {
            ok = !std::ferror(f);
            break;
        }
    }
    // The file is closed on every path before the result is decided.
    std::fclose(f);
    if (!ok) return false;
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    size = total;
    sha256Hex = hex;
    return true;
}

std::string toBase64(const unsigned char* data, std::size_t n) {
    // sodium_base64_encoded_len counts the terminating zero that sodium_bin2base64 writes, so the
    // string is one longer and is trimmed after.
    std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating zero
    return out;
}

bool fromBase64Line(std::string_view text, unsigned char* out, std::size_t expected) {
    // One trailing CR LF or LF is removed; any other line break left inside fails the next check.
    if (text.size() >= 2 && text.substr(text.size() - 2) == "\r\n") text.remove_suffix(2);
    else if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (text.empty() || text.find_first_of("\r\n") != std::string_view::npos) return false;
    std::size_t n = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out, expected, text.data(), text.size(), nullptr, &n, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return false;
    // Both are required: fewer decoded bytes than `expected`, or input left unparsed, is refused,
    // and no whitespace is ignored since the ignore set is null.
    return n == expected && end == text.data() + text.size();
}

}  // namespace collector::manifest
