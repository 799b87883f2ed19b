#include "store/keyword_identity.h"

namespace collector {
namespace {

char foldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

}  // namespace

bool sameKeyword(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // A GBK trail byte may be an ASCII letter: only lead-free bytes fold.
    bool trail = false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto ca = static_cast<unsigned char>(a[i]);
        const auto cb = static_cast<unsigned char>(b[i]);
        if (trail) {
            if (ca != cb) return false;
            trail = false;
            continue;
        }
        if (ca >= 0x80) {
            if (ca != cb) return false;
            trail = true;
            continue;
        }
        if (foldAscii(a[i]) != foldAscii(b[i])) return false;
    }
    return true;
}

bool isReservedName(std::string_view gbk) {
    return gbk.size() >= 4 && sameKeyword(gbk.substr(0, 4), "MSys");
}

const std::string* findStoredName(const std::vector<std::string>& names, std::string_view keyword) {
    // The byte-equal name first: a file of an older build may hold both.
    for (const std::string& n : names)
        if (n == keyword) return &n;
    for (const std::string& n : names)
        if (sameKeyword(n, keyword)) return &n;
    return nullptr;
}

}  // namespace collector
