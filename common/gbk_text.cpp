#include "gbk_text.h"

#ifdef _WIN32
#include "gbk_codepage.h"
#else
#include <iconv.h>
#endif
#include <string.h>  // memmem

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace collector::gbk {

namespace {

#ifdef _WIN32
// The Windows C runtime has no memmem.
const void* memmem(const void* hay, std::size_t hayLen, const void* needle, std::size_t len) {
    const std::string_view h(static_cast<const char*>(hay), hayLen);
    const std::size_t at = h.find(std::string_view(static_cast<const char*>(needle), len));
    return at == std::string_view::npos ? nullptr : h.data() + at;
}
#endif

// Walks character starts from `charStart` until one is at or past `target`.
std::size_t nextCharStartAtOrAfter(std::string_view text, std::size_t charStart,
                                   std::size_t target) {
    while (charStart < target) {
        // Eight ASCII bytes in a row are eight character starts.
        if (charStart + 8 <= target) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + charStart, sizeof word);
            if ((word & 0x8080808080808080ull) == 0) {
                charStart += 8;
                continue;
            }
        }
        charStart += (static_cast<unsigned char>(text[charStart]) >= 0x80) ? 2 : 1;
    }
    return charStart;
}

}  // namespace

std::size_t find(std::string_view text, std::string_view needle, std::size_t start) {
    if (start == 0) start = 1;
    if (start > text.size() + 1) return 0;
    if (needle.empty()) return start;
    // Byte matches come from memmem; a match counts only when the walk over
    // character starts (a byte >= 0x80 and the next one form one character)
    // lands on it.
    std::size_t charStart = start - 1;  // 0-based, taken as a character start
    std::size_t from = charStart;
    while (from + needle.size() <= text.size()) {
        const void* hit =
            memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
        if (!hit) return 0;
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
        charStart = nextCharStartAtOrAfter(text, charStart, at);
        if (charStart == at) return at + 1;
        from = charStart;  // the byte match began inside a character
    }
    return 0;
}

std::string_view mid(std::string_view text, std::size_t start, std::size_t length) {
    if (start == 0 || start > text.size()) return {};
    return text.substr(start - 1, length);
}

std::string_view left(std::string_view text, std::size_t length) {
    return text.substr(0, length);
}

std::string cutAtZero(std::string bytes) {
    const auto zero = bytes.find('\0');
    if (zero != std::string::npos) bytes.resize(zero);
    return bytes;
}

#ifdef _WIN32

// Windows has no iconv: tables made from the build machine's iconv give the
// same bytes as the Linux build.
std::string toUtf8(std::string_view gbkText) { return codepage::toUtf8(gbkText); }
std::string fromUtf8(std::string_view utf8Text) { return codepage::fromUtf8(utf8Text); }
bool isGb2312(std::string_view gbkText) { return codepage::isGb2312(gbkText); }

#else

namespace {

// Converts between two code pages. On an invalid or incomplete sequence the
// offending byte is skipped when `lenient`; otherwise the whole conversion
// fails (returns false).
bool convert(const char* to, const char* from, std::string_view in, std::string& out,
             bool lenient) {
    out.clear();
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    out.resize(in.size() * 2 + 16);
    char* inPtr = const_cast<char*>(in.data());
    std::size_t inLeft = in.size();
    std::size_t used = 0;
    bool ok = true;
    while (inLeft > 0) {
        char* outPtr = out.data() + used;
        std::size_t outLeft = out.size() - used;
        const std::size_t r = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
        used = out.size() - outLeft;
        if (r != static_cast<std::size_t>(-1)) break;
        if (errno == E2BIG) {
            out.resize(out.size() * 2);
        } else if (lenient) {  // EILSEQ or EINVAL: skip one byte and go on
            ++inPtr;
            --inLeft;
        } else {
            ok = false;
            break;
        }
    }
    iconv_close(cd);
    out.resize(ok ? used : 0);
    return ok;
}

}  // namespace

std::string toUtf8(std::string_view gbkText) {
    std::string out;
    convert("UTF-8", "GBK", gbkText, out, true);
    return out;
}

std::string fromUtf8(std::string_view utf8Text) {
    std::string out;
    convert("GBK", "UTF-8", utf8Text, out, true);
    return out;
}

bool isGb2312(std::string_view gbkText) {
    std::string out;
    return convert("GB2312", "GB2312", gbkText, out, false) && out == gbkText;
}

#endif

}  // namespace collector::gbk
