#include "tsv_output.h"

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

std::string tsvLine(const std::string& keywordGbk, const ContactRecord& record) {
    // Bytes that are not GBK text show as U+FFFD, as in the exports and the
    // team store's text views, rather than vanishing.
    std::string text;
    store_text::gbkToUtf8Replacing(keywordGbk, text);
    std::string line = escapeField(text);
    for (const std::string& field : record.fields) {
        line.push_back('\t');
        store_text::gbkToUtf8Replacing(field, text);
        line += escapeField(text);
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
