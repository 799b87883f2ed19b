#pragma once
// The simulated marketplace's pages: deterministic functions of the keyword or
// member login ID and the seed. All texts are GBK.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/contact_record.h"

namespace collector::marketsim::pages {

inline constexpr std::string_view kCardCallback = "jQuery16405435396444518119_1324703458289";

// The result page changes over time: generation 0 is the first page; each
// later generation drops a few members of the one before and names a few new
// ones at places of its own, deterministically. A member dropped once is
// never named again, and a new one was never named before.
std::vector<std::string> memberIds(std::string_view keyword, std::uint32_t seed, int members,
                                   int generation = 0);
std::string searchPage(std::string_view keyword, std::uint32_t seed, int members,
                       int generation = 0);

// Members each generation drops and adds (fewer dropped on a short page).
inline constexpr int kGenerationDropped = 2;
inline constexpr int kGenerationAdded = 3;
std::string cardText(std::string_view loginId, std::uint32_t seed);
std::string contactPage(std::string_view loginId, std::uint32_t seed);
ContactRecord expectedRecord(std::string_view loginId, std::uint32_t seed);

// The names a result page shows for a member.
struct MemberNames {
    std::string company;
    std::string person;
};
MemberNames memberNames(std::string_view loginId, std::uint32_t seed);

// A host label: 1 to 63 letters, digits or hyphens, no hyphen at either end.
bool isDnsLabel(std::string_view label);

// Texts of the update server.
std::string defaultNotice();
std::string releaseNotes();
std::string manualDownloadPage();

// Percent-decoding of a query value as the client sends it: "%" and one or
// two hex digits give a byte ("%9" is a tab), "+" stays "+", anything else is
// taken as it is.
std::string percentDecode(std::string_view value);

// The raw (still encoded) value of `name` in a request target's query, or
// nothing found: empty with found = false.
std::string queryValue(std::string_view target, std::string_view name, bool* found = nullptr);

}  // namespace collector::marketsim::pages
