#pragma once
// Verification of a downloaded update: an Ed25519 detached signature over the
// whole file (libsodium), published as one line of base64 beside the file.

#include <string>
#include <string_view>

namespace collector::up {

enum class SignatureCheck {
    Valid,
    NoKey,         // no public key configured
    BadKey,        // the configured key is not base64 of 32 bytes
    NoSignature,   // the signature text is not base64 of 64 bytes on one line
    Mismatch,      // the file is not the one signed with the key
    FileUnreadable,
};

// `signatureText`: the body of the ".sig" file; a trailing line end is allowed.
// `publicKeyBase64`: base64 of the 32-byte public key.
SignatureCheck verifyFileSignature(const std::string& filePath, std::string_view signatureText,
                                   std::string_view publicKeyBase64);

}  // namespace collector::up
