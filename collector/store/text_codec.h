#pragma once
// GBK <-> UTF-8 for the database file and the workbook. Texts are converted
// on every row, so this converts by table lookup (tables taken once from the
// system's converter) and passes plain ASCII through as is.

#include <cstddef>
#include <string>
#include <string_view>

namespace collector::store_text {

// GBK -> UTF-8. False when `gbk` holds a byte sequence that is not GBK text
// (`utf8` then holds no useful text): such values are stored as raw bytes instead,
// so nothing is lost.
bool gbkToUtf8(std::string_view gbk, std::string& utf8);

// GBK -> UTF-8 for text that must be shown whatever it holds (an exported
// cell): a byte that does not start a GBK character becomes U+FFFD, as does a
// two-byte code without a character. Returns how many were replaced.
std::size_t gbkToUtf8Replacing(std::string_view gbk, std::string& utf8);
// The same written to `out`, which has room for 3 * gbk.size() + 1 bytes; sets
// `written` to the bytes written.
std::size_t gbkToUtf8Replacing(std::string_view gbk, char* out, std::size_t& written);

// UTF-8 -> GBK into `gbk` (sized exactly). A character GBK cannot hold is
// dropped.
void utf8ToGbk(std::string_view utf8, std::string& gbk);

}  // namespace collector::store_text
