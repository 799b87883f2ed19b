// sign-update: the publisher's side of update signatures.
//
//   sign-update keygen PUB SEC            new key pair: PUB gets the base64
//                                         public key (the value of
//                                         COLLECTOR_UPDATE_PUBKEY), SEC the
//                                         base64 secret key (mode 0600). An
//                                         existing file is never overwritten.
//                                         Names the files it wrote.
//   sign-update sign SEC FILE VERSION     prints the signed manifest of FILE
//                                         published as VERSION (serve it as
//                                         FILE.sig); only when FILE was built
//                                         as VERSION
//   sign-update verify PUB FILE SIG VERSION
//                                         exit 0 only when SIG is a manifest
//                                         signed with the key of PUB that names
//                                         VERSION and FILE's size and SHA-256
#include <sodium.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "common/handoff_file.h"
#include "tools/sign-update/built_in_version.h"
#include "update/update_manifest.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "common/platform.h"

namespace {

using namespace collector;

// Prints the three command forms to standard error and returns exit status 2, which main gives for
// any argument list that matches no command.
int usage() {
    std::cerr << "usage: sign-update keygen PUB SEC\n"
                 "       sign-update sign SEC FILE VERSION > FILE.sig\n"
                 "       sign-update verify PUB FILE FILE.sig VERSION\n";
    return 2;
}

// Reads the whole file as bytes into `out`; false when it cannot be opened or a read error sets
// badbit, while reaching its end is no failure.
bool readFile(const std::string& path, std::string& out) {
    std::ifstream in(collector::platform::toPath(path), std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Creates `path` only when it does not exist yet.
bool writeNewFile(const std::string& path, const std::string& content, bool secret) {
#ifndef _WIN32
    // O_EXCL makes open fail on an existing path, so the existence test and the creation are one
    // step; the secret key gets mode 0600, the public key 0644.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, secret ? 0600 : 0644);
    if (fd < 0) return false;
    const bool ok =
        ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    // The descriptor is closed even after a short write; true needs both a full write and a
    // successful close.
    return (::close(fd) == 0) && ok;
#else
    (void)secret;  // the folder's access rules protect the file on Windows
    // "wbx" opens for exclusive creation, so an existing file makes this fail as O_EXCL does on
    // other systems.
    std::FILE* f = collector::platform::openFile(path, "wbx");
    if (!f) return false;
    const bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
    return (std::fclose(f) == 0) && ok;
#endif
}

int keygen(const std::string& pubPath, const std::string& secPath) {
    std::error_code ec;
    for (const auto& p : {pubPath, secPath}) {
        // An error while testing existence is treated like an existing file, so keygen stops
        // before writing anything.
        if (std::filesystem::exists(collector::platform::toPath(p), ec) || ec) {
            std::cerr << "sign-update: " << p << " exists; a key file is never overwritten\n";
            return 1;
        }
    }
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    // The raw key bytes are zeroed as soon as their base64 text exists, and that text after both
    // writes.
    std::string secText = manifest::toBase64(sk, sizeof sk) + "\n";
    sodium_memzero(sk, sizeof sk);
    // The secret file is written first; when that fails the public file is not written.
    const bool ok = writeNewFile(secPath, secText, true) &&
                    writeNewFile(pubPath, manifest::toBase64(pk, sizeof pk) + "\n", false);
    sodium_memzero(secText.data(), secText.size());
    if (!ok) {
        std::cerr << "sign-update: cannot write the key files\n";
        return 1;
    }
    std::cout << "wrote the public key to " << pubPath
              << " (the value of COLLECTOR_UPDATE_PUBKEY)\n"
                 "wrote the secret key to "
              << secPath << " (keep it offline: it signs updates)\n";
    std::cout.flush();
    // Exit status 1 when the report could not be written to standard output.
    return std::cout.good() ? 0 : 1;
}

bool checkVersion(const std::string& version) {
    if (handoff::isSafeVersion(version)) return true;
    std::cerr << "sign-update: version '" << version
              << "' cannot be published: use only ASCII letters, digits, '.', '-' and '_'\n";
    return false;
}

// The program must call itself the version it is published as: a build that
// reports an older version would hand off to the same update at every start.
bool checkBuiltInVersion(const std::string& filePath, const std::string& version) {
    // A build holds exactly one marker; none, several, or one naming another version each get
    // their own message, and all make sign refuse.
    std::set<std::string> built;
    if (!signing::findBuiltInVersions(filePath, built)) {
        std::cerr << "sign-update: cannot read " << filePath << "\n";
        return false;
    }
    if (built.size() == 1 && *built.begin() == version) return true;
    if (built.empty()) {
        std::cerr << "sign-update: " << filePath
                  << " names no built-in version: it is not a build of collector\n";
    } else if (built.size() > 1) {
        std::cerr << "sign-update: " << filePath << " names several built-in versions:";
        for (const auto& v : built) std::cerr << " '" << v << "'";
        std::cerr << "\n";
    } else {
        std::cerr << "sign-update: " << filePath << " was built as version '" << *built.begin()
                  << "', not '" << version << "': build it with -DCOLLECTOR_VERSION=" << version
                  << "\n";
    }
    return false;
}

// The version's characters and the file's built-in version are checked before the secret key is
// read; exit 0 only when the manifest reached standard output.
int sign(const std::string& secPath, const std::string& filePath, const std::string& version) {
    if (!checkVersion(version)) return 1;
    if (!checkBuiltInVersion(filePath, version)) return 1;
    std::string secText;
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    const bool haveKey = readFile(secPath, secText) &&
                         manifest::fromBase64Line(secText, sk, sizeof sk);
    // The key's base64 text is zeroed whether or not decoding worked.
    sodium_memzero(secText.data(), secText.size());
    if (!haveKey) {
        std::cerr << "sign-update: " << secPath << " holds no secret key\n";
        return 1;
    }
    manifest::Manifest m;
    m.version = version;
    // hashFile fills the manifest's size and SHA-256; the key is zeroed on this failure path too.
    if (!manifest::hashFile(filePath, m.size, m.sha256)) {
        std::cerr << "sign-update: cannot read " << filePath << "\n";
        sodium_memzero(sk, sizeof sk);
        return 1;
    }
    // The manifest is printed with nothing added, so standard output can be redirected straight to
    // FILE.sig.
    const std::string text = manifest::signManifest(m, sk);
    sodium_memzero(sk, sizeof sk);
    std::cout << text;
    std::cout.flush();
    return std::cout.good() ? 0 : 1;
}

int verify(const std::string& pubPath, const std::string& filePath, const std::string& sigPath,
           const std::string& version) {
    std::string pubText, sigText;
    if (!readFile(pubPath, pubText)) {
        std::cerr << "sign-update: cannot read " << pubPath << "\n";
        return 1;
    }
    if (!readFile(sigPath, sigText)) {
        std::cerr << "sign-update: cannot read " << sigPath << "\n";
        return 1;
    }
    manifest::Manifest m;
    // NoKey and BadKey both mean the public key file is unusable and get one message; only Valid
    // goes on.
    switch (manifest::verifyManifest(sigText, pubText, m)) {
        case manifest::Check::Valid:
            break;
        case manifest::Check::NoKey:
        case manifest::Check::BadKey:
            std::cerr << "sign-update: " << pubPath << " holds no public key\n";
            return 1;
        case manifest::Check::Malformed:
            std::cerr << "sign-update: " << sigPath << " is not a signed manifest\n";
            return 1;
        case manifest::Check::BadSignature:
            std::cerr << "sign-update: the signature does not match the key\n";
            return 1;
    }
    // A valid signature is not enough: the manifest must name the version asked for, so a signed
    // manifest of another release is refused.
    if (m.version != version) {
        std::cerr << "sign-update: the manifest is for version '" << m.version << "', not '"
                  << version << "'\n";
        return 1;
    }
    std::int64_t size = 0;
    std::string hash;
    if (!manifest::hashFile(filePath, size, hash)) {
        std::cerr << "sign-update: cannot read " << filePath << "\n";
        return 1;
    }
    // The file is hashed afresh; both its size and its SHA-256 must equal the manifest's.
    if (size != m.size || hash != m.sha256) {
        std::cerr << "sign-update: " << filePath << " is not the file the manifest names\n";
        return 1;
    }
    std::cout << "good signature: " << filePath << " is version " << version << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // libsodium must be initialised before key generation, signing or verifying.
    if (sodium_init() < 0) {
        std::cerr << "sign-update: libsodium could not be initialised\n";
        return 1;
    }
    // The list excludes the program name: args[0] is the command, and each command needs its exact
    // count of operands.
    const std::vector<std::string> args = collector::platform::commandLineArguments(argc, argv);
    collector::platform::useBinaryStandardStreams();
    if (args.size() == 3 && args[0] == "keygen") return keygen(args[1], args[2]);
    if (args.size() == 4 && args[0] == "sign") return sign(args[1], args[2], args[3]);
    if (args.size() == 5 && args[0] == "verify") return verify(args[1], args[2], args[3], args[4]);
    return usage();
}
