#pragma once
// One UTF-8 character at a time: appended from its code point, or decoded
// strictly (no overlong forms, no surrogates, nothing above U+10FFFF, as
// glibc's decoder reads it).

#include <cstddef>
#include <string>
#include <string_view>

namespace collector::utf8 {

// Appends `cp` (at most U+10FFFF) to `out`.
void append(std::string& out, char32_t cp);

// Decodes the character at `s[i]` into `cp`. Returns its length, 0 when the
// bytes there are not a whole valid character.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp);

}  // namespace collector::utf8
