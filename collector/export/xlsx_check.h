#pragma once
// Reads back a finished .xlsx file before it replaces the user's file.
// libxlsxwriter does not check its writes to temporary files, so a full disk
// can give a well-formed zip that holds cut-off sheet data; this catches it.

#include <cstddef>
#include <string>
#include <vector>

namespace collector {

// True when `path` is a complete zip whose XML parts each end with their root
// element's closing tag, and whose first sheet holds `expectedRows` rows.
// Otherwise false, with the reason in `why`.
bool checkWrittenWorkbook(const std::string& path, std::size_t expectedRows, std::string& why);

// The same for a workbook of several sheets: sheet k (from 1) holds
// `expectedRows[k - 1]` rows.
bool checkWrittenWorkbook(const std::string& path, const std::vector<std::size_t>& expectedRows,
                          std::string& why);

// The inflated text of the zip member `name` of `path` (a workbook's part,
// such as "xl/worksheets/sheet1.xml"). False with `why` when it is missing or
// cannot be read.
bool readZipPart(const std::string& path, const std::string& name, std::string& out, std::string& why);

}  // namespace collector
