#pragma once
// A pattern of the form PREFIX(.*?)SUFFIX, searched as Perl regular
// expressions are (leftmost match, case-sensitive, "." matching every byte,
// line breaks included), returning the text of group 1.

#include <boost/regex.hpp>

#include <optional>
#include <string_view>

namespace collector {

class LazyPattern {
public:
    explicit LazyPattern(const char* pattern);

    // Group 1 of the leftmost match, or nothing when the text has no match.
    std::optional<std::string_view> search(std::string_view text) const;

private:
    boost::regex regex_;
};

}  // namespace collector
