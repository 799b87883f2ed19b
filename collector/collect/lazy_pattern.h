#pragma once
// A Perl regular expression whose group 1 is wanted from the leftmost match,
// searched case-sensitively with "." matching every byte, line breaks
// included.
//
// Every pattern the engine uses has the form LITERAL(.*?)LITERAL. For that
// form the leftmost match is found with two plain substring searches, which
// gives the same group as the regex engine at a fraction of the cost: the
// match must start at the first occurrence of the prefix (a later start only
// leaves fewer places for the suffix), and the lazy group ends at the first
// suffix after it. Other patterns go to Boost.Regex.

#include <boost/regex.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace collector {

class LazyPattern {
public:
    explicit LazyPattern(const char* pattern);

    // Group 1 of the leftmost match, or nothing when the text has no match.
    std::optional<std::string_view> search(std::string_view text) const;

    // The same through Boost.Regex, whatever the pattern's form.
    std::optional<std::string_view> searchWithRegex(std::string_view text) const;

    bool isLiteralForm() const { return literal_; }

private:
    boost::regex regex_;
    bool literal_ = false;
    std::string prefix_;
    std::string suffix_;
};

}  // namespace collector
