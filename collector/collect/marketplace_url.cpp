#include "marketplace_url.h"

#include "common/gbk_text.h"
#include "common/settings.h"

namespace collector {

std::string buildMarketplaceUrl(std::string_view value, int kind) {
    const Settings& s = settings();
    std::string tmpl;
    switch (kind) {
        case ContactPage:
            tmpl = "http://*." + s.memberDomain + "/athena/contact/*.html";
            break;
        case MemberCard:
            tmpl = "http://" + s.cardHost +
                   "/member/ajax/memberCardJson.htm?callback=jQuery16405435396444518119_"
                   "1324703458289&loginId=*&checkLogin=y";
            break;
        case CompanySearch:
            tmpl = "http://" + s.searchHost + "/company/company_search.htm?keywords=*&n=y";
            break;
        default:
            return {};
    }
    // Only the template's own placeholders are replaced: the result is built
    // piece by piece, so a "*" inside the value stays as it is.
    std::string url;
    url.reserve(tmpl.size() + 2 * value.size());
    for (char c : tmpl) {
        if (c == '*')
            url.append(value);
        else
            url.push_back(c);
    }
    return url;
}

std::string encodeKeyword(std::string_view keyword) {
    if (keyword.empty() || !gbk::isGb2312(keyword)) return {};
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(keyword.size() * 3);
    for (unsigned char b : keyword) {
        out.push_back('%');
        if (b >= 0x10) out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0F]);
    }
    return out;
}

bool isDnsLabel(std::string_view label) {
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    // Login IDs may hold '_', which libcurl resolves in a host label; what
    // matters is that the ID stays one label of the member-site domain (no
    // '.', '/', ':', '@' or blank can move the request to another host).
    for (unsigned char c : label) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string percentEncode(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size() * 3);
    for (unsigned char c : value) {
        const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

std::string memberCardUrl(std::string_view loginId) {
    return buildMarketplaceUrl(percentEncode(loginId), MemberCard);
}

std::string contactPageUrl(std::string_view loginId) {
    if (!isDnsLabel(loginId)) return {};
    return buildMarketplaceUrl(loginId, ContactPage);
}

}  // namespace collector
