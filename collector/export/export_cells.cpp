/*
 * Converts each stored GBK value to the UTF-8 text of a cell and, when asked, cuts it to the Excel
 * cell limit, adding each change to the caller's CellChanges. It also checks that a list of
 * per-row failed flags lines up with the rows.
 */
#include "export/export_cells.h"

#include <algorithm>

#include "store/text_codec.h"

namespace collector {
namespace {

// Cuts `utf8` after `limit` characters; true when it was longer.
bool cutAfterCharacters(std::string& utf8, std::size_t limit) {
    if (utf8.size() <= limit) return false;  // never more characters than bytes
    std::size_t chars = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        // Continuation bytes (10xxxxxx) are skipped, so only lead bytes are counted. The resize
        // falls on the first byte of the character past the limit, so no character is left partly
        // cut.
        if ((static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) continue;
        if (++chars > limit) {
            utf8.resize(i);
            return true;
        }
    }
    return false;
}

}  // namespace

void toCellText(std::string_view gbk, std::string& utf8, bool limitLength, CellChanges& changes) {
    const bool replaced = store_text::gbkToUtf8Replacing(gbk, utf8) != 0;
    const bool cut = limitLength && cutAfterCharacters(utf8, kMaxCellChars);
    changes.replaced += replaced;
    changes.cut += cut;
    // A cell that was both replaced and cut adds one to cells and one to each of the two reasons.
    changes.cells += replaced || cut;
}

bool failedFlagsFit(const std::vector<bool>& failed, std::size_t rows, std::string& why) {
    if (failed.empty() || failed.size() == rows) return true;
    why = "the row states (" + std::to_string(failed.size()) + ") do not match the rows (" +
          std::to_string(rows) + ")";
    return false;
}

bool anyFailedRow(const std::vector<bool>& failed) {
    return std::find(failed.begin(), failed.end(), true) != failed.end();
}

}  // namespace collector
