#include "common/case_fold.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace collector::unicode {
namespace {

struct Folding {
    char32_t from;
    char32_t to[3];  // 0 when unused
};

constexpr Folding kFoldings[] = {
#include "common/case_fold_table.inc"
};

static_assert(std::is_sorted(std::begin(kFoldings), std::end(kFoldings),
                             [](const Folding& a, const Folding& b) { return a.from < b.from; }));

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Decodes the character at `s[i]`; its length in `len`, 0 when the bytes
// there are not valid UTF-8 (overlong forms and surrogates included).
char32_t decode(std::string_view s, std::size_t i, std::size_t& len) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char lead = b(0);
    len = 0;
    std::size_t n;
    char32_t c;
    if (lead < 0x80) {
        len = 1;
        return lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
        c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        c = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        c = lead & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(k) & 0xC0) != 0x80) return 0;
        c = (c << 6) | (b(k) & 0x3F);
    }
    const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < least[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    len = n;
    return c;
}

}  // namespace

std::string caseFold(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const unsigned char lead = static_cast<unsigned char>(utf8[i]);
        if (lead < 0x80) {
            out += static_cast<char>(lead >= 'A' && lead <= 'Z' ? lead - 'A' + 'a' : lead);
            ++i;
            continue;
        }
        std::size_t len = 0;
        const char32_t c = decode(utf8, i, len);
        if (len == 0) {  // not UTF-8: the byte as it is
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        const auto* f = std::lower_bound(
            std::begin(kFoldings), std::end(kFoldings), c,
            [](const Folding& entry, char32_t key) { return entry.from < key; });
        if (f != std::end(kFoldings) && f->from == c) {
            for (char32_t t : f->to)
                if (t) appendUtf8(out, t);
        } else {
            out.append(utf8.substr(i, len));
        }
        i += len;
    }
    return out;
}

}  // namespace collector::unicode
