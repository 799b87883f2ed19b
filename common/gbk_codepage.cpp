#include "gbk_codepage.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "common/utf8.h"

namespace collector::gbk::codepage {
namespace {

#include "gbk_tables.inc"

constexpr std::uint16_t kNoSingle = 0xFFFF;



// The GBK code of `cp` (below 0x100: one byte), or -1.
long encode(char32_t cp) {
    if (cp > 0xFFFF) return -1;
    const std::uint16_t* end = kGbkEncodeCodePoint + kGbkEncodeCount;
    const std::uint16_t* it = std::lower_bound(kGbkEncodeCodePoint, end, cp);
    if (it == end || *it != cp) return -1;
    return kGbkEncodeCode[it - kGbkEncodeCodePoint];
}

}  // namespace

char16_t pairToUnicode(unsigned char lead, unsigned char trail) {
    if (lead < 0x80 || kGbkSingle[lead] != kNoSingle) return 0;
    return kGbkPair[(lead - 0x80) * 256 + trail];
}

// An invalid or cut-off sequence loses its first byte and decoding goes on
// with the next one (what gbk::toUtf8 does with iconv).
std::string toUtf8(std::string_view gbkText) {
    std::string out;
    out.reserve(gbkText.size() * 3 / 2 + 1);
    for (std::size_t i = 0; i < gbkText.size();) {
        const auto b = static_cast<unsigned char>(gbkText[i]);
        if (kGbkSingle[b] != kNoSingle) {
            utf8::append(out, kGbkSingle[b]);
            ++i;
            continue;
        }
        if (i + 1 < gbkText.size()) {
            const char16_t u = pairToUnicode(b, static_cast<unsigned char>(gbkText[i + 1]));
            if (u != 0) {
                utf8::append(out, u);
                i += 2;
                continue;
            }
        }
        ++i;
    }
    return out;
}

// A byte that starts no valid character is dropped, and so is a character
// GBK cannot hold (what gbk::fromUtf8 does with iconv).
std::string fromUtf8(std::string_view utf8Text) {
    std::string out;
    out.reserve(utf8Text.size());
    for (std::size_t i = 0; i < utf8Text.size();) {
        char32_t cp = 0;
        const std::size_t len = utf8::decode(utf8Text, i, cp);
        if (len == 0) {
            ++i;
            continue;
        }
        i += len;
        const long code = encode(cp);
        if (code < 0) continue;
        if (code > 0xFF) out += static_cast<char>(code >> 8);
        out += static_cast<char>(code & 0xFF);
    }
    return out;
}

bool isGb2312(std::string_view gbkText) {
    for (std::size_t i = 0; i < gbkText.size();) {
        const auto b = static_cast<unsigned char>(gbkText[i]);
        if (kGb2312Single[b]) {
            ++i;
            continue;
        }
        if (b < 0x80 || i + 1 >= gbkText.size()) return false;
        const unsigned k = (b - 0x80) * 256 + static_cast<unsigned char>(gbkText[i + 1]);
        if (!(kGb2312Pair[k / 32] >> (k % 32) & 1)) return false;
        i += 2;
    }
    return true;
}

}  // namespace collector::gbk::codepage
