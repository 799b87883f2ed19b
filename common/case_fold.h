#pragma once
// Unicode's full case folding (the C and F mappings of CaseFolding.txt), for
// names that must be told apart the way spreadsheet programs compare sheet
// names and Windows compares file names: letter case ignored in every script
// (ＬＥＤ and ｌｅｄ, ДОМ and дом are one name). The table is generated source
// (tools/case-fold), so the engine needs no ICU.

#include <string>
#include <string_view>

namespace collector::unicode {

// `utf8` with every character replaced by its full case folding (ß -> ss).
// Bytes that are not valid UTF-8 are kept as they are.
std::string caseFold(std::string_view utf8);

}  // namespace collector::unicode
