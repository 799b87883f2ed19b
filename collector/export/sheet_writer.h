#pragma once
// A workbook under construction, for the exports: libxlsxwriter in
// constant-memory mode, sheets written one after the other, row by row, every
// cell in the text format "@" with its value written as text.

#include <cstddef>
#include <string>
#include <vector>

#include "common/non_copyable.h"

struct lxw_workbook;
struct lxw_worksheet;
struct lxw_format;

namespace collector {

class SheetWriter : NonCopyable {
public:
    SheetWriter() = default;
    ~SheetWriter();  // closes an unfinished workbook (its file is thrown away)

    // Starts the workbook at `fileName` (UTF-8).
    bool open(const std::string& fileName, std::string& why);
    // Adds a sheet (a valid, unused name, UTF-8) and makes it current.
    bool addSheet(const std::string& nameUtf8, std::string& why);
    // Writes a text cell of the current sheet; empty text gives a blank cell.
    // Rows of a sheet go in ascending order.
    void cell(std::size_t row, std::size_t column, const std::string& utf8);
    // Finishes the file; false with the reason when any cell or the file
    // could not be written.
    bool close(std::string& why);

private:
    lxw_workbook* workbook_ = nullptr;
    lxw_worksheet* sheet_ = nullptr;
    lxw_format* text_ = nullptr;
    int cellError_ = 0;
};

// Sheet names for `wanted` (UTF-8), in order, that Excel accepts: at most 31
// characters, none of []:*?/\ or control characters, no apostrophe first or
// last, not "History", and unique, letter case ignored in every script (full
// Unicode case folding), also against `taken`.
// A clash gets " (2)", " (3)" ... within the 31 characters.
std::vector<std::string> validSheetNames(const std::vector<std::string>& wanted,
                                         const std::vector<std::string>& taken = {});

}  // namespace collector
