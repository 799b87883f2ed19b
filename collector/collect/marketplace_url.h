#pragma once
// The three marketplace URL templates and the search-keyword encoding.

#include <string>
#include <string_view>

namespace collector {

enum UrlKind : int { ContactPage = 1, MemberCard = 2, CompanySearch = 3 };

// Puts `value` into every "*" placeholder of the template of `kind`; any
// other kind gives empty text. The hosts come from settings().
std::string buildMarketplaceUrl(std::string_view value, int kind);

// Every byte of a GB2312 keyword as "%" + upper-case hex without a leading
// zero; empty when the keyword is empty or not valid GB2312.
std::string encodeKeyword(std::string_view keyword);

// Member login IDs are outside input. The card URL carries the ID
// percent-encoded; the contact page needs the ID as a DNS label, and is empty
// text (not to be fetched) when it is not one.
std::string memberCardUrl(std::string_view loginId);
std::string contactPageUrl(std::string_view loginId);

// A host label: 1 to 63 letters, digits, hyphens or underscores, no hyphen at
// either end (libcurl resolves labels with an underscore; what matters is that
// the ID stays one label).
bool isDnsLabel(std::string_view label);

// RFC 3986 percent-encoding of every byte outside the unreserved set.
std::string percentEncode(std::string_view value);

}  // namespace collector
