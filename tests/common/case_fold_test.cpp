// Full Unicode case folding of UTF-8 names: a table of cases that matter for
// sheet and file names, and every code point against Python's str.casefold()
// (an independent implementation of the same Unicode mappings).

#include "common/case_fold.h"

#include <gtest/gtest.h>

#include <fstream>

#include "child_process.h"
#include "temp_dir.h"

namespace collector {
namespace {

using unicode::caseFold;

TEST(CaseFoldTest, NamesThatDifferOnlyInLetterCaseFoldAlike) {
    const struct {
        const char* in;
        const char* folded;
    } cases[] = {
        {"Lamp", "lamp"},
        {"ＬＥＤ", "ｌｅｄ"},          // full-width Latin
        {"ДОМ", "дом"},                // Cyrillic
        {"ΣΟΦΟΣ", "σοφοσ"},            // Greek
        {"σοφος", "σοφοσ"},            // final sigma folds to sigma
        {"Ⅻ号", "ⅻ号"},                // Roman numerals (GBK holds both cases)
        {"Straße", "strasse"},         // one character to two
        {"ﬁle", "file"},               // a ligature
        {"İ", "i\xCC\x87"},            // dotted capital I: i and a combining dot
        {"\xE2\x84\xAA", "k"},         // Kelvin sign
        {"\xEA\xAD\xB0", "\xE1\x8E\xA0"},  // Cherokee folds to its capital
        {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // Deseret, four bytes
        {"灯具 123_-", "灯具 123_-"},  // no letter case: unchanged
        {"", ""},
        // Not UTF-8: every such byte is kept as it is.
        {"\xFF" "A\xB5\xC6", "\xFF" "a\xB5\xC6"},
        {"\xC1\x81", "\xC1\x81"},      // an overlong 'A' is not an 'A'
        {"\xED\xA0\x80", "\xED\xA0\x80"},  // a surrogate
        {"A\xE4\xB8", "a\xE4\xB8"},    // cut short
    };
    for (const auto& c : cases) EXPECT_EQ(caseFold(c.in), c.folded) << c.in;
}

TEST(CaseFoldTest, EveryCodePointFoldsAsPythonFoldsIt) {
    std::string all;
    auto append = [&](char32_t c) {
        if (c < 0x80) {
            all += static_cast<char>(c);
        } else if (c < 0x800) {
            all += static_cast<char>(0xC0 | (c >> 6));
            all += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            all += static_cast<char>(0xE0 | (c >> 12));
            all += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            all += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            all += static_cast<char>(0xF0 | (c >> 18));
            all += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            all += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            all += static_cast<char>(0x80 | (c & 0x3F));
        }
    };
    for (char32_t c = 0; c <= 0x10FFFF; ++c)
        if (c < 0xD800 || c > 0xDFFF) append(c);

    testing::TempDir dir;
    const auto script = dir / "fold.py";
    std::ofstream(script) << R"PY(
import sys
text = "".join(chr(c) for c in range(0x110000) if not 0xD800 <= c <= 0xDFFF)
sys.stdout.buffer.write(text.casefold().encode("utf-8"))
)PY";
    const testing::ChildResult r =
        testing::runChild(testing::kPythonReader, {testing::readerPath(script)});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string folded = caseFold(all);
    ASSERT_EQ(folded.size(), r.out.size());
    EXPECT_TRUE(folded == r.out);  // not printed: megabytes
}

}  // namespace
}  // namespace collector
