#include "built_in_version.h"

#include <cstdio>
#include <string_view>
#include <vector>

#include "common/handoff_file.h"
#include "common/platform.h"
#include "common/version.h"

namespace collector::signing {
namespace {

constexpr std::string_view kPrefix = COLLECTOR_VERSION_MARKER_PREFIX;

bool isVersionByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
}

// The version of a marker at `at` in `text`, or empty when what follows the
// prefix is not a version ended by a zero byte (the prefix alone, as a tool
// that searches for it holds it, names no version).
std::string versionAt(std::string_view text, std::size_t at) {
    const std::size_t start = at + kPrefix.size();
    std::size_t end = start;
    while (end < text.size() && end - start <= handoff::kMaxVersionBytes &&
           isVersionByte(text[end]))
        ++end;
    if (end == start || end >= text.size() || text[end] != '\0' ||
        end - start > handoff::kMaxVersionBytes)
        return {};
    return std::string(text.substr(start, end - start));
}

}  // namespace

bool findBuiltInVersions(const std::string& path, std::set<std::string>& versions) {
    std::FILE* f = platform::openFile(path, "rb");
    if (!f) return false;
    // A marker is at most this long; that much of a block is kept for the
    // next one, so a marker across two blocks is read whole.
    const std::size_t window = kPrefix.size() + handoff::kMaxVersionBytes + 1;
    std::vector<char> block(1 << 20);
    std::string text;
    bool ok = true;
    for (bool end = false; !end;) {
        const std::size_t n = std::fread(block.data(), 1, block.size(), f);
        text.append(block.data(), n);
        if (n < block.size()) {
            ok = !std::ferror(f);
            end = true;
        }
        const std::size_t complete =
            end ? text.size() : (text.size() > window ? text.size() - window : 0);
        for (std::size_t at = text.find(kPrefix); at != std::string::npos && at < complete;
             at = text.find(kPrefix, at + 1)) {
            std::string v = versionAt(text, at);
            if (!v.empty()) versions.insert(std::move(v));
        }
        text.erase(0, complete);
    }
    std::fclose(f);
    return ok;
}

}  // namespace collector::signing
