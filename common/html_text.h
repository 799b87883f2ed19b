#pragma once
// Text put into HTML as text, never as markup.

#include <string>
#include <string_view>

namespace collector {

// `text` with & < > " ' as character references.
std::string htmlEscape(std::string_view text);

}  // namespace collector
