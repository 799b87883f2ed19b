/*
 * Checks the updater's standalone rules and the publisher's signing tool: rounding of the progress
 * percent, trimming of the update address in GBK, verification of signed manifests, block-wise
 * file hashing, and the sign-update program run as a child process. Manifests come from a test key
 * in the support helpers and are checked through manifest::verifyManifest, so the signing side and
 * the checking side must agree on the text format. The tool tests run keygen first, since sign and
 * verify read the key files it writes. Files carrying version markers are built with
 * withVersionMarkers, so the tool's check of the built-in version can be exercised.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "common/version.h"
#include "temp_dir.h"
#include "up/progress.h"
#include "update/update_manifest.h"
#include "up_test_support.h"

namespace collector {
namespace {

// Each row is bytes done, total size and the expected percent, rounded half away from zero: 2/3
// gives 66.67 and rounds to 67, 1/8 gives 12.5 and rounds up to 13, and a total of 0 gives 0 in
// both rows that have it.
TEST(UpProgress, PercentRounding) {
    struct Case {
        std::int64_t done;
        // A double, so that the rows near 1e15 can test the tolerance around a half.
        double total;
        int expected;
    } cases[] = {
        {0, 0, 0},          // size not known yet
        {123, 0, 0},
        {5, 10, 50},
        {2, 3, 67},
        {1, 3, 33},
        {10, 10, 100},
        {1, 8, 13},         // 12.5: a half goes away from zero
        {3, 8, 38},         // 37.5
        {1, 200, 1},        // 0.5
        {1, 201, 0},        // 0.4975...
        {0, 1000, 0},
        {999'999'999, 1'000'000'000, 100},
        {4'999'999'999'995, 1e15, 1},  // 0.4999999999995: within 1e-12 of a half
        {4'999'999'999'000, 1e15, 0},  // 0.499999999999 - 1e-12 below the mark: stays down
        {300, 200, 150},    // beyond the size (the bar keeps itself within 0..100)
    };
    // The streamed done/total names the failing row.
    for (const auto& c : cases)
        EXPECT_EQ(up::progressPercent(c.done, c.total), c.expected) << c.done << "/" << c.total;
}

// Only blanks at the ends are removed: ASCII spaces and the two-byte GBK full-width space, in any
// mix. Tabs and inner blanks are kept. In the last row the trailing A1 A1 counts as a blank
// because B0 A1 already forms a character, which leaves x B0 A1.
TEST(UpProgress, TrimOfTheUpdateAddress) {
    const std::string fw = "\xA1\xA1";  // the GBK full-width space
    struct Case {
        std::string in, out;
    } cases[] = {
        {"http://h/x", "http://h/x"},
        {"  http://h/x  ", "http://h/x"},
        {fw + " " + fw + "http://h/x" + fw + " ", "http://h/x"},
        {"\thttp://h/x\t", "\thttp://h/x\t"},  // tabs stay
        {"http://h/a b", "http://h/a b"},      // inner blanks stay
        {"", ""},
        {"   ", ""},
        // The last two bytes A1 A1 are a blank only when they form a character
        // of their own, not when the first belongs to the character before.
        {"x\xB0\xA1\xA1", "x\xB0\xA1\xA1"},
        {"x\xB0\xA1\xA1\xA1", "x\xB0\xA1"},
    };
    // The brackets in the message make leading and trailing blanks visible when a row fails.
    for (const auto& c : cases) EXPECT_EQ(up::trimUpdateAddress(c.in), c.out) << "[" << c.in << "]";
}

// One key signs a manifest of 100000 pattern bytes as v0.2. Each row changes the text or the key
// and expects the matching Check result, and valid rows must also fill the Manifest.
TEST(UpManifest, TheSignatureCoversVersionSizeAndHash) {
    testing::SigningKey key;
    testing::SigningKey otherKey;
    // Seed 21 fixes the bytes, and their count makes the text read size=100000, which the replace
    // rows below search for.
    const std::string bytes = testing::patternBytes(100'000, 21);
    const std::string good = key.manifestFor(bytes, "v0.2");
    // Replaces the first occurrence only. If `from` is absent the text comes back unchanged, and
    // that row would then be testing the untouched manifest.
    const auto replace = [](std::string s, const std::string& from, const std::string& to) {
        const auto at = s.find(from);
        return at == std::string::npos ? s : s.replace(at, from.size(), to);
    };
    // The same manifest with every LF turned into CR LF, which the verifier must still accept as
    // Valid.
    std::string crlf;
    for (const char c : good) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    using manifest::Check;
    struct Case {
        const char* name;
        std::string text;
        // Base64 text passed to verifyManifest as it stands; an empty string means no key is
        // configured.
        std::string publicKey;
        Check expected;
    } cases[] = {
        {"valid", good, key.publicKey, Check::Valid},
        {"CR LF line ends", crlf, key.publicKey, Check::Valid},
        {"other key", good, otherKey.publicKey, Check::BadSignature},
        {"version changed", replace(good, "version=v0.2", "version=v0.3"), key.publicKey,
         Check::BadSignature},
        {"size changed", replace(good, "size=100000", "size=100001"), key.publicKey,
         Check::BadSignature},
        {"no key", good, "", Check::NoKey},
        {"key not base64", good, "not a key!", Check::BadKey},
        {"key too short", good, key.publicKey.substr(0, 20), Check::BadKey},
        {"empty", "", key.publicKey, Check::Malformed},
        {"a bare signature line", key.signatureLine(bytes), key.publicKey, Check::Malformed},
        {"html page", "<html>404</html>\n", key.publicKey, Check::Malformed},
        {"no last line end", good.substr(0, good.size() - 1), key.publicKey, Check::Malformed},
        {"a line more", good + "x=y\n", key.publicKey, Check::Malformed},
        {"upper-case hash", replace(good, "sha256=", "sha256=A"), key.publicKey, Check::Malformed},
        {"size with a sign", replace(good, "size=", "size=-"), key.publicKey, Check::Malformed},
    };
    // A fresh Manifest per row, so fields filled by an earlier valid row cannot satisfy a later
    // check.
    for (const auto& c : cases) {
        manifest::Manifest m;
        EXPECT_EQ(manifest::verifyManifest(c.text, c.publicKey, m), c.expected) << c.name;
        // Fields are compared only on Valid; for other results their contents are not asserted.
        if (c.expected == Check::Valid) {
            EXPECT_EQ(m.version, "v0.2");
            EXPECT_EQ(m.size, 100'000);
        }
    }
}

// manifest::hashFile gives the byte count and the lowercase hex SHA-256. The 3 MiB row (3u << 20
// bytes) is larger than one read block, so the hash must carry across blocks.
TEST(UpManifest, FilesAreHashedInBlocks) {
    testing::TempDir dir;
    struct Case {
        std::string bytes;
        const char* sha256;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // Over one block of the reader.
        {std::string(3u << 20, 'a'), "6f850bc94ae6f7de14297c01616c36d712d22864497b28a63b81d776b035e656"},
    };
    for (const auto& c : cases) {
        // Every row overwrites the same file, so writeBytes has to truncate.
        testing::writeBytes(dir / "f", c.bytes);
        // Starts at -1, so a call that left size untouched fails the size check even for the empty
        // file.
        std::int64_t size = -1;
        std::string hash;
        ASSERT_TRUE(manifest::hashFile((dir / "f").string(), size, hash));
        EXPECT_EQ(size, static_cast<std::int64_t>(c.bytes.size()));
        EXPECT_EQ(hash, c.sha256);
    }
    std::int64_t size = 0;
    std::string hash;
    EXPECT_FALSE(manifest::hashFile((dir / "missing").string(), size, hash));
    // The fourth argument is a callback. When it returns false, hashing reports failure even
    // though the file exists.
    EXPECT_FALSE(manifest::hashFile((dir / "f").string(), size, hash, [] { return false; }));
}

// A file as a build of the project holds its version: `bytes` with the
// build's version marker for each of `versions` put in at `at` (and after).
std::string withVersionMarkers(std::string bytes, std::size_t at,
                               const std::vector<std::string>& versions) {
    // Each marker is the build's prefix, the version and a terminating zero byte, and several
    // versions go back to back. For at=1000 and {"v0.2"}, bytes 1000 on hold the prefix, "v0.2"
    // and '\0', followed by the former byte 1000.
    std::string markers;
    for (const auto& v : versions)
        markers += std::string(COLLECTOR_VERSION_MARKER_PREFIX) + v + std::string(1, '\0');
    return bytes.insert(at, markers);
}

// The publisher's tool as a program, as the README uses it.
TEST(SignUpdate, KeygenSignAndVerify) {
    // The tool's three commands run in order. keygen writes the key files that sign and verify
    // then read, so a failed keygen stops the test.
    testing::TempDir dir;
    const std::string pub = (dir / "update.pub").string();
    const std::string sec = (dir / "update.sec").string();
    // Each call starts the tool as its own process and gives back its exit code, standard output
    // and standard error.
    const auto run = [](std::vector<std::string> args) {
        return testing::runChild(SIGN_UPDATE_PROGRAM, args);
    };
    const auto keygen = run({"keygen", pub, sec});
    ASSERT_EQ(keygen.exitCode, 0);
    // It says which file holds which key.
    EXPECT_EQ(keygen.out, "wrote the public key to " + pub +
                              " (the value of COLLECTOR_UPDATE_PUBKEY)\n"
                              "wrote the secret key to " +
                              sec + " (keep it offline: it signs updates)\n");
    EXPECT_EQ(keygen.err, "");
    const std::string pubText = testing::readBytes(pub);
    const std::string secText = testing::readBytes(sec);
    EXPECT_EQ(pubText.size(), 45u);  // base64 of 32 bytes and a line end
#ifndef _WIN32  // the secret key file is not for other users (Windows: the folder's access rules)
    // Only the read bit for other users is tested; owner and group bits may be anything.
    EXPECT_EQ(std::filesystem::status(sec).permissions() & std::filesystem::perms::others_read,
              std::filesystem::perms::none);
#endif
    // An existing key is never overwritten, not even one of the two files.
    const auto again = run({"keygen", pub, sec});
    // A second keygen with both files present fails and prints nothing.
    EXPECT_NE(again.exitCode, 0);
    EXPECT_EQ(again.out, "");
    // keygen also fails when only the secret key file exists, and it does not create the new
    // public key file.
    EXPECT_NE(run({"keygen", (dir / "new.pub").string(), sec}).exitCode, 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "new.pub"));
    EXPECT_EQ(testing::readBytes(pub), pubText);
    EXPECT_EQ(testing::readBytes(sec), secText);

    const std::string file = (dir / "collector-new").string();
    // 50000 pattern bytes with a v0.2 marker inserted at 20000. The file is signed as v0.2, so the
    // built-in version matches.
    testing::writeBytes(file, withVersionMarkers(testing::patternBytes(50'000, 3), 20'000, {"v0.2"}));
    // sign prints the manifest on standard output; the test saves it as the .sig file that verify
    // reads.
    const auto signed_ = run({"sign", sec, file, "v0.2"});
    ASSERT_EQ(signed_.exitCode, 0) << signed_.err;
    testing::writeBytes(dir / "collector-new.sig", signed_.out);
    manifest::Manifest m;
    // The key file's last byte, its line end, is dropped, so only the 44 base64 characters are
    // passed as the key.
    std::string key = pubText.substr(0, pubText.size() - 1);
    ASSERT_EQ(manifest::verifyManifest(signed_.out, key, m), manifest::Check::Valid);
    EXPECT_EQ(m.version, "v0.2");
    // The manifest's size counts the whole file, markers included.
    EXPECT_EQ(m.size, static_cast<std::int64_t>(testing::readBytes(file).size()));

    const std::string sig = (dir / "collector-new.sig").string();
    testing::writeBytes(dir / "changed", testing::patternBytes(50'000, 4));
    const std::string other = (dir / "collector-other").string();
    // The same pattern as the first file, but with marker v0.3 at 100 and signed as v0.3. This
    // gives a valid manifest of another version to check against.
    testing::writeBytes(other, withVersionMarkers(testing::patternBytes(50'000, 3), 100, {"v0.3"}));
    testing::writeBytes(dir / "other.sig", run({"sign", sec, other, "v0.3"}).out);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exitCode;
    } cases[] = {
        {"holds", {"verify", pub, file, sig, "v0.2"}, 0},
        {"other version", {"verify", pub, file, sig, "v0.3"}, 1},
        {"manifest of another version", {"verify", pub, file, (dir / "other.sig").string(), "v0.2"}, 1},
        {"other file", {"verify", pub, (dir / "changed").string(), sig, "v0.2"}, 1},
        {"no such file", {"verify", pub, (dir / "none").string(), sig, "v0.2"}, 1},
        {"secret key as public key", {"verify", sec, file, sig, "v0.2"}, 1},
        {"version with a path", {"sign", sec, file, "../v0.2"}, 1},
        {"version with a blank", {"sign", sec, file, "v0.2 "}, 1},
        {"old interface", {"sign", sec, file}, 2},
    };
    // Exit code 1 marks a refused check or a refused signing; 2 marks the call with too few
    // arguments.
    for (const auto& c : cases) EXPECT_EQ(run(c.args).exitCode, c.exitCode) << c.name;
}

// A file is signed only as the version it was built as: the version marker
// the build puts into the program must name exactly that version.
TEST(SignUpdate, SignsOnlyTheVersionTheFileWasBuiltAs) {
    // Each row writes a file and signs it as the row's version. It expects either a manifest that
    // verifies with that version, or exit code 1, empty output and an error that starts with
    // "sign-update: " and the path and contains the row's text.
    testing::TempDir dir;
    const std::string pub = (dir / "update.pub").string();
    const std::string sec = (dir / "update.sec").string();
    ASSERT_EQ(testing::runChild(SIGN_UPDATE_PROGRAM, {"keygen", pub, sec}).exitCode, 0);
    const std::string prefix = COLLECTOR_VERSION_MARKER_PREFIX;
    // At block - prefix.size() / 2, half the prefix falls in each block. At block - prefix.size()
    // - 2, the prefix stays whole in the first block and the version starts two bytes before the
    // boundary. The last row puts the marker wholly after the first full block.
    const std::size_t block = 1 << 20;  // the tool reads in blocks of this size
    struct Case {
        const char* name;
        std::string bytes;
        const char* version;  // to sign as
        std::string error;    // empty: signed
    } cases[] = {
        {"built as v0.2", withVersionMarkers(testing::patternBytes(3000), 1000, {"v0.2"}), "v0.2", ""},
        {"built as v0.1, signed as v0.2",
         withVersionMarkers(testing::patternBytes(3000), 1000, {"v0.1"}), "v0.2",
         "was built as version 'v0.1', not 'v0.2': build it with -DCOLLECTOR_VERSION=v0.2"},
        {"same numbers, other text", withVersionMarkers(testing::patternBytes(3000), 0, {"v0.2.0"}),
         "v0.2", "was built as version 'v0.2.0', not 'v0.2'"},
        {"no marker", testing::patternBytes(3000), "v0.2",
         "names no built-in version: it is not a build of collector"},
        {"the prefix alone is no marker", testing::patternBytes(100) + prefix + std::string(1, '\0'),
         "v0.2", "names no built-in version"},
        {"a marker without its zero byte", testing::patternBytes(100) + prefix + "v0.2", "v0.2",
         "names no built-in version"},
        {"two versions", withVersionMarkers(testing::patternBytes(3000), 10, {"v0.1", "v0.2"}),
         "v0.2", "names several built-in versions: 'v0.1' 'v0.2'"},
        {"marker across two blocks",
         withVersionMarkers(testing::patternBytes(block + 1000), block - prefix.size() / 2, {"v0.2"}),
         "v0.2", ""},
        {"v0.1 across two blocks, signed as v0.2",
         withVersionMarkers(testing::patternBytes(block + 1000), block - prefix.size() - 2, {"v0.1"}),
         "v0.2", "was built as version 'v0.1'"},
        {"marker at the very end", testing::patternBytes(block) + prefix + "v0.2" + std::string(1, '\0'),
         "v0.2", ""},
    };
    for (const auto& c : cases) {
        // Names the row in every failure message of this iteration.
        SCOPED_TRACE(c.name);
        const std::string file = (dir / "collector-new").string();
        testing::writeBytes(file, c.bytes);
        const auto r = testing::runChild(SIGN_UPDATE_PROGRAM, {"sign", sec, file, c.version});
        if (c.error.empty()) {
            EXPECT_EQ(r.exitCode, 0) << r.err;
            manifest::Manifest m;
            const std::string pubText = testing::readBytes(pub);
            // Drops the key file's line end, as in the keygen test.
            EXPECT_EQ(manifest::verifyManifest(r.out, pubText.substr(0, pubText.size() - 1), m),
                      manifest::Check::Valid);
            EXPECT_EQ(m.version, c.version);
        } else {
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_EQ(r.out, "");  // no manifest
            // rfind at position 0 tests that the error begins with the tool's name, then the path,
            // then a blank.
            EXPECT_EQ(r.err.rfind("sign-update: " + file + " ", 0), 0u) << r.err;
            // Only a part of the message is compared, so a row can give just its decisive words.
            EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        }
    }
}

}  // namespace
}  // namespace collector
