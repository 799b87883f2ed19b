/*
 * Verifies an Ed25519 detached signature over a whole downloaded file with libsodium. The key and
 * the signature each arrive as one line of standard base64 and are decoded to their exact byte
 * counts before the file is read into memory and checked. Each failure maps to its own
 * SignatureCheck value, so the caller can tell a missing or malformed key from a missing
 * signature, an unreadable file or a mismatch.
 */
#include "up/signature.h"

#include <sodium.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "common/platform.h"

namespace collector::up {
namespace {

// Decodes one line of standard base64 into exactly `expected` bytes.
bool decodeLine(std::string_view text, unsigned char* out, std::size_t expected) {
    // Only one trailing line end, CRLF or LF, is dropped; any CR or LF still inside means more
    // than one line and is refused on the next line.
    if (text.size() >= 2 && text.substr(text.size() - 2) == "\r\n") text.remove_suffix(2);
    else if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (text.empty() || text.find_first_of("\r\n") != std::string_view::npos) return false;
    std::size_t n = 0;
    const char* end = nullptr;
    // A null ignore set means no whitespace is skipped; decoding fails when the data would exceed
    // `expected` bytes.
    if (sodium_base642bin(out, expected, text.data(), text.size(), nullptr, &n, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return false;
    // Both checks are needed: n rejects text that decodes to fewer bytes, and end rejects trailing
    // characters the decoder stopped before.
    return n == expected && end == text.data() + text.size();
}

}  // namespace

SignatureCheck verifyFileSignature(const std::string& filePath, std::string_view signatureText,
                                   std::string_view publicKeyBase64) {
    // Only a negative result is a failure; 1 (already initialised) goes on.
    if (sodium_init() < 0) return SignatureCheck::FileUnreadable;
    if (publicKeyBase64.empty()) return SignatureCheck::NoKey;
    unsigned char key[crypto_sign_PUBLICKEYBYTES];
    // The key is checked first, so a bad key is reported even when the signature is bad too.
    if (!decodeLine(publicKeyBase64, key, sizeof key)) return SignatureCheck::BadKey;
    unsigned char sig[crypto_sign_BYTES];
    if (!decodeLine(signatureText, sig, sizeof sig)) return SignatureCheck::NoSignature;

    std::ifstream in(platform::toPath(filePath), std::ios::binary);
    if (!in) return SignatureCheck::FileUnreadable;
    // The detached verify takes one buffer, so the whole file is read; bad() catches a read error,
    // while the eof and fail bits from reaching the end are expected.
    const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in),
                                           std::istreambuf_iterator<char>()};
    if (in.bad()) return SignatureCheck::FileUnreadable;
    return crypto_sign_verify_detached(sig, bytes.data(), bytes.size(), key) == 0
               ? SignatureCheck::Valid
               : SignatureCheck::Mismatch;
}

}  // namespace collector::up
