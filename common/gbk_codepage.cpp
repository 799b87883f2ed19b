#include "gbk_codepage.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace collector::gbk::codepage {
namespace {

#include "gbk_tables.inc"

constexpr std::uint16_t kNoSingle = 0xFFFF;

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Decodes one UTF-8 character at `s[i]` as glibc's decoder does (no overlong
// forms, no surrogates, nothing above U+10FFFF). Returns its length, 0 when
// the bytes there are not a whole valid character.
std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t& cp) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b < 0x80) {
        cp = b;
        return 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        cp = b & 0x0F;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        cp = b & 0x07;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return 0;
        cp = cp << 6 | (c & 0x3F);
    }
    return len;
}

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
            appendUtf8(out, kGbkSingle[b]);
            ++i;
            continue;
        }
        if (i + 1 < gbkText.size()) {
            const char16_t u = pairToUnicode(b, static_cast<unsigned char>(gbkText[i + 1]));
            if (u != 0) {
                appendUtf8(out, u);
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
        const std::size_t len = decodeUtf8(utf8Text, i, cp);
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
