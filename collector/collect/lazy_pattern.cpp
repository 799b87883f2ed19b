#include "lazy_pattern.h"

namespace collector {

LazyPattern::LazyPattern(const char* pattern) : regex_(pattern, boost::regex::perl) {}

std::optional<std::string_view> LazyPattern::search(std::string_view text) const {
    boost::match_results<std::string_view::const_iterator> m;
    // match_default lets "." match line breaks.
    if (!boost::regex_search(text.begin(), text.end(), m, regex_, boost::match_default))
        return std::nullopt;
    const auto& g = m[1];
    return std::string_view(&*text.begin() + (g.first - text.begin()),
                            static_cast<std::size_t>(g.second - g.first));
}

}  // namespace collector
