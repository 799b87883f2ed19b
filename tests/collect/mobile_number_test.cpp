/*
 * Tests that findMobileNumber looks only in the first lowercase title element of a page and tries
 * the prefixes of kMobilePrefixes in list order. For a match it takes a window of up to eleven
 * bytes from the prefix, cut at the title's end, and returns it only if every byte is a digit. A
 * window holding a non-digit leads to a new search from the byte after the prefix, with at most
 * three such retries.
 */
#include "collect/mobile_number.h"

#include <gtest/gtest.h>

#include "common/gbk_text.h"

namespace collector {
namespace {

// Builds a page with only an opening head and the title element, which is all the search needs.
std::string page(const std::string& title) { return "<html><head><title>" + title + "</title>"; }

TEST(FindMobileNumber, Rules) {
    struct Case {
        const char* name;
        std::string pageText, expected;
    } cases[] = {
        {"words then number", page(gbk::fromUtf8("联系人 王伟 13912345678")), "13912345678"},
        {"list order beats place", page("13912345678 and 13012345678"), "13012345678"},
        {"short all-digit candidate", page("tel:x1391234"), "1391234"},
        {"inside a longer run of digits", page("057113012345678"), "13012345678"},
        {"fixed line with area code ending in 1", page("0571-30112233"), ""},
        {"fixed line run", page("05713011223"), "13011223"},
        {"no title", "<html><body>13912345678</body>", ""},
        {"capital TITLE", "<TITLE>13912345678</TITLE>", ""},
        {"no prefix", page("15412345678"), ""},
        {"181 and 183 are not prefixes", page("18112345678 18312345678"), ""},
        {"empty title", page(""), ""},
        {"empty page", "", ""},
        {"first title only", "<title>none</title><title>13912345678</title>", ""},
        // A non-digit in the candidate: the title is searched again from the
        // byte after the prefix.
        {"hyphens, then a plain number", page("139-1234-5678 / 13912345678"), "13912345678"},
        {"hyphens only", page("139-1234-5678"), ""},
        {"blank inside", page("138 1234 5678"), ""},
        {"letters after the prefix, then a number", page("130abc 13512345678"), "13512345678"},
        // Up to three further searches: the fourth candidate is never looked at.
        {"three retries suffice", page("130a 130b 130c 13012345678"), "13012345678"},
        {"a fourth retry is not made", page("130a 130b 130c 130d 13012345678"), ""},
        {"multiline title", "<title>a\n13912345678\n</title>", "13912345678"},
        {"prefix as trail byte is skipped", page("\xB1" "13012345678"), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(findMobileNumber(c.pageText), c.expected) << c.name;
}

// A failed or empty search after a successful one must still return an empty string, so no
// candidate is kept between calls.
TEST(FindMobileNumber, NothingCarriesOverBetweenCalls) {
    EXPECT_EQ(findMobileNumber(page("13912345678")), "13912345678");
    EXPECT_EQ(findMobileNumber(page("139-1234")), "");
    EXPECT_EQ(findMobileNumber(""), "");
}

// The prefix order decides which number wins when a title holds several, so the count and the
// positions of a few entries are pinned.
TEST(MobilePrefixes, ListAndOrder) {
    ASSERT_EQ(kMobilePrefixes.size(), 27u);
    EXPECT_EQ(kMobilePrefixes.front(), "130");
    EXPECT_EQ(kMobilePrefixes[10], "147");
    EXPECT_EQ(kMobilePrefixes.back(), "189");
}

}  // namespace
}  // namespace collector
