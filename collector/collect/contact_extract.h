#pragma once
// The twelve contact fields of a member, from its card (JSON-P text) and its
// contact page.

#include <string>
#include <string_view>

#include "common/contact_record.h"

namespace collector {

// The group of the leftmost match of one of the card patterns (`"name":"(.*?)","`
// and its siblings), searched case-sensitively with "." matching every byte.
std::string cardField(std::string_view cardText, std::size_t column);

// "先生" (GBK) for the sex value "m", "女士" otherwise.
std::string salutationFor(std::string_view sexValue, bool matched);

// The web site: up to 200 bytes after "homePage" and four more bytes, cut
// before the first "]"; empty when either is missing.
std::string webSiteFromCard(std::string_view cardText);

// All twelve fields of one member.
ContactRecord extractContact(std::string_view cardText, std::string_view contactPageText);

}  // namespace collector
