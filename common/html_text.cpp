/*
 * Copies the text byte by byte, replacing the five characters HTML reads as markup with
 * references; every other byte passes through unchanged, multibyte ones included.
 */
#include "common/html_text.h"

namespace collector {

std::string htmlEscape(std::string_view text) {
    std::string out;
    // The output only grows: each replaced character adds three to five bytes, so "a&b" becomes
    // "a&amp;b", seven bytes.
    out.reserve(text.size() + 16);
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace collector
