/*
 * Tests that buildMarketplaceUrl puts the search, card and member hosts from the settings into
 * fixed URL templates, that encodeKeyword turns every byte of a GBK keyword into a percent escape,
 * and that member IDs are percent-encoded for the card query and must pass isDnsLabel before a
 * contact page URL is built. UrlTest puts example hosts into the global settings before each test
 * and puts the old settings back afterwards.
 */
#include "collect/marketplace_url.h"

#include <gtest/gtest.h>

#include "common/gbk_text.h"
#include "common/settings.h"

namespace collector {
namespace {

class UrlTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The whole settings object is copied first so TearDown can restore it; without that, the
        // example hosts would leak into later tests.
        saved_ = settings();
        Settings s = saved_;
        s.searchHost = "search.example";
        s.cardHost = "card.example";
        s.memberDomain = "members.example";
        setSettings(s);
    }
    void TearDown() override { setSettings(saved_); }
    Settings saved_;
};

TEST_F(UrlTest, Templates) {
    struct Case {
        std::string value;
        int kind;
        std::string expected;
    } cases[] = {
        {"shop1", ContactPage, "http://shop1.members.example/athena/contact/shop1.html"},
        {"shop1", MemberCard,
         "http://card.example/member/ajax/memberCardJson.htm?callback="
         "jQuery16405435396444518119_1324703458289&loginId=shop1&checkLogin=y"},
        {"%61", CompanySearch, "http://search.example/company/company_search.htm?keywords=%61&n=y"},
        // A "*" inside the value is not a placeholder.
        {"a*b", ContactPage, "http://a*b.members.example/athena/contact/a*b.html"},
        {"", CompanySearch, "http://search.example/company/company_search.htm?keywords=&n=y"},
        {"x", 0, ""},
        {"x", 4, ""},
        {"x", -1, ""},
    };
    // The value goes into the template as given, so "%61" and "*" stay unchanged, and the kinds 0,
    // 4 and -1 give an empty string instead of a URL.
    for (const auto& c : cases)
        EXPECT_EQ(buildMarketplaceUrl(c.value, c.kind), c.expected) << c.value << " " << c.kind;
}

// The hex has no leading zero, so a tab (0x09) becomes "%9", and one character found only in GBK
// empties the result for the whole keyword.
TEST(EncodeKeyword, EveryByteEscapedWithoutLeadingZero) {
    struct Case {
        std::string keyword, expected;
    } cases[] = {
        {"abc", "%61%62%63"},
        {"a b", "%61%20%62"},
        {gbk::fromUtf8("手机"), "%CA%D6%BB%FA"},
        {"a\tb", "%61%9%62"},
        {"", ""},
        {"\x81\x40", ""},                        // a GBK-only character
        {gbk::fromUtf8("灯") + "\x81\x40", ""},  // spoils the whole keyword
    };
    for (const auto& c : cases) EXPECT_EQ(encodeKeyword(c.keyword), c.expected) << c.keyword;
}

TEST_F(UrlTest, MemberIdsAreEncodedAndCheckedAsHostLabels) {
    // The card query carries the ID percent-encoded, so "&", "#" or a blank
    // cannot add query parameters or cut the URL.
    EXPECT_EQ(memberCardUrl("a&checkLogin=n#x"),
              buildMarketplaceUrl("a%26checkLogin%3Dn%23x", MemberCard));
    EXPECT_EQ(memberCardUrl("shop-1_x.y~"), buildMarketplaceUrl("shop-1_x.y~", MemberCard));
    EXPECT_EQ(memberCardUrl(gbk::fromUtf8("手机")), buildMarketplaceUrl("%CA%D6%BB%FA", MemberCard));

    struct Case {
        std::string id;
        bool label;
    } cases[] = {
        {"shop1", true},
        {"a-b", true},
        {std::string(63, 'a'), true},
        {std::string(64, 'a'), false},
        {"", false},
        {"-ab", false},
        {"ab-", false},
        {"a.b", false},  // would move the request to another host
        {"evil.com/x?", false},
        {"a b", false},
        {"a_b", true},  // login IDs with '_' keep their contact page
        {"_shop_", true},
        {"a_b.c", false},
        {"a_b@evil", false},
        {gbk::fromUtf8("手机"), false},
    };
    // An ID gets a contact page URL exactly when it is a host label: 1 to 63 bytes, with no dot,
    // blank or non-ASCII byte, and no hyphen at either end, while an underscore is let through.
    for (const auto& c : cases) {
        EXPECT_EQ(isDnsLabel(c.id), c.label) << c.id;
        EXPECT_EQ(contactPageUrl(c.id).empty(), !c.label) << c.id;
    }
}

}  // namespace
}  // namespace collector
