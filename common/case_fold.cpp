/*
 * Applies full Unicode case folding to UTF-8 text by binary search in a generated table. ASCII
 * letters are lowered directly. Other decoded characters are looked up in kFoldings and replaced
 * by up to three folded characters. Bytes that do not decode are copied through unchanged, so no
 * input byte is lost.
 */
#include "common/case_fold.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "common/utf8.h"

namespace collector::unicode {
namespace {

struct Folding {
    char32_t from;
    char32_t to[3];  // 0 when unused
};

constexpr Folding kFoldings[] = {
#include "common/case_fold_table.inc"
};

// The lower_bound in caseFold needs the table ordered by `from`, so the build fails if the
// generated table is not.
static_assert(std::is_sorted(std::begin(kFoldings), std::end(kFoldings),
                             [](const Folding& a, const Folding& b) { return a.from < b.from; }));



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
        char32_t c = 0;
        const std::size_t len = collector::utf8::decode(utf8, i, c);
        if (len == 0) {  // not UTF-8: the byte as it is
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        const auto* f = std::lower_bound(
            std::begin(kFoldings), std::end(kFoldings), c,
            [](const Folding& entry, char32_t key) { return entry.from < key; });
        if (f != std::end(kFoldings) && f->from == c) {
            // Zero entries in `to` are padding, so a one-character folding emits only its first
            // element.
            for (char32_t t : f->to)
                if (t) collector::utf8::append(out, t);
        } else {
            out.append(utf8.substr(i, len));
        }
        i += len;
    }
    return out;
}

}  // namespace collector::unicode
