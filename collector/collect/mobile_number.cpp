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

// The first prefix of the list that occurs in `text`: its 1-based position,
// or 0. The list order decides, not the place in the text.
std::size_t firstPrefixPosition(std::string_view text) {
    for (std::string_view prefix : kMobilePrefixes) {
        if (const std::size_t p = gbk::find(text, prefix)) return p;
    }
    return 0;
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
