#pragma once
// Text on its way into a page: HTML escaping for the few texts the server
// puts into HTML itself, JSON strings for everything the page's script shows
// (which it sets as text, never as markup), and the store's GBK values as
// UTF-8 the way the exports convert them (bytes that are not GBK: U+FFFD).

#include <string>
#include <string_view>

#include "common/html_text.h"

namespace collector::web {

// `utf8` with & < > " ' as character references.
using collector::htmlEscape;

// `utf8` as a JSON string literal, quotes included, appended to `out`. Besides
// what JSON requires, < > & ' and U+2028/U+2029 are escaped, so the text is
// inert even where a careless reader pastes it into HTML or a script. Bytes
// that are not UTF-8 become U+FFFD.
void appendJsonString(std::string& out, std::string_view utf8);
std::string jsonString(std::string_view utf8);

// A stored GBK value as UTF-8 text.
std::string displayText(std::string_view gbk);

// ASCII letters folded to lower case (Chinese has no case): for searching.
std::string foldedForSearch(std::string_view utf8);

}  // namespace collector::web
