#include "store/text_codec.h"

#ifdef _WIN32
#include "common/gbk_codepage.h"
#else
#include <iconv.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/thread_object.h"

namespace collector::store_text {
namespace {

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

constexpr unsigned kTrails = 0xFE - 0x40 + 1;  // trail bytes 0x40..0xFE

std::size_t pairIndex(unsigned lead, unsigned trail) { return (lead - 0x81) * kTrails + (trail - 0x40); }

// GBK double-byte codes <-> Unicode, taken once from the system's converter.
// Rows are converted by table lookup instead of a converter call per value.
// A code that does not come back to itself (two codes, one character) is
// left out, so a value holding it is kept as raw bytes rather than altered.
struct Tables {
    std::vector<char32_t> toUnicode = std::vector<char32_t>((0xFE - 0x81 + 1) * kTrails, 0);
    std::vector<std::uint16_t> toGbk = std::vector<std::uint16_t>(0x10000, 0);
    // Every code the converter reads, including those sharing a character.
    std::vector<char32_t> decode = std::vector<char32_t>((0xFE - 0x81 + 1) * kTrails, 0);
    // The same as UTF-8: the bytes in the low three bytes, their count in the
    // top one.
    std::vector<std::uint32_t> decodeUtf8 =
        std::vector<std::uint32_t>((0xFE - 0x81 + 1) * kTrails, 0);

    Tables() {
#ifndef _WIN32
        iconv_t cd = iconv_open("UTF-32LE", "GBK");
        if (cd == reinterpret_cast<iconv_t>(-1)) return;
#endif
        for (unsigned lead = 0x81; lead <= 0xFE; ++lead) {
            for (unsigned trail = 0x40; trail <= 0xFE; ++trail) {
                if (trail == 0x7F) continue;
#ifdef _WIN32
                // No iconv: the build-time tables taken from the same converter.
                const char32_t cp = gbk::codepage::pairToUnicode(lead, trail);
#else
                char in[2] = {static_cast<char>(lead), static_cast<char>(trail)};
                unsigned char out[8];
                char* inPtr = in;
                char* outPtr = reinterpret_cast<char*>(out);
                std::size_t inLeft = 2;
                std::size_t outLeft = sizeof out;
                iconv(cd, nullptr, nullptr, nullptr, nullptr);
                if (iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<std::size_t>(-1) ||
                    inLeft != 0 || outLeft != sizeof out - 4)
                    continue;
                const char32_t cp = out[0] | (out[1] << 8) | (out[2] << 16) |
                                    (static_cast<char32_t>(out[3]) << 24);
#endif
                if (cp < 0x80 || cp > 0xFFFF) continue;
                decode[pairIndex(lead, trail)] = cp;
                if (toGbk[cp] != 0) {  // a second code for the same character
                    toUnicode[pairIndex(toGbk[cp] >> 8, toGbk[cp] & 0xFF)] = 0;
                    continue;
                }
                toGbk[cp] = static_cast<std::uint16_t>(lead << 8 | trail);
                toUnicode[pairIndex(lead, trail)] = cp;
            }
        }
#ifndef _WIN32
        iconv_close(cd);
#endif
        for (std::size_t k = 0; k < decode.size(); ++k) {
            char bytes[4] = {};
            const char32_t cp = decode[k];
            if (cp == 0) continue;
            const std::size_t n = cp < 0x800 ? 2 : 3;
            bytes[0] = static_cast<char>(n == 2 ? 0xC0 | (cp >> 6) : 0xE0 | (cp >> 12));
            bytes[1] = static_cast<char>(n == 2 ? 0x80 | (cp & 0x3F) : 0x80 | ((cp >> 6) & 0x3F));
            if (n == 3) bytes[2] = static_cast<char>(0x80 | (cp & 0x3F));
            bytes[3] = static_cast<char>(n);
            std::memcpy(&decodeUtf8[k], bytes, 4);
        }
        // Characters with two codes keep none, in both directions.
        for (auto& code : toGbk)
            if (code != 0 && toUnicode[pairIndex(code >> 8, code & 0xFF)] == 0) code = 0;
    }
};

const Tables& tables() {
    static const Tables t;
    return t;
}

}  // namespace

bool gbkToUtf8(std::string_view gbk, std::string& utf8) {
    if (isAscii(gbk)) {
        utf8.assign(gbk);
        return true;
    }
    const Tables& t = tables();
    utf8.resize(gbk.size() / 2 * 3 + 1);
    std::size_t used = 0;
    for (std::size_t i = 0; i < gbk.size(); ++i) {
        const auto lead = static_cast<unsigned char>(gbk[i]);
        if (lead < 0x80) {
            utf8[used++] = static_cast<char>(lead);
            continue;
        }
        if (lead < 0x81 || lead > 0xFE || i + 1 >= gbk.size()) return false;
        const auto trail = static_cast<unsigned char>(gbk[++i]);
        if (trail < 0x40 || trail > 0xFE || trail == 0x7F) return false;
        const char32_t cp = t.toUnicode[pairIndex(lead, trail)];
        if (cp == 0) return false;
        if (cp < 0x800) {
            utf8[used++] = static_cast<char>(0xC0 | (cp >> 6));
        } else {
            utf8[used++] = static_cast<char>(0xE0 | (cp >> 12));
            utf8[used++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        }
        utf8[used++] = static_cast<char>(0x80 | (cp & 0x3F));
    }
    utf8.resize(used);
    return true;
}

namespace {

std::size_t putUtf8(char32_t cp, char* out) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
}

}  // namespace

std::size_t gbkToUtf8Replacing(std::string_view gbk, char* out, std::size_t& written) {
    const Tables& t = tables();
    std::size_t used = 0;
    std::size_t replaced = 0;
    const std::size_t n = gbk.size();
    const auto* in = reinterpret_cast<const unsigned char*>(gbk.data());
    for (std::size_t i = 0; i < n; ++i) {
        // Runs of ASCII go eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, in + i, 8);
            if (word & 0x8080808080808080ull) break;
            std::memcpy(out + used, &word, 8);
            used += 8;
            i += 8;
        }
        if (i >= n) break;
        const unsigned lead = in[i];
        if (lead < 0x80) {
            out[used++] = static_cast<char>(lead);
            continue;
        }
        if (lead >= 0x81 && lead <= 0xFE && i + 1 < n) {
            const unsigned trail = in[i + 1];
            const std::size_t k = pairIndex(lead, trail);
            if (trail >= 0x40 && trail <= 0xFE && trail != 0x7F && t.decode[k] != 0) {
                // Four bytes are stored, the count of real ones is the fourth.
                std::memcpy(out + used, &t.decodeUtf8[k], 4);
                used += static_cast<unsigned char>(out[used + 3]);
                ++i;
                continue;
            }
        }
        if (lead == 0x80) {  // the euro sign of code page 936, one byte
            used += putUtf8(0x20AC, out + used);
            continue;
        }
        // A byte that starts no character is replaced alone and what follows
        // it is read afresh (so "\x81a" keeps its "a"), as the system's
        // converter reads it.
        ++replaced;
        used += putUtf8(0xFFFD, out + used);
    }
    written = used;
    return replaced;
}

