/*
 * Implements the helpers the simulated pages are built from: a seeded hash that starts the
 * per-member and per-keyword generators, GBK conversion of UTF-8 word lists, random digit strings
 * drawn from Rng, and escapes for HTML and JSON text. The word pools are converted once, on the
 * first call to words().
 */
#include "page_text.h"

#include "common/gbk_text.h"
#include "common/html_text.h"

namespace collector::marketsim::pages {

// Each byte is xored into h and h is then multiplied. The seed's four bytes go first, lowest byte
// first, and the zero byte between tag and text keeps ("ab","c") apart from ("a","bc").
std::uint64_t hashOf(std::string_view tag, std::string_view text, std::uint32_t seed) {
    std::uint64_t h = 0xCBF29CE484222325ull;
    auto mix = [&h](unsigned char c) {
        h ^= c;
        h *= 0x100000001B3ull;
    };
    for (int i = 0; i < 4; ++i) mix(static_cast<unsigned char>(seed >> (8 * i)));
    for (char c : tag) mix(static_cast<unsigned char>(c));
    mix(0);
    for (char c : text) mix(static_cast<unsigned char>(c));
    return h;
}

Pool gbkPool(std::initializer_list<const char*> utf8) {
    Pool out;
    for (const char* s : utf8) out.push_back(gbk::fromUtf8(s));
    return out;
}

std::string g(const char* utf8) { return gbk::fromUtf8(utf8); }

const Words& words() {
    static const Words w;
    return w;
}

namespace {
// Draws evenly from nine digits, none of them '1'.
char quietDigit(Rng& r) { return "023456789"[r.below(9)]; }
}  // namespace

std::string quietDigits(Rng& r, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += quietDigit(r);
    return s;
}

std::string anyDigits(Rng& r, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('0' + r.below(10));
    return s;
}

std::string htmlEscape(std::string_view text) {
    std::string out;
    // "=" too: no "companyId=" can come from a keyword.
    for (const char c : collector::htmlEscape(text)) {
        // This runs on the library's output, so the '&' of the entity added here is never escaped
        // a second time.
        if (c == '=') out += "&#61;";
        else out += c;
    }
    return out;
}

std::string jsonEscape(std::string_view text) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            out += "\\u00";
            out += hex[u >> 4];
            out += hex[u & 15];
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace collector::marketsim::pages
