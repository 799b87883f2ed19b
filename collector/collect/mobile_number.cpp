#include "mobile_number.h"

#include <algorithm>

#include "common/gbk_text.h"
#include "lazy_pattern.h"

namespace collector {
namespace {

// The candidate holds a non-digit (a hyphen, a blank, a letter): the title is
// searched again from the byte after the prefix, at most this many times.
constexpr int kFurtherSearches = 3;
constexpr std::size_t kNumberLength = 11;

bool allDigits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Index in kMobilePrefixes of each three-digit code, or -1.
constexpr std::array<int, 1000> makePrefixIndex() {
    std::array<int, 1000> index{};
    for (int& i : index) i = -1;
    for (std::size_t k = 0; k < kMobilePrefixes.size(); ++k) {
        const auto p = kMobilePrefixes[k];
        index[(p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0')] = static_cast<int>(k);
    }
    return index;
}
constexpr std::array<int, 1000> kPrefixIndex = makePrefixIndex();

// The first occurrence, at a character start, of the prefix that comes first
// in the list among those occurring in `text`: its 1-based position, or 0.
// The list order decides, not the place in the text. One pass over the text
// finds each prefix's first occurrence.
std::size_t firstPrefixPosition(std::string_view text) {
    int best = static_cast<int>(kMobilePrefixes.size());
    std::size_t bestPos = 0;
    for (std::size_t i = 0; i + 3 <= text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {  // a two-byte character: no prefix starts inside it
            i += 2;
            continue;
        }
        if (c >= '0' && c <= '9' && text[i + 1] >= '0' && text[i + 1] <= '9' &&
            text[i + 2] >= '0' && text[i + 2] <= '9') {
            const int k = kPrefixIndex[(c - '0') * 100 + (text[i + 1] - '0') * 10 +
                                       (text[i + 2] - '0')];
            if (k >= 0 && k < best) {
                best = k;
                bestPos = i + 1;
                if (best == 0) break;
            }
        }
        ++i;
    }
    return bestPos;
}

}  // namespace

void loadMobilePrefixes() {
    // The prefixes are a constant table; touching it here keeps the start-up
    // step where the program expects it and makes sure the title pattern is
    // compiled before any worker thread needs it.
    pageTitle({});
}

std::string pageTitle(std::string_view pageText) {
    static const LazyPattern title("<title>(.*?)</title>");
    const auto group = title.search(pageText);
    return group ? std::string(*group) : std::string();
}

std::string findMobileNumber(std::string_view contactPageText) {
    const std::string title = pageTitle(contactPageText);
    std::string_view text = title;
    for (int search = 0; search <= kFurtherSearches; ++search) {
        const std::size_t p = firstPrefixPosition(text);
        if (p == 0) return {};
        const std::string_view candidate = gbk::mid(text, p, kNumberLength);
        if (allDigits(candidate)) return std::string(candidate);
        text = text.substr(p);  // from the byte after the prefix's first byte
    }
    return {};
}

}  // namespace collector
