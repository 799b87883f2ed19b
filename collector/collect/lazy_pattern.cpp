/*
 * Compiles each pattern with Boost.Regex and, when it is LITERAL(.*?)LITERAL with non-empty plain
 * halves, also keeps the two halves so search() can use two byte searches instead of the regex.
 * search() falls back to searchWithRegex() for any other form.
 */
#include "lazy_pattern.h"

#include <string.h>  // memmem


namespace collector {
namespace {

// First occurrence of `needle` in `text` at or after `from`.
std::size_t findBytes(std::string_view text, std::string_view needle, std::size_t from) {
    // Without this, text.size() - from would wrap around.
    if (from > text.size()) return std::string_view::npos;
#ifdef _WIN32
    return text.find(needle, from);  // the Windows C runtime has no memmem
#else
    const void* hit = memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data())
               : std::string_view::npos;
#endif
}

bool isPlainLiteral(std::string_view s) {
    // Characters with a meaning of their own in a Perl pattern.
    return s.find_first_of(R"(\^$.|?*+()[]{})") == std::string_view::npos;
}

}  // namespace

LazyPattern::LazyPattern(const char* pattern) : regex_(pattern, boost::regex::perl) {
    static constexpr std::string_view kGroup = "(.*?)";
    const std::string_view p = pattern;
    // Only the first "(.*?)" is looked at; a second one lands in the suffix, which is then not
    // plain and keeps the regex path.
    const std::size_t g = p.find(kGroup);
    if (g != std::string_view::npos) {
        const std::string_view prefix = p.substr(0, g);
        const std::string_view suffix = p.substr(g + kGroup.size());
        if (!prefix.empty() && !suffix.empty() && isPlainLiteral(prefix) &&
            isPlainLiteral(suffix)) {
            literal_ = true;
            prefix_ = prefix;
            suffix_ = suffix;
        }
    }
}

std::optional<std::string_view> LazyPattern::search(std::string_view text) const {
    if (!literal_) return searchWithRegex(text);
    const std::size_t start = findBytes(text, prefix_, 0);
    if (start == std::string_view::npos) return std::nullopt;
    const std::size_t groupStart = start + prefix_.size();
    // The suffix is searched from the group's start, so it cannot overlap the prefix; an empty
    // group is allowed.
    const std::size_t end = findBytes(text, suffix_, groupStart);
    if (end == std::string_view::npos) return std::nullopt;
    return text.substr(groupStart, end - groupStart);
}

std::optional<std::string_view> LazyPattern::searchWithRegex(std::string_view text) const {
    boost::match_results<std::string_view::const_iterator> m;
    // match_default lets "." match line breaks.
    if (!boost::regex_search(text.begin(), text.end(), m, regex_, boost::match_default))
        return std::nullopt;
    const auto& g = m[1];
    // Offsets come from the iterators, so the view points into the caller's text.
    return text.substr(static_cast<std::size_t>(g.first - text.begin()),
                       static_cast<std::size_t>(g.second - g.first));
}

}  // namespace collector
