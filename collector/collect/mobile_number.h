#pragma once
// The mobile number from the title of a member's contact page.

#include <array>
#include <string>
#include <string_view>

namespace collector {

// The prefixes in the order that decides between them.
inline constexpr std::array<std::string_view, 27> kMobilePrefixes = {
    "130", "131", "132", "133", "134", "135", "136", "137", "138",
    "139", "147", "150", "151", "152", "153", "155", "156", "157",
    "158", "159", "180", "182", "185", "186", "187", "188", "189",
};

// The program-wide list, filled once at start-up from kMobilePrefixes.
void loadMobilePrefixes();

// The mobile number in the page's <title>, or empty text.
std::string findMobileNumber(std::string_view contactPageText);

// The text of the first <title>...</title> (lower-case tags), or empty text.
std::string pageTitle(std::string_view pageText);

}  // namespace collector
