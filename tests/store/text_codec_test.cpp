// The store's GBK <-> UTF-8 conversion against the system converter, over
// every GBK double-byte code.

#include "store/text_codec.h"

#include <gtest/gtest.h>

#include <string>

#include "common/gbk_text.h"

namespace collector {
namespace {

TEST(TextCodecTest, EveryGbkCodeConvertsLikeTheSystemConverterAndComesBack) {
    std::size_t text = 0;
    for (unsigned lead = 0x81; lead <= 0xFE; ++lead) {
        for (unsigned trail = 0x40; trail <= 0xFE; ++trail) {
            if (trail == 0x7F) continue;
            const std::string code = {'a', static_cast<char>(lead), static_cast<char>(trail), 'z'};
            std::string utf8;
            if (!store_text::gbkToUtf8(code, utf8)) continue;  // kept as raw bytes instead
            ++text;
            ASSERT_EQ(utf8, gbk::toUtf8(code)) << std::hex << lead << " " << trail;
            std::string back;
            store_text::utf8ToGbk(utf8, back);
            ASSERT_EQ(back, code) << std::hex << lead << " " << trail;
        }
    }
    // GBK holds 21886 characters; nearly all of them are plain text.
    EXPECT_GT(text, 21000u);
}

TEST(TextCodecTest, ReplacingConversionReadsEveryCodeLikeTheSystemConverter) {
    const std::string fffd = "\xEF\xBF\xBD";
    for (unsigned lead = 0x81; lead <= 0xFE; ++lead) {
        for (unsigned trail = 0x40; trail <= 0xFE; ++trail) {
            if (trail == 0x7F) continue;
            const std::string code = {'a', static_cast<char>(lead), static_cast<char>(trail), 'z'};
            std::string utf8;
            const std::size_t replaced = store_text::gbkToUtf8Replacing(code, utf8);
            // The system's converter drops what it cannot read; here each
            // such byte is a U+FFFD instead, and everything else the same.
            std::string withoutReplacements = utf8;
            std::size_t marks = 0;
            for (std::size_t p; (p = withoutReplacements.find(fffd)) != std::string::npos; ++marks)
                withoutReplacements.erase(p, fffd.size());
            ASSERT_EQ(withoutReplacements, gbk::toUtf8(code)) << std::hex << lead << " " << trail;
            ASSERT_EQ(replaced, marks) << std::hex << lead << " " << trail;
        }
    }
    struct Case {
        std::string gbk, utf8;
        std::size_t replaced;
    };
    const Case cases[] = {
        {"\x80", "\xE2\x82\xAC", 0},  // the euro sign, as Windows reads it
        {"a\xff", "a" + fffd, 1},
        {"\xb5", fffd, 1},               // a lead byte at the end
        {"\xb5\x7f", fffd + "\x7f", 1},  // no trail: the next byte stays
        {"\x81\x30x", fffd + "0x", 1},
        {"\xa1\x40", fffd + "@", 1},  // a pair without a character
        {gbk::fromUtf8("灯") + "\xb5", "灯" + fffd, 1},
        {"0123456789abcdef\xff"
         "0123456789",
         "0123456789abcdef" + fffd + "0123456789", 1},
        {gbk::fromUtf8("浙江省杭州市 文三路 0571-8888888"), "浙江省杭州市 文三路 0571-8888888", 0},
    };
    for (const Case& c : cases) {
        std::string utf8;
        EXPECT_EQ(store_text::gbkToUtf8Replacing(c.gbk, utf8), c.replaced) << c.utf8;
        EXPECT_EQ(utf8, c.utf8);
    }
}

TEST(TextCodecTest, BytesThatAreNotGbkTextAreRefused) {
    std::string utf8;
    for (const std::string& bad :
         {std::string("\x80"), std::string("a\xff"), std::string("\xb5"), std::string("\xb5\x7f"),
          std::string("\x81\x30"), gbk::fromUtf8("灯") + "\xb5"})
        EXPECT_FALSE(store_text::gbkToUtf8(bad, utf8)) << bad;
    EXPECT_TRUE(store_text::gbkToUtf8("plain ASCII", utf8));
    EXPECT_EQ(utf8, "plain ASCII");
}

TEST(TextCodecTest, Utf8WithoutAGbkCodeLosesOnlyThatCharacter) {
    struct Case {
        std::string utf8;
        std::string gbk;
    };
    const Case cases[] = {
        {"灯具 LED", gbk::fromUtf8("灯具 LED")},
        {"a\xF0\x9F\x98\x80" "b", "ab"},         // an emoji: no GBK code
        {"a\xC3" "b", "ab"},                        // a cut sequence
        {"a\xC0\x80" "b", "ab"},                    // an overlong zero
        {"x\xE0\xA4\x85y", "xy"},                   // Devanagari: no GBK code
    };
    for (const auto& c : cases) {
        std::string out;
        store_text::utf8ToGbk(c.utf8, out);
        EXPECT_EQ(out, c.gbk) << c.utf8;
    }
}

}  // namespace
}  // namespace collector
