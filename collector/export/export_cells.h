#pragma once
// What every export (workbook, CSV, merged workbook) does to one value on its
// way into a cell, and the count of cells that came out different from the
// stored value, so the user is told instead of the change going unseen.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/contact_record.h"

namespace collector {

// The most characters one Excel cell holds.
inline constexpr std::size_t kMaxCellChars = 32767;

struct CellChanges {
    std::size_t cells = 0;     // cells whose text differs from the stored value
    std::size_t replaced = 0;  // ... because bytes that are not GBK became U+FFFD
    std::size_t cut = 0;       // ... because the text was cut at kMaxCellChars

    CellChanges& operator+=(const CellChanges& o) {
        cells += o.cells;
        replaced += o.replaced;
        cut += o.cut;
        return *this;
    }
    bool any() const { return cells != 0; }
};

// GBK value -> the UTF-8 text of its cell, into `utf8` (reused by the caller).
// Bytes that are not GBK text become U+FFFD; with `limitLength` the text is cut
// after kMaxCellChars characters. Either change is counted in `changes`.
void toCellText(std::string_view gbk, std::string& utf8, bool limitLength, CellChanges& changes);

// The texts of the status column "状态" that exports add when a row is failed.
inline constexpr const char* kStatusHeadingUtf8 = "状态";
inline constexpr const char* kFailedStatusUtf8 = "失败";

// Per-row states that go with an export's rows: empty when every row was
// collected, otherwise one flag per row, true for a failed member (whose
// fields are empty). Gives an explanation when the flags do not fit the rows.
bool failedFlagsFit(const std::vector<bool>& failed, std::size_t rows, std::string& why);
inline bool isFailedRow(const std::vector<bool>& failed, std::size_t row) {
    return row < failed.size() && failed[row];
}
bool anyFailedRow(const std::vector<bool>& failed);

}  // namespace collector
