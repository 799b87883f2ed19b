#pragma once
// collector-cli --xlsx DIR: one workbook per keyword, DIR/<keyword>.xlsx.
// Names are made safe for the file system; two keywords whose safe names
// coincide (a/b and a_b) get "name (2).xlsx" and so on, never one file for
// both.

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/contact_record.h"

namespace collector::cli {

class WorkbookFiles {
public:
    explicit WorkbookFiles(std::string dir) : dir_(std::move(dir)) {}

    // Writes the rows of `keywordGbk`; false (with `error`) when it failed.
    bool write(const std::string& keywordGbk, const std::vector<ContactRecord>& rows,
               std::string& path, std::string& error);

private:
    std::string claimPath(const std::string& keywordGbk);

    std::string dir_;
    std::mutex mutex_;
    std::set<std::string> claimed_;
};

}  // namespace collector::cli
