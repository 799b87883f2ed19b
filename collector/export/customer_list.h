#pragma once
// 导入客户名单… / --import-customers: a list of existing customers (CSV or
// xlsx; company name, telephone, mobile: whichever columns it has, named in
// its first row) marks every matching lead 已是客户. A row matches by its
// mobile number, else its telephone number (both normalised: spaces, dashes,
// brackets and a leading +86 removed), else the company name exactly.

#include <cstddef>
#include <string>
#include <vector>

#include "store/lead_store.h"

namespace collector {

class Store;

struct CustomerRow {
    std::size_t line = 0;  // the row's number in the file (the headings are 1)
    std::string company, telephone, mobile;  // UTF-8, as given
};

// Reads `path` (.xlsx: the first sheet; anything else: CSV in UTF-8 or GBK).
// False with `why` when it cannot be read or names none of the columns.
bool readCustomerList(const std::string& path, std::vector<CustomerRow>& rows, std::string& why);

// A phone number as compared: digits (and an extension's) only, +86 / 0086 cut.
std::string normalisedPhone(const std::string& text);

struct CustomerMatch {
    CustomerMarks counts;                   // leads by rule (each lead once, by its first rule)
    std::vector<std::string> loginIds;      // GBK, each once
    std::vector<CustomerRow> unmatched;     // rows that matched no stored row
};

// Matches `rows` against every stored row of `store` (all keywords).
CustomerMatch matchCustomers(Store& store, const std::vector<CustomerRow>& rows);

// Reads, matches and marks: the summary lines (UTF-8) in `said`. False with
// `why` when the list cannot be read or the leads cannot be marked.
bool importCustomers(Store& store, const std::string& path, std::vector<std::string>& said,
                     std::string& why);

}  // namespace collector
