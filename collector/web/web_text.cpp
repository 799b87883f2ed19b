/*
 * Turns stored text into forms a page can carry. appendJsonString builds JSON string literals that
 * escape HTML-significant characters as well as what JSON requires, and jsonString wraps it.
 * displayText converts GBK values to UTF-8 through the export code's toCellText. foldedForSearch
 * lowers ASCII letters only and leaves every other byte alone.
 */
#include "web/web_text.h"

#include "common/utf8.h"
#include "export/export_cells.h"

namespace collector::web {

// ASCII bytes are escaped one at a time. Other bytes go through utf8::decode, and a byte that
// starts no valid sequence becomes one U+FFFD, with the walk resuming at the very next byte.
void appendJsonString(std::string& out, std::string_view s) {
    static const char* hex = "0123456789abcdef";
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '<': case '>': case '&': case '\'':
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += static_cast<char>(c);
                }
            }
            ++i;
            continue;
        }
        char32_t cp = 0;
        const std::size_t n = utf8::decode(s, i, cp);
        if (n == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        // These two are legal raw in JSON but end a line in JavaScript source, so they are
        // escaped. Every other valid character is copied as its original bytes.
        if (cp == 0x2028) out += "\\u2028";
        else if (cp == 0x2029) out += "\\u2029";
        else out += s.substr(i, n);
        i += n;
    }
    out += '"';
}

std::string jsonString(std::string_view utf8) {
    std::string out;
    appendJsonString(out, utf8);
    return out;
}

std::string displayText(std::string_view gbk) {
    std::string utf8;
    // The report of what toCellText changed is not needed for display, so it is discarded.
    CellChanges ignored;
    toCellText(gbk, utf8, false, ignored);
    return utf8;
}

std::string foldedForSearch(std::string_view utf8) {
    std::string out(utf8);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace collector::web
