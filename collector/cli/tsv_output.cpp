#include "tsv_output.h"

#include "common/gbk_text.h"
#include "store/text_codec.h"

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

namespace {

// GBK -> UTF-8 by the store's table lookup (a converter opened per field cost
// more than the rest of the line); a value that is no clean GBK text goes
// through the converter, which skips what it cannot read.
std::string utf8Of(const std::string& gbkText, std::string& scratch) {
    if (store_text::gbkToUtf8(gbkText, scratch)) return escapeField(scratch);
    return escapeField(gbk::toUtf8(gbkText));
}

}  // namespace

std::string tsvLine(const std::string& keywordGbk, const ContactRecord& record) {
    std::string scratch;
    std::string line = utf8Of(keywordGbk, scratch);
    for (const std::string& field : record.fields) {
        line.push_back('\t');
        line += utf8Of(field, scratch);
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
