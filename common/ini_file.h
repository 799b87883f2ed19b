#pragma once
// Private-profile (INI) files with the Windows semantics both programs rely
// on: GBK bytes kept as they are, section and key names compared without
// regard to ASCII letter case, CR LF line ends, a value is the rest of its
// line after '=' without surrounding blanks, the first section and the first
// key of a name count.

#include <cstddef>
#include <string>
#include <string_view>

namespace collector::ini {

// The longest value a read returns; a longer value is cut to this many bytes.
inline constexpr std::size_t kMaxValueBytes = 10239;

// The value of `key` in `section`, or empty text when the file, the section or
// the key is missing.
std::string readValue(const std::string& path, std::string_view section, std::string_view key);

// Sets `key` in `section` to `value`, creating the file, the section or the
// key when missing and keeping every other line of the file. The value is
// one line: it is cut at its first line break, so a value can never add
// lines of its own. No folder is created: when the folder is missing the
// write fails. The new content goes to a temporary file that is synced to
// the disk and replaces the old one in one step (the folder synced after), so
// a crash or power cut never leaves a torn file or loses a write that returned.
bool writeValue(const std::string& path, std::string_view section, std::string_view key,
                std::string_view value);

}  // namespace collector::ini
