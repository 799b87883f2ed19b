/*
 * Checks extractContact and webSiteFromCard against hand-made member cards. Each ContactRecord
 * column comes from a key pattern matched on the raw card bytes, the salutation from the sex
 * field, and the mobile from the contact page's title. Cards are GBK bytes built with
 * gbk::fromUtf8, so expected values are converted the same way. The cases fix the edge behaviour:
 * the two "name" fields, values running past their object, bytes kept unescaped, and the bounded
 * window after homePage.
 */
#include "collect/contact_extract.h"

#include <gtest/gtest.h>

#include "common/gbk_text.h"

namespace collector {
namespace {

// Expected salutations, in GBK like every extracted field. Only an exact sex value of "m" gives
// kMr, as the Salutation cases show.
const std::string kMr = gbk::fromUtf8("先生");
const std::string kMs = gbk::fromUtf8("女士");

// A realistic card: the company's name opens the object, the person's name
// follows another string field and comes right before memberId.
const std::string kCard = gbk::fromUtf8(
    R"(jQuery16405435396444518119_1324703458289({"name":"杭州灯具有限公司","shop":"x","name":"王伟","memberId":"hzdj001","department":"销售部","title":"经理","sex":"m","telephone":"0571-8888888","fax":"0571-8888889","address":"杭州市西湖区","zipCode":"012345","homePage":["http://hzdj.example"],"end":"1"}))");

// The person comes from the "name" just before memberId, not the first one. The mobile is the
// digit run in the contact page's title, and the web site keeps the quote that closes its list
// entry.
TEST(ExtractContact, RealisticCard) {
    const ContactRecord r = extractContact(kCard, "<title>王伟 13912345678</title>");
    const ContactRecord expected{{
        gbk::fromUtf8("杭州灯具有限公司"), gbk::fromUtf8("王伟"), "hzdj001",
        gbk::fromUtf8("销售部"), gbk::fromUtf8("经理"), kMr, "0571-8888888", "0571-8888889",
        "13912345678", gbk::fromUtf8("杭州市西湖区"), "012345", "http://hzdj.example\"",
    }};
    EXPECT_EQ(r, expected);
}

// Each case reads one column, indexed by its constant, from a card passed with an empty contact
// page.
TEST(ExtractContact, FieldRules) {
    struct Case {
        const char* name;
        std::string card;
        std::size_t column;
        std::string expected;
    } cases[] = {
        // The two name patterns.
        {"company A", R"({"name":"A","x":"y","name":"B","memberId":"Q","title":"D","z":"1"})",
         kCompany, "A"},
        {"person B", R"({"name":"A","x":"y","name":"B","memberId":"Q","title":"D","z":"1"})",
         kPerson, "B"},
        {"login Q", R"({"name":"A","x":"y","name":"B","memberId":"Q","title":"D","z":"1"})",
         kLoginId, "Q"},
        {"title D", R"({"name":"A","x":"y","name":"B","memberId":"Q","title":"D","z":"1"})",
         kTitle, "D"},
        {"only name opens the object", R"({"name":"A","memberId":"Q","z":"1"})", kPerson, ""},
        {"only name is the company", R"({"name":"A","memberId":"Q","z":"1"})", kCompany, "A"},
        // A value last in its object runs on to the next `","`.
        {"last in object runs on", R"({"title":"T"},{"a":"b","c":"d"})", kTitle,
         R"(T"},{"a":"b)"},
        {"last in object, nothing after", R"({"title":"T"})", kTitle, ""},
        // Matched bytes unchanged: no unescaping, a comma kept.
        {"escaped quote kept", R"({"address":"No.5 \"Gate\", Rd","zipCode":"1"})", kAddress,
         R"(No.5 \"Gate\", Rd)"},
        {"comma inside", R"({"fax":"1,2","x":"y"})", kFax, "1,2"},
        {"lazy group across lines", "{\"telephone\":\"a\nb\",\"x\":\"y\"}", kTelephone, "a\nb"},
        {"case-sensitive keys", R"({"Fax":"1","x":"y"})", kFax, ""},
        {"missing key", R"({"x":"y"})", kDepartment, ""},
        {"empty card", "", kCompany, ""},
        {"zip leading zero", R"({"zipCode":"012345","x":"y"})", kPostcode, "012345"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(extractContact(c.card, "")[c.column], c.expected) << c.name;
}

// The salutation is exact and case-sensitive: "M", "male", an empty value, a missing key and an
// empty card all fall back to kMs.
TEST(ExtractContact, Salutation) {
    struct Case {
        std::string card, expected;
    } cases[] = {
        {R"({"sex":"m","x":"y"})", kMr},  {R"({"sex":"M","x":"y"})", kMs},
        {R"({"sex":"f","x":"y"})", kMs},  {R"({"sex":"","x":"y"})", kMs},
        {R"({"x":"y"})", kMs},            {"", kMs},
        {R"({"sex":"male","x":"y"})", kMs},
    };
    for (const auto& c : cases) EXPECT_EQ(extractContact(c.card, "")[kSalutation], c.expected)
                                    << c.card;
}

TEST(ExtractContact, WebSiteWindow) {
    // The window starts four bytes after "homePage" and ends before the first ']' within 200
    // bytes. Here the bracket is at offset 199 and is found; in tooLong it is at offset 200 and is
    // not.
    const std::string longList = R"({"homePage":[")" + std::string(199, 'w') + "]";
    const std::string tooLong = R"({"homePage":[")" + std::string(200, 'w') + "]";
    struct Case {
        const char* name;
        std::string card, expected;
    } cases[] = {
        {"one entry keeps its quote", R"({"homePage":["abc"],"x":"y"})", "abc\""},
        {"two entries", R"({"homePage":["a","b"]})", R"(a",")" "b\""},
        {"no homePage", R"({"x":"y"})", ""},
        {"empty list", R"({"homePage":[],"x":"y"})", ""},
        {"bracket first in window", R"({"homePage":["]"})", ""},
        {"card ends inside the four bytes", R"({"homePage":)", ""},
        {"199 bytes then bracket", longList, std::string(199, 'w')},
        {"bracket outside 200 bytes", tooLong, ""},
        {"first homePage wins, its window as it falls", R"({"homePageX":["a"],"homePage":["b"]})", "\"a\""},
    };
    // The homePageX case shows the match is on the bare text "homePage". The four skipped bytes
    // are then X":[ so the window opens on the quote of "a".
    for (const auto& c : cases) EXPECT_EQ(webSiteFromCard(c.card), c.expected) << c.name;
}

// An empty card leaves every card column empty, yet the salutation still falls back to kMs and the
// mobile still comes from the page.
TEST(ExtractContact, FailedCardStillGivesSalutationAndMobile) {
    const ContactRecord r = extractContact("", "<title>13812345678</title>");
    for (std::size_t col = 0; col < kContactFieldCount; ++col) {
        if (col == kSalutation)
            EXPECT_EQ(r[col], kMs);
        else if (col == kMobile)
            EXPECT_EQ(r[col], "13812345678");
        else
            EXPECT_EQ(r[col], "") << col;
    }
}

}  // namespace
}  // namespace collector
