#pragma once
// One output line per collected member: the keyword and the twelve fields,
// tab-separated, UTF-8. Inside a field a backslash, tab, CR and LF are
// written as \\, \t, \r and \n, so every record is exactly one line.

#include <cstdio>
#include <mutex>
#include <string>

#include "common/contact_record.h"

namespace collector::cli {

std::string escapeField(const std::string& utf8);
std::string tsvLine(const std::string& keywordGbk, const ContactRecord& record);

// Writes whole lines to a stream from many threads.
class LineWriter {
public:
    explicit LineWriter(std::FILE* out) : out_(out) {}
    void write(const std::string& line);

private:
    std::FILE* out_;
    std::mutex mutex_;
};

}  // namespace collector::cli
