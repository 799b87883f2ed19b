/*
 * Builds a member's twelve contact fields: most are the lazy group of a per-column card pattern,
 * the salutation comes from the card's sex value, the mobile number from the contact page and the
 * web site from a fixed window after "homePage". The patterns and the two salutation texts are
 * built once, on first use.
 */
#include "contact_extract.h"

#include <array>

#include "common/gbk_text.h"
#include "lazy_pattern.h"
#include "mobile_number.h"

namespace collector {
namespace {

// The card patterns, by column; the mobile number and the web site have
// rules of their own.
const LazyPattern* patternFor(std::size_t column) {
    // Ten patterns for the ten plain card columns; any other column gets null.
    static const std::array<LazyPattern, 10> patterns = {
        LazyPattern(R"re("name":"(.*?)",")re"),        // 公司名称
        LazyPattern(R"re(","name":"(.*?)","m)re"),     // 联系人
        LazyPattern(R"re(memberId":"(.*?)",")re"),     // 用户账号
        LazyPattern(R"re("department":"(.*?)",")re"),  // 部门
        LazyPattern(R"re("title":"(.*?)",")re"),       // 职位
        LazyPattern(R"re("sex":"(.*?)",")re"),         // 称呼
        LazyPattern(R"re("telephone":"(.*?)",")re"),   // 电话
        LazyPattern(R"re("fax":"(.*?)",")re"),         // 传真
        LazyPattern(R"re("address":"(.*?)",")re"),     // 地址
        LazyPattern(R"re("zipCode":"(.*?)",")re"),     // 邮编
    };
    switch (column) {
        case kCompany: return &patterns[0];
        case kPerson: return &patterns[1];
        case kLoginId: return &patterns[2];
        case kDepartment: return &patterns[3];
        case kTitle: return &patterns[4];
        case kSalutation: return &patterns[5];
        case kTelephone: return &patterns[6];
        case kFax: return &patterns[7];
        case kAddress: return &patterns[8];
        case kPostcode: return &patterns[9];
        default: return nullptr;
    }
}

const std::string& mr() {
    static const std::string t = gbk::fromUtf8("先生");
    return t;
}

const std::string& ms() {
    static const std::string t = gbk::fromUtf8("女士");
    return t;
}

}  // namespace

std::string cardField(std::string_view cardText, std::size_t column) {
    const LazyPattern* pattern = patternFor(column);
    // An unknown column or an empty card gives empty text without a search.
    if (!pattern || cardText.empty()) return {};
    const auto group = pattern->search(cardText);
    return group ? std::string(*group) : std::string();
}

std::string salutationFor(std::string_view sexValue, bool matched) {
    // Only a matched "m" gives the male form; a missing sex key or any other value, empty
    // included, gives the female form.
    return (matched && sexValue == "m") ? mr() : ms();
}

std::string webSiteFromCard(std::string_view cardText) {
    static constexpr std::string_view kKey = "homePage";
    const std::size_t p = gbk::find(cardText, kKey);
    // Positions are 1-based and 0 means the key is absent.
    if (p == 0) return {};
    // Skip the key and the four bytes after it: `":["` in a list of strings.
    const std::string_view window = gbk::mid(cardText, p + kKey.size() + 4, 200);
    const std::size_t bracket = gbk::find(window, "]");
    // A "]" at the window's first byte, or none (0), leaves nothing to take; otherwise the bytes
    // before it are kept.
    if (bracket <= 1) return {};
    return std::string(gbk::left(window, bracket - 1));
}

ContactRecord extractContact(std::string_view cardText, std::string_view contactPageText) {
    ContactRecord r;
    for (std::size_t col = 0; col < kContactFieldCount; ++col) {
        switch (col) {
            case kSalutation: {
                // The salutation must know whether the pattern matched at all, so it searches here
                // rather than through cardField.
                const auto group = cardText.empty() ? std::nullopt
                                                    : patternFor(kSalutation)->search(cardText);
                r[col] = salutationFor(group.value_or(std::string_view()), group.has_value());
                break;
            }
            case kMobile:
                // Only this column reads the contact page; empty page text yields no title and so
                // empty text.
                r[col] = findMobileNumber(contactPageText);
                break;
            case kWebSite:
                r[col] = webSiteFromCard(cardText);
                break;
            default:
                r[col] = cardField(cardText, col);
        }
    }
    return r;
}

}  // namespace collector