std::size_t gbkToUtf8Replacing(std::string_view gbk, std::string& utf8) {
    if (isAscii(gbk)) {
        utf8.assign(gbk);
        return 0;
    }
    utf8.resize(gbk.size() * 3 + 1);  // a lone byte may become three (U+FFFD)
    std::size_t used = 0;
    const std::size_t replaced = gbkToUtf8Replacing(gbk, utf8.data(), used);
    utf8.resize(used);
    return replaced;
}

void utf8ToGbk(std::string_view utf8, std::string& gbk) {
    if (isAscii(utf8)) {
        gbk.assign(utf8);
        return;
    }
    const Tables& t = tables();
    // Reused, so `gbk` gets an exact-size copy.
    std::string& scratch = platform::threadObject<std::string>();
    scratch.resize(utf8.size());       // GBK never needs more bytes than UTF-8
    std::size_t used = 0;
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        if (b < 0x80) {
            scratch[used++] = static_cast<char>(b);
            ++i;
            continue;
        }
        // Decode one sequence; anything malformed or without a GBK code is
        // dropped (a byte at a time when malformed).
        std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
        char32_t cp = length == 4 ? (b & 0x07) : length == 3 ? (b & 0x0F) : (b & 0x1F);
        bool ok = length != 0 && i + length <= utf8.size();
        for (std::size_t k = 1; ok && k < length; ++k) {
            const auto c = static_cast<unsigned char>(utf8[i + k]);
            ok = (c & 0xC0) == 0x80;
            cp = cp << 6 | (c & 0x3F);
        }
        if (!ok) {
            ++i;
            continue;
        }
        i += length;
        const std::uint16_t code = cp <= 0xFFFF ? t.toGbk[cp] : 0;
        if (code == 0) continue;
        scratch[used++] = static_cast<char>(code >> 8);
        scratch[used++] = static_cast<char>(code & 0xFF);
    }
    gbk.assign(scratch, 0, used);
}

}  // namespace collector::store_text
