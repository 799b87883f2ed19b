#include <gtest/gtest.h>

#include "temp_dir.h"
#include "up/progress.h"
#include "up/signature.h"
#include "up_test_support.h"

namespace collector {
namespace {

TEST(UpProgress, PercentRounding) {
    struct Case {
        std::int64_t done;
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
    for (const auto& c : cases)
        EXPECT_EQ(up::progressPercent(c.done, c.total), c.expected) << c.done << "/" << c.total;
}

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
    for (const auto& c : cases) EXPECT_EQ(up::trimUpdateAddress(c.in), c.out) << "[" << c.in << "]";
}

TEST(UpSignature, DetachedEd25519OverTheWholeFile) {
    testing::TempDir dir;
    const std::string bytes = testing::patternBytes(100'000, 21);
    testing::writeBytes(dir / "f", bytes);
    testing::SigningKey key;
    testing::SigningKey otherKey;
    const std::string good = key.signatureLine(bytes);
    std::string flipped = bytes;
    flipped[50'000] ^= 1;
    const std::string goodNoNewline = good.substr(0, good.size() - 1);
    using up::SignatureCheck;
    struct Case {
        const char* name;
        std::string signature;
        std::string publicKey;
        SignatureCheck expected;
    } cases[] = {
        {"valid", good, key.publicKey, SignatureCheck::Valid},
        {"valid without line end", goodNoNewline, key.publicKey, SignatureCheck::Valid},
        {"valid with CR LF", goodNoNewline + "\r\n", key.publicKey, SignatureCheck::Valid},
        {"other key", good, otherKey.publicKey, SignatureCheck::Mismatch},
        {"other file", key.signatureLine(flipped), key.publicKey, SignatureCheck::Mismatch},
        {"no key", good, "", SignatureCheck::NoKey},
        {"key not base64", good, "not a key!", SignatureCheck::BadKey},
        {"key too short", good, key.publicKey.substr(0, 20), SignatureCheck::BadKey},
        {"empty signature", "", key.publicKey, SignatureCheck::NoSignature},
        {"two lines", good + good, key.publicKey, SignatureCheck::NoSignature},
        {"truncated", good.substr(0, 40), key.publicKey, SignatureCheck::NoSignature},
        {"html page", "<html>404</html>", key.publicKey, SignatureCheck::NoSignature},
    };
    for (const auto& c : cases)
        EXPECT_EQ(up::verifyFileSignature((dir / "f").string(), c.signature, c.publicKey),
                  c.expected)
            << c.name;
    EXPECT_EQ(up::verifyFileSignature((dir / "missing").string(), good, key.publicKey),
              SignatureCheck::FileUnreadable);
}

}  // namespace
}  // namespace collector
