#include <gtest/gtest.h>

#include "collect/harvest.h"
#include "common/gbk_text.h"

namespace collector {
namespace {

using Ids = std::vector<std::string>;

TEST(ParseMemberIds, ScanRules) {
    const std::string id49(49, 'a');
    const std::string id50(50, 'b');
    struct Case {
        const char* name;
        std::string page;
        Ids expected;
    } cases[] = {
        {"none", "<html>no companies</html>", {}},
        {"empty page", "", {}},
        {"one", R"(<a companyId="shop1">x</a>)", {"shop1"}},
        {"page order and duplicates",
         R"(x companyId="b" companyId="a" companyId="b")", {"b", "a", "b"}},
        {"first byte is never read", R"(companyId="first" companyId="second")", {"second"}},
        {"49 bytes taken", "x companyId=\"" + id49 + "\"", {id49}},
        {"50 bytes skipped", "x companyId=\"" + id50 + "\" companyId=\"ok\"", {"ok"}},
        {"empty value skipped", R"(x companyId="" companyId="c")", {"c"}},
        {"no closing quote", "x companyId=\"abc", {}},
        {"any byte after the marker", "x companyId=:shop9\"", {"shop9"}},
        {"case counts", R"(x companyid="a" CompanyId="b")", {}},
        // The marker inside a two-byte character's tail is not a match: 0x81
        // followed by 'c' forms one character.
        {"character starts", "x\x81" "companyId=\"a\" companyId=\"b\"", {"b"}},
        {"GBK id", "x companyId=\"" + gbk::fromUtf8("灯具厂") + "\"", {gbk::fromUtf8("灯具厂")}},
        // The window is read even when it runs into the next occurrence.
        {"value runs on", R"(x companyId="a companyId="b")", {"a companyId=", "b"}},
    };
    for (const auto& c : cases) EXPECT_EQ(parseMemberIds(c.page), c.expected) << c.name;
}

}  // namespace
}  // namespace collector
