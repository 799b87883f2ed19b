#include "common/gbk_text.h"

#include <gtest/gtest.h>

namespace collector::gbk {
namespace {

// "手机" in GBK is CA D6 BB FA; the GBK character 0x81 0x40 has a trail byte
// that looks like '@'.
const std::string kShouji = "\xCA\xD6\xBB\xFA";

TEST(GbkFind, MatchesOnlyAtCharacterStarts) {
    struct Case {
        std::string text, needle;
        std::size_t start, expected;
    } cases[] = {
        {"abcabc", "bc", 1, 2},
        {"abcabc", "bc", 3, 5},
        {"abcabc", "bc", 6, 0},
        {"abc", "x", 1, 0},
        {"abc", "abcd", 1, 0},
        {"", "a", 1, 0},
        // The trail byte 0x40 ('@') of 0x81 0x40 is not a character start.
        {"\x81@x@", "@", 1, 4},
        // "\xBB\xFA" is the second character of 手机; "\xD6\xBB" straddles two.
        {kShouji, "\xD6\xBB", 1, 0},
        {kShouji, "\xBB\xFA", 1, 3},
        {"a" + kShouji + "companyId=", "companyId=", 2, 6},
        {"companyId=x", "companyId=", 2, 0},  // the first byte is never reached from 2
        {"companyId=x", "companyId=", 1, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gbk::find(c.text, c.needle, c.start), c.expected)
            << "text=" << c.text << " needle=" << c.needle << " start=" << c.start;
}

TEST(GbkParts, MidLeftAndZeroCut) {
    EXPECT_EQ(mid("abcdef", 2, 3), "bcd");
    EXPECT_EQ(mid("abcdef", 5, 10), "ef");
    EXPECT_EQ(mid("abcdef", 7, 1), "");
    EXPECT_EQ(mid("abcdef", 0, 1), "");
    EXPECT_EQ(left("abcdef", 2), "ab");
    EXPECT_EQ(left("ab", 5), "ab");
    EXPECT_EQ(cutAtZero(std::string("ab\0cd", 5)), "ab");
    EXPECT_EQ(cutAtZero(std::string("\0", 1)), "");
    EXPECT_EQ(cutAtZero("plain"), "plain");
}

TEST(GbkConversion, RoundTripsAndDropsInvalidBytes) {
    EXPECT_EQ(fromUtf8("手机"), kShouji);
    EXPECT_EQ(toUtf8(kShouji), "手机");
    EXPECT_EQ(toUtf8(fromUtf8("灯具 LED-12 先生")), "灯具 LED-12 先生");
    // A lone lead byte in the middle is dropped; the rest of the text survives.
    EXPECT_EQ(toUtf8("ab\xFF" "cd"), "abcd");
    EXPECT_EQ(toUtf8("ab\xCA"), "ab");
}

TEST(GbkConversion, Gb2312Validity) {
    EXPECT_TRUE(isGb2312("abc"));
    EXPECT_TRUE(isGb2312(kShouji));
    EXPECT_TRUE(isGb2312("a\tb"));
    EXPECT_FALSE(isGb2312("\x81\x40"));       // a GBK-only character
    EXPECT_FALSE(isGb2312("ab\x81\x40" "c"));  // anywhere in the text
    EXPECT_FALSE(isGb2312("\xCA"));           // a cut character
}

}  // namespace
}  // namespace collector::gbk
