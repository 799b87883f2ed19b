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
