#include "ini_file.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace collector::ini {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Names compare without regard to ASCII case; GBK double-byte characters have
// no case and compare byte for byte (their trail byte may be a letter, so
// folding must skip it).
bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto c = static_cast<unsigned char>(a[i]);
        if (c >= 0x80 && i + 1 < a.size()) {
            if (a[i] != b[i] || a[i + 1] != b[i + 1]) return false;
            ++i;
            continue;
        }
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    }
    return true;
}

// Splits on CR LF, and also on a lone LF or CR, as the Windows reader does.
std::vector<std::string> splitLines(const std::string& content) {
    std::vector<std::string> lines;
    std::string cur;
    for (std::size_t i = 0; i < content.size(); ++i) {
        const char c = content[i];
        if (c == '\r' || c == '\n') {
            lines.push_back(std::move(cur));
            cur.clear();
            if (c == '\r' && i + 1 < content.size() && content[i + 1] == '\n') ++i;
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) lines.push_back(std::move(cur));
    return lines;
}

// The section name of a line "[name]", or false when the line opens none.
bool sectionOf(std::string_view line, std::string_view& name) {
    line = trim(line);
    if (line.empty() || line.front() != '[') return false;
    const auto close = line.find(']');
    if (close == std::string_view::npos) return false;
    name = trim(line.substr(1, close - 1));
    return true;
}

// The key and value of a line "key=value", or false when it holds no '='.
bool entryOf(std::string_view line, std::string_view& key, std::string_view& value) {
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return false;
    key = trim(line.substr(0, eq));
    value = trim(line.substr(eq + 1));
    return true;
}

bool readAll(const std::string& path, std::string& out) {
    std::ifstream in(platform::toPath(path), std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

std::string temporaryNameFor(const std::string& path) {
#ifdef _WIN32
    return path + ".tmp";
#else
    return path + ".tmp" + std::to_string(::getpid());
#endif
}

}  // namespace

std::string readValue(const std::string& path, std::string_view section, std::string_view key) {
    std::string content;
    if (!readAll(path, content)) return {};
    bool inSection = false;
    for (const auto& line : splitLines(content)) {
        std::string_view name;
        if (sectionOf(line, name)) {
            if (inSection) break;  // only the first section of a name counts
            inSection = sameName(name, section);
            continue;
        }
        if (!inSection) continue;
        std::string_view k, v;
        if (entryOf(line, k, v) && sameName(k, key))
            return std::string(v.substr(0, kMaxValueBytes));
    }
    return {};
}

bool writeValue(const std::string& path, std::string_view section, std::string_view key,
                std::string_view value) {
    const auto lineEnd = value.find_first_of("\r\n");
    if (lineEnd != std::string_view::npos) value = value.substr(0, lineEnd);

    std::string content;
    readAll(path, content);  // a missing file reads as empty
    std::vector<std::string> lines = splitLines(content);
    const std::string entry = std::string(key) + "=" + std::string(value);

    // Find the first section of the name, and in it the first key of the name.
    std::size_t sectionLine = lines.size();
    std::size_t lastContent = lines.size();  // last non-blank line of the section
    bool replaced = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view name;
        if (sectionOf(lines[i], name)) {
            if (sectionLine != lines.size()) break;  // end of our section
            if (sameName(name, section)) {
                sectionLine = i;
                lastContent = i;
            }
            continue;
        }
        if (sectionLine == lines.size()) continue;
        if (!trim(lines[i]).empty()) lastContent = i;
        std::string_view k, v;
        if (entryOf(lines[i], k, v) && sameName(k, key)) {
            lines[i] = entry;
            replaced = true;
            break;
        }
    }
    if (!replaced) {
        if (sectionLine == lines.size()) {
            lines.push_back("[" + std::string(section) + "]");
            lines.push_back(entry);
        } else {
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(lastContent) + 1, entry);
        }
    }

    std::string out;
    for (const auto& l : lines) {
        out += l;
        out += "\r\n";
    }

    const std::string tmp = temporaryNameFor(path);
    {
        std::ofstream f(platform::toPath(tmp), std::ios::binary | std::ios::trunc);
        if (!f) return false;  // the folder is missing or not writable
        f.write(out.data(), static_cast<std::streamsize>(out.size()));
        f.flush();
        if (!f) {
            f.close();
            platform::removeFile(tmp);
            return false;
        }
    }
    // Durable: the new content is on the disk before it takes the old
    // file's place, and the folder entry after.
    if (!platform::syncFile(tmp) || !platform::replaceFile(tmp, path)) {
        platform::removeFile(tmp);
        return false;
    }
    const std::string folder = platform::fromPath(platform::toPath(path).parent_path());
    return platform::syncFolder(folder.empty() ? "." : folder);
}

}  // namespace collector::ini
