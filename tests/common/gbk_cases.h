#pragma once
// The inputs on which the table conversions (gbk_codepage) must give the bytes
// of the iconv conversions: every single byte and every byte pair for the
// GBK decoder and the GB2312 check, every character of the BMP and a spread
// of the others for the encoder, and four-byte mixes of the bytes where
// decoders differ (lead, trail, continuation, overlong and surrogate starts).

#include <string>
#include <vector>

namespace collector::testing {

enum class GbkOp : char { ToUtf8 = 'T', FromUtf8 = 'F', IsGb2312 = 'G' };

struct GbkCase {
    GbkOp op;
    std::string input;
};

inline std::string utf8Of(char32_t cp) {
    if (cp < 0x80) return std::string(1, static_cast<char>(cp));
    if (cp < 0x800)
        return {static_cast<char>(0xC0 | cp >> 6), static_cast<char>(0x80 | (cp & 0x3F))};
    if (cp < 0x10000)
        return {static_cast<char>(0xE0 | cp >> 12), static_cast<char>(0x80 | (cp >> 6 & 0x3F)),
                static_cast<char>(0x80 | (cp & 0x3F))};
    return {static_cast<char>(0xF0 | cp >> 18), static_cast<char>(0x80 | (cp >> 12 & 0x3F)),
            static_cast<char>(0x80 | (cp >> 6 & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
}

inline std::vector<GbkCase> gbkCases() {
    std::vector<GbkCase> cases;
    for (unsigned a = 0; a < 256; ++a) {
        const std::string one(1, static_cast<char>(a));
        cases.push_back({GbkOp::ToUtf8, one});
        cases.push_back({GbkOp::IsGb2312, one});
        for (unsigned b = 0; b < 256; ++b) {
            const std::string two{static_cast<char>(a), static_cast<char>(b)};
            cases.push_back({GbkOp::ToUtf8, two});
            cases.push_back({GbkOp::IsGb2312, two});
        }
    }
    for (char32_t cp = 0; cp < 0x10000; ++cp)
        if (cp < 0xD800 || cp >= 0xE000) cases.push_back({GbkOp::FromUtf8, utf8Of(cp)});
    for (char32_t cp = 0x10000; cp <= 0x10FFFF; cp += 0x3FF)
        cases.push_back({GbkOp::FromUtf8, utf8Of(cp)});
    const unsigned char bytes[] = {0x00, 0x41, 0x7F, 0x80, 0x81, 0x9F, 0xA0, 0xA1, 0xB8, 0xBF,
                                   0xC0, 0xC2, 0xDF, 0xE0, 0xE4, 0xED, 0xF0, 0xF4, 0xF5, 0xFE,
                                   0xFF};
    for (auto w : bytes)
        for (auto x : bytes)
            for (auto y : bytes)
                for (auto z : bytes) {
                    const std::string four{static_cast<char>(w), static_cast<char>(x),
                                           static_cast<char>(y), static_cast<char>(z)};
                    cases.push_back({GbkOp::ToUtf8, four});
                    cases.push_back({GbkOp::FromUtf8, four});
                    cases.push_back({GbkOp::IsGb2312, four});
                }
    return cases;
}

}  // namespace collector::testing
