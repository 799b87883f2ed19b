#include "tsv_output.h"

#include "common/gbk_text.h"

namespace collector::cli {

std::string escapeField(const std::string& utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (char c : utf8) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::string tsvLine(const std::string& keywordGbk, const ContactRecord& record) {
    std::string line = escapeField(gbk::toUtf8(keywordGbk));
    for (const std::string& field : record.fields) {
        line.push_back('\t');
        line += escapeField(gbk::toUtf8(field));
    }
    line.push_back('\n');
    return line;
}

void LineWriter::write(const std::string& line) {
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
}

}  // namespace collector::cli
