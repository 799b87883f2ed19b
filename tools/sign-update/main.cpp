// sign-update: the publisher's side of update signatures.
//
//   sign-update keygen PUBFILE SECFILE   new key pair; PUBFILE gets the base64
//                                        public key (the value of
//                                        COLLECTOR_UPDATE_PUBKEY), SECFILE the
//                                        base64 secret key (mode 0600)
//   sign-update sign SECFILE FILE        prints the signature line for FILE:
//                                        base64 of the 64-byte detached
//                                        Ed25519 signature (serve it as FILE.sig)
//   sign-update verify PUBFILE FILE SIG  checks FILE against the signature
//                                        file SIG; exit 0 when it is valid
#include <sodium.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "common/platform.h"

namespace {

int usage() {
    std::cerr << "usage: sign-update keygen PUBFILE SECFILE\n"
                 "       sign-update sign SECFILE FILE > FILE.sig\n"
                 "       sign-update verify PUBFILE FILE FILE.sig\n";
    return 2;
}

bool readFile(const std::string& path, std::string& out) {
    std::ifstream in(collector::platform::toPath(path), std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

std::string toBase64(const unsigned char* data, std::size_t n) {
    std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating zero
    return out;
}

// The base64 text of a key or signature file: one line, a line end allowed.
bool fromBase64Line(std::string text, unsigned char* out, std::size_t expected) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::size_t n = 0;
    if (sodium_base642bin(out, expected, text.data(), text.size(), nullptr, &n, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return false;
    return n == expected;
}

bool writeFile(const std::string& path, const std::string& content, bool secret) {
#ifndef _WIN32
    if (secret) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) return false;
        const bool ok = ::write(fd, content.data(), content.size()) ==
                        static_cast<ssize_t>(content.size());
        return (::close(fd) == 0) && ok;
    }
#else
    (void)secret;
#endif
    std::ofstream f(collector::platform::toPath(path), std::ios::binary | std::ios::trunc);
    f << content;
    f.flush();
    return static_cast<bool>(f);
}

int keygen(const std::string& pubPath, const std::string& secPath) {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    const bool ok = writeFile(secPath, toBase64(sk, sizeof sk) + "\n", true) &&
                    writeFile(pubPath, toBase64(pk, sizeof pk) + "\n", false);
    sodium_memzero(sk, sizeof sk);
    if (!ok) {
        std::cerr << "sign-update: cannot write the key files\n";
        return 1;
    }
    return 0;
}

int sign(const std::string& secPath, const std::string& filePath) {
    std::string secText, file;
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    if (!readFile(secPath, secText) || !fromBase64Line(secText, sk, sizeof sk)) {
        std::cerr << "sign-update: " << secPath << " holds no secret key\n";
        return 1;
    }
    sodium_memzero(secText.data(), secText.size());
    if (!readFile(filePath, file)) {
        std::cerr << "sign-update: cannot read " << filePath << "\n";
        sodium_memzero(sk, sizeof sk);
        return 1;
    }
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(file.data()),
                         file.size(), sk);
    sodium_memzero(sk, sizeof sk);
    std::cout << toBase64(sig, sizeof sig) << "\n";
    return std::cout.good() ? 0 : 1;
}

int verify(const std::string& pubPath, const std::string& filePath, const std::string& sigPath) {
    std::string pubText, sigText, file;
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sig[crypto_sign_BYTES];
    if (!readFile(pubPath, pubText) || !fromBase64Line(pubText, pk, sizeof pk)) {
        std::cerr << "sign-update: " << pubPath << " holds no public key\n";
        return 1;
    }
    if (!readFile(sigPath, sigText) || !fromBase64Line(sigText, sig, sizeof sig)) {
        std::cerr << "sign-update: " << sigPath << " holds no signature\n";
        return 1;
    }
    if (!readFile(filePath, file)) {
        std::cerr << "sign-update: cannot read " << filePath << "\n";
        return 1;
    }
    if (crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(file.data()),
                                    file.size(), pk) != 0) {
        std::cerr << "sign-update: the signature does not match\n";
        return 1;
    }
    std::cout << "good signature\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) {
        std::cerr << "sign-update: libsodium could not be initialised\n";
        return 1;
    }
    const std::vector<std::string> args = collector::platform::commandLineArguments(argc, argv);
    collector::platform::useBinaryStandardStreams();
    if (args.size() == 3 && args[0] == "keygen") return keygen(args[1], args[2]);
    if (args.size() == 3 && args[0] == "sign") return sign(args[1], args[2]);
    if (args.size() == 4 && args[0] == "verify") return verify(args[1], args[2], args[3]);
    return usage();
}
