// The substring search of LazyPattern must give exactly what Boost.Regex
// gives for the same pattern: compared on many generated texts built from
// the pieces the patterns are made of.

#include "collect/lazy_pattern.h"

#include <gtest/gtest.h>

#include <random>

namespace collector {
namespace {

TEST(LazyPattern, SameGroupAsTheRegexEngine) {
    const char* patterns[] = {
        R"re("name":"(.*?)",")re",    R"re(","name":"(.*?)","m)re", R"re(memberId":"(.*?)",")re",
        R"re("sex":"(.*?)",")re",     R"re("zipCode":"(.*?)",")re", "<title>(.*?)</title>",
    };
    const std::string pieces[] = {
        "\"", "\",\"", "name", "\"name\":\"", "\",\"name\":\"", "\",\"m", "memberId\":\"", "m",
        ":", ",", "{", "}", "\n", "\r\n", "x", "\xCA\xD6", "\0", "<title>", "</title>",
        "\"sex\":\"", "\"zipCode\":\"", "\"name\":\"\",\"",
    };
    std::mt19937 rng(12345);
    std::uniform_int_distribution<std::size_t> piece(0, std::size(pieces) - 1);
    std::uniform_int_distribution<int> length(0, 24);
    for (const char* p : patterns) {
        const LazyPattern pattern(p);
        ASSERT_TRUE(pattern.isLiteralForm()) << p;
        for (int n = 0; n < 4000; ++n) {
            std::string text;
            for (int k = length(rng); k > 0; --k) text += pieces[piece(rng)];
            const auto fast = pattern.search(text);
            const auto regex = pattern.searchWithRegex(text);
            ASSERT_EQ(fast.has_value(), regex.has_value()) << p << " on " << text;
            if (fast) {
                ASSERT_EQ(*fast, *regex) << p << " on " << text;
                // The same bytes of the text, not a copy that merely looks alike.
                ASSERT_EQ(fast->data(), regex->data()) << p << " on " << text;
            }
        }
    }
}

TEST(LazyPattern, OtherFormsUseTheRegexEngine) {
    const LazyPattern pattern("a(b+)c");
    EXPECT_FALSE(pattern.isLiteralForm());
    EXPECT_EQ(pattern.search("xxabbbc").value_or("none"), "bbb");
    EXPECT_FALSE(pattern.search("ac").has_value());
}

}  // namespace
}  // namespace collector
