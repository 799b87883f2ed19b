// The table conversions (the Windows build's backend) against iconv (the
// Linux build's): identical bytes on every code.

#include "common/gbk_codepage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "common/gbk_text.h"
#include "gbk_cases.h"

namespace collector::gbk {
namespace {

using testing::GbkOp;

std::string hex(const std::string& s) {
    std::string out;
    char buf[4];
    for (unsigned char c : s) {
        std::snprintf(buf, sizeof buf, "%02X ", c);
        out += buf;
    }
    return out;
}

std::string runTables(GbkOp op, const std::string& in) {
    switch (op) {
        case GbkOp::ToUtf8: return codepage::toUtf8(in);
        case GbkOp::FromUtf8: return codepage::fromUtf8(in);
        case GbkOp::IsGb2312: return codepage::isGb2312(in) ? "1" : "0";
    }
    return {};
}

std::string runThisBuild(GbkOp op, const std::string& in) {
    switch (op) {
        case GbkOp::ToUtf8: return gbk::toUtf8(in);
        case GbkOp::FromUtf8: return gbk::fromUtf8(in);
        case GbkOp::IsGb2312: return gbk::isGb2312(in) ? "1" : "0";
    }
    return {};
}

TEST(GbkCodepage, KnownCharacters) {
    EXPECT_EQ(codepage::toUtf8("\xCA\xD6\xBB\xFA"), "手机");
    EXPECT_EQ(codepage::fromUtf8("手机 ok"), "\xCA\xD6\xBB\xFA ok");
    EXPECT_EQ(codepage::toUtf8("a\x81\xFFz"), "az");      // a lead with a bad trail, then a bad byte
    EXPECT_EQ(codepage::toUtf8("ab\xCA"), "ab");          // cut off at the end
    EXPECT_EQ(codepage::fromUtf8("a\xE4\xB8" "b"), "ab");  // cut-off UTF-8 sequence
    EXPECT_EQ(codepage::fromUtf8("x\xF0\x9F\x98\x80y"), "xy");  // no GBK code
    EXPECT_TRUE(codepage::isGb2312("\xCA\xD6\xBB\xFA" "abc"));
    EXPECT_FALSE(codepage::isGb2312("\x81\x40"));  // GBK, not GB2312
    EXPECT_FALSE(codepage::isGb2312("\xCA"));
    EXPECT_EQ(codepage::pairToUnicode(0xCA, 0xD6), u'手');
    EXPECT_EQ(codepage::pairToUnicode(0x81, 0x7F), 0);
    EXPECT_EQ(codepage::pairToUnicode(0x41, 0x41), 0);
}

#ifndef _WIN32
// On Linux gbk:: converts with iconv: the tables must agree with it on every case.
TEST(GbkCodepage, SameBytesAsIconvOnEveryCase) {
    std::size_t differences = 0;
    for (const auto& c : testing::gbkCases()) {
        const std::string a = runTables(c.op, c.input), b = runThisBuild(c.op, c.input);
        if (a != b && ++differences <= 20)
            ADD_FAILURE() << static_cast<char>(c.op) << " [" << hex(c.input) << "]: tables ["
                          << hex(a) << "] iconv [" << hex(b) << "]";
    }
    EXPECT_EQ(differences, 0u);
}

// Every code point outside the BMP and every surrogate form (not in the
// reference cases, which keep to a spread of them).
TEST(GbkCodepage, EveryCodePointEncodesAsIconvDoes) {
    std::size_t differences = 0;
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        const std::string in = testing::utf8Of(cp);
        if (codepage::fromUtf8(in) != gbk::fromUtf8(in) && ++differences <= 20)
            ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(cp);
    }
    EXPECT_EQ(differences, 0u);
}
#endif

// Replays a reference written by gbk_reference on another build (Linux) and
// compares this build's results: on Windows the bytes of the Linux build.
TEST(GbkCodepage, SameBytesAsTheReferenceBuild) {
    const char* file = std::getenv("COLLECTOR_GBK_REFERENCE");
    if (!file || !*file) GTEST_SKIP() << "COLLECTOR_GBK_REFERENCE is not set";
    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in) << file;
    const std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::size_t pos = 0, records = 0, differences = 0;
    auto take = [&](std::string& s) {
        if (pos + 2 > data.size()) return false;
        const std::size_t len = static_cast<unsigned char>(data[pos]) |
                                static_cast<unsigned char>(data[pos + 1]) << 8;
        pos += 2;
        if (pos + len > data.size()) return false;
        s.assign(data, pos, len);
        pos += len;
        return true;
    };
    while (pos < data.size()) {
        const auto op = static_cast<GbkOp>(data[pos++]);
        std::string input, expected;
        ASSERT_TRUE(take(input) && take(expected)) << "the reference file is cut off";
        ++records;
        const std::string got = runThisBuild(op, input);
        if (got != expected && ++differences <= 20)
            ADD_FAILURE() << static_cast<char>(op) << " [" << hex(input) << "]: this build ["
                          << hex(got) << "] reference [" << hex(expected) << "]";
    }
    EXPECT_EQ(records, testing::gbkCases().size()) << "the reference holds other cases";
    EXPECT_EQ(differences, 0u);
}

}  // namespace
}  // namespace collector::gbk
