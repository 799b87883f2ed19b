#pragma once
// GBK byte-string helpers. Positions are 1-based byte positions, lengths count
// bytes. The text search treats a byte >= 0x80 and the byte after it as one
// character and matches only at character starts.

#include <cstddef>
#include <string>
#include <string_view>

namespace collector::gbk {

// First match of `needle` in `text` at a character start at or after byte
// `start` (1-based; `start` itself is taken as a character start). Returns
// the 1-based position, or 0 when there is none. An empty needle matches at
// `start` when `start` lies within the text or right after it.
std::size_t find(std::string_view text, std::string_view needle, std::size_t start = 1);

// Up to `length` bytes of `text` starting at byte `start` (1-based); empty when
// `start` lies past the end.
std::string_view mid(std::string_view text, std::size_t start, std::size_t length);

// The first `length` bytes of `text` (all of it when shorter).
std::string_view left(std::string_view text, std::size_t length);

// The text up to its first zero byte.
std::string cutAtZero(std::string bytes);

// Conversions at the edges. Invalid input sequences are dropped, never
// allowed to truncate the rest of the text.
std::string toUtf8(std::string_view gbkText);
std::string fromUtf8(std::string_view utf8Text);

// True when every character of `gbkText` has a GB2312 code (ASCII included).
bool isGb2312(std::string_view gbkText);

}  // namespace collector::gbk
