#pragma once
// GBK <-> UTF-8 and the GB2312 check by table lookup, without iconv. The
// tables are generated at build time from the build machine's iconv (glibc)
// by tools/gbk-tables, and the functions follow iconv's treatment of bad
// input byte for byte, so they give exactly the bytes of gbk::toUtf8,
// gbk::fromUtf8 and gbk::isGb2312 on Linux. The Windows build uses them for
// those functions; tests compare the two on every code.

#include <string>
#include <string_view>

namespace collector::gbk::codepage {

std::string toUtf8(std::string_view gbkText);
std::string fromUtf8(std::string_view utf8Text);
bool isGb2312(std::string_view gbkText);

// The character (a UTF-16 unit) of the two-byte code lead, trail; 0 when
// the pair is no GBK character.
char16_t pairToUnicode(unsigned char lead, unsigned char trail);

}  // namespace collector::gbk::codepage
