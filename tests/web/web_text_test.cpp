// What the page's server does to text on its way out: HTML escaping, JSON
// strings that stay inert anywhere, GBK shown as UTF-8; and user names and
// password hashes.

#include <gtest/gtest.h>

#include "common/gbk_text.h"
#include "web/password_hash.h"
#include "web/web_text.h"

namespace collector::web {
namespace {

// The ampersand is escaped too, so an already escaped "&lt;" shows as text rather than turning
// back into "<".
TEST(WebText, HtmlEscapesEveryMarkupCharacter) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"公司", "公司"},
        {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"a & b", "a &amp; b"},
        {"\"quoted\" 'single'", "&quot;quoted&quot; &#39;single&#39;"},
        {"&lt;", "&amp;lt;"},
    };
    for (const auto& c : cases) EXPECT_EQ(htmlEscape(c.in), c.out) << c.in;
}

TEST(WebText, JsonStringsAreValidAndInert) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", "\"\""},
        {"灯具", "\"灯具\""},
        {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
        {"</script><b>", "\"\\u003c/script\\u003e\\u003cb\\u003e\""},
        {"a&b'c", "\"a\\u0026b\\u0027c\""},
        {"line\nnext\r\ttab", "\"line\\nnext\\r\\ttab\""},
        {std::string("nul\0bell\x07", 9), "\"nul\\u0000bell\\u0007\""},
        {"\xE2\x80\xA8\xE2\x80\xA9", "\"\\u2028\\u2029\""},
        // Bytes that are not UTF-8 become U+FFFD, one per byte.
        {"a\xFF\xC0z", "\"a\\ufffd\\ufffdz\""},
        {"\xE6\x88", "\"\\ufffd\\ufffd\""},
        {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // a surrogate
    };
    // Malformed input maps each bad byte to its own U+FFFD: the two bytes of a cut-off three-byte
    // sequence give two, and an encoded surrogate gives three.
    for (const auto& c : cases) EXPECT_EQ(jsonString(c.in), c.out) << c.in;
}

TEST(WebText, GbkValuesAreShownAsUtf8WithReplacementForBadBytes) {
    EXPECT_EQ(displayText(gbk::fromUtf8("杭州灯具厂")), "杭州灯具厂");
    // The lone 0xFF becomes EF BF BD, U+FFFD in UTF-8.
    EXPECT_EQ(displayText("ab\xFF"), "ab\xEF\xBF\xBD");
    // Only ASCII letters are lowered; Chinese passes through unchanged.
    EXPECT_EQ(foldedForSearch("ABC灯具xyZ"), "abc灯具xyz");
}

TEST(WebUsers, NamesFollowTheTeamsLoginRule) {
    // The longest good name is 64 characters and the 65-character one is refused. Upper case, a
    // leading digit or punctuation mark, spaces, slashes and non-ASCII letters all fail.
    for (const char* good : {"a", "li.wei", "zhang_3", "x-y", "a234567890123456789012345678901234567890123456789012345678901234"})
        EXPECT_TRUE(validUserName(good)) << good;
    for (const char* bad : {"", "Li", "3li", "_li", "li wei", "li/wei", "李", "a2345678901234567890123456789012345678901234567890123456789012345"})
        EXPECT_FALSE(validUserName(bad)) << bad;
}

TEST(WebUsers, PasswordHashesAreArgon2idAndCheckOnlyTheirPassword) {
    const std::string hash = hashPassword("correct horse");
    ASSERT_EQ(hash.rfind("$argon2id$", 0), 0u) << hash;
    EXPECT_EQ(hash.find("correct"), std::string::npos);
    EXPECT_TRUE(passwordMatches(hash, "correct horse"));
    EXPECT_FALSE(passwordMatches(hash, "correct hors"));
    EXPECT_FALSE(passwordMatches(hash, ""));
    // Two hashes of one password differ, so equal hashes cannot reveal equal passwords.
    EXPECT_NE(hashPassword("correct horse"), hash);  // salted
    EXPECT_FALSE(passwordMatches("", "x"));
    // An empty or malformed hash matches nothing.
    EXPECT_FALSE(passwordMatches("$argon2id$garbage", "x"));
}

}  // namespace
}  // namespace collector::web
