#pragma once
// Helpers of the export tests: reading files back with independent readers
// (Python's csv module, openpyxl) run as child processes, and looking at
// folders and files.

#include <filesystem>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace collector::testing {

// A CSV file as Python's csv module reads it (utf-8-sig, newline=''):
// whether it began with a byte-order mark, and its records.
struct CsvReadBack {
    bool bom = false;
    std::vector<std::vector<std::string>> rows;
};
CsvReadBack readCsv(const TempDir& scratch, const std::filesystem::path& csv);

// Every sheet of a workbook as openpyxl reads it: names in order, and per
// sheet its rows of cells; a cell is its value ("" when empty), "#" + repr
// when it is not text, and `formats` collects every written cell's number
// format.
struct SheetReadBack {
    std::string name;
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> formats;  // distinct, sorted
};
std::vector<SheetReadBack> readSheets(const TempDir& scratch, const std::filesystem::path& xlsx);

std::vector<std::string> folderEntries(const std::filesystem::path& folder);
std::string readFile(const std::filesystem::path& path);

}  // namespace collector::testing
