/*
 * Reads a written .xlsx back as a zip archive, without unpacking it to disk, either to check it
 * was written whole or to pull out one part's text. readDirectory finds the end record and lists
 * the members. scanEntry seeks each member's local header and streams its stored or deflated data
 * in chunks to any consumer with feed(). checkWrittenWorkbook gives every XML and .rels member to
 * a PartScan, and readZipPart gives one member to a string; both reposition a single ifstream for
 * each member.
 */
#include "export/xlsx_check.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string_view>
#include <vector>

#include "common/platform.h"

namespace collector {
namespace {

std::uint32_t le32(const unsigned char* p) {
    // The top byte is widened to 32 bits before the shift, so it is not shifted into an int's sign
    // bit.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
// 256 MiB (268,435,456 bytes) is the largest part readZipPart collects into a string.
constexpr std::uint32_t kMaxPartBytes = 256u << 20;

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// A member as listed in the central directory, with its sizes and offset taken from the 32-bit
// fields as stored.
struct Entry {
    std::string name;
    std::uint16_t method = 0;
    std::uint32_t compressedSize = 0;
    std::uint32_t size = 0;
    std::uint32_t localOffset = 0;
};

// What is looked at in one XML part, gathered while it streams past: its
// beginning (for the root element), its end, and how many rows it opens.
class PartScan {
public:
    void feed(std::string_view chunk) {
        // Only the first 1024 bytes are kept, enough for the declaration and the root's start tag.
        if (head_.size() < 1024) head_.append(chunk.substr(0, 1024 - head_.size()));
        // A "<row " split between chunks: the carried tail plus the chunk's start.
        if (!carry_.empty()) {
            // The seam is at most 4 carried bytes plus 4 new ones. Neither side alone can hold the
            // 5-byte "<row ", so a match here straddles the boundary and is never counted twice:
            // "x<ro" + "w r=" gives "x<row r=".
            std::string seam = carry_.substr(carry_.size() - std::min<std::size_t>(carry_.size(), 4));
            seam.append(chunk.substr(0, 4));
            if (seam.find("<row ") != std::string::npos) ++rows_;
        }
        static const std::string_view needle = "<row ";
        static const std::boyer_moore_horspool_searcher searcher(needle.begin(), needle.end());
        // Each search resumes past the five matched bytes, so every occurrence is counted once.
        for (auto it = std::search(chunk.begin(), chunk.end(), searcher); it != chunk.end();
             it = std::search(it + needle.size(), chunk.end(), searcher))
            ++rows_;
        // carry_ ends up as the last 64 bytes of all data fed, whatever the chunk sizes. It
        // supplies the seam and, at the end, the part's tail.
        if (chunk.size() >= 64) {
            carry_.assign(chunk.substr(chunk.size() - 64));
        } else {
            carry_.append(chunk);
            if (carry_.size() > 64) carry_.erase(0, carry_.size() - 64);
        }
    }
    std::size_t rows() const { return rows_; }

    // True when the part ends with the closing tag of its root element.
    bool complete() const {
        std::string_view head = head_;
        std::size_t pos = 0;
        // Skips past "<?" and "<!" constructs to the first element's start tag.
        while ((pos = head.find('<', pos)) != std::string_view::npos &&
               pos + 1 < head.size() && (head[pos + 1] == '?' || head[pos + 1] == '!'))
            ++pos;
        if (pos == std::string_view::npos) return false;
        // The root's name ends at a blank, '/' or '>', so "<worksheet xmlns=..." gives
        // "</worksheet>" as the tag to look for.
        const std::size_t end = head.find_first_of(" \t\r\n/>", pos + 1);
        if (end == std::string_view::npos) return false;
        const std::string closing = "</" + std::string(head.substr(pos + 1, end - pos - 1)) + ">";
        std::string_view tail = carry_;
        while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r' || tail.back() == ' '))
            tail.remove_suffix(1);
        // A self-closing root counts only when no further '<' follows it in the first 1024 bytes.
        return tail.ends_with(closing) || (tail.ends_with("/>") && head.find('<', end) ==
                                                                       std::string_view::npos);
    }

private:
    std::string head_;
    std::string carry_;
    std::size_t rows_ = 0;
};

// Streams one member's data, inflated, through `scan` (anything with feed()).
template <class Scan>
bool scanEntry(std::ifstream& in, const Entry& e, Scan& scan) {
    unsigned char local[30];
    // The data start is computed from the local header's own name and extra lengths, at offsets 26
    // and 28 of its 30 bytes.
    in.seekg(e.localOffset);
    if (!in.read(reinterpret_cast<char*>(local), sizeof local) || le32(local) != 0x04034b50)
        return false;
    in.seekg(static_cast<std::streamoff>(e.localOffset) + 30 + le16(local + 26) + le16(local + 28));
    // Up to 64 KiB of input and 1 MiB of output are handled at a time, and the consumer sees each
    // output chunk once.
    std::vector<unsigned char> input(64 * 1024);
    std::vector<unsigned char> output(1024 * 1024);
    std::uint32_t left = e.compressedSize;
    std::uint64_t produced = 0;
    // Method 0 is stored data: the bytes are fed as read and must add up to the listed size.
    if (e.method == 0) {
        while (left > 0) {
            const std::size_t n = std::min<std::size_t>(left, input.size());
            if (!in.read(reinterpret_cast<char*>(input.data()), static_cast<std::streamsize>(n)))
                return false;
            scan.feed({reinterpret_cast<const char*>(input.data()), n});
            left -= static_cast<std::uint32_t>(n);
            produced += n;
        }
        return produced == e.size;
    }
    if (e.method != 8) return false;
    z_stream z{};
    // Negative window bits select raw deflate data without a zlib header.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return false;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        // New input is read only once zlib has used all it has.
        if (z.avail_in == 0) {
            // Input running out before the stream's end leaves rc short of Z_STREAM_END, so the
            // member fails.
            if (left == 0) break;
            const std::size_t n = std::min<std::size_t>(left, input.size());
            if (!in.read(reinterpret_cast<char*>(input.data()), static_cast<std::streamsize>(n)))
                break;
            left -= static_cast<std::uint32_t>(n);
            z.next_in = input.data();
            z.avail_in = static_cast<uInt>(n);
        }
        z.next_out = output.data();
        z.avail_out = static_cast<uInt>(output.size());
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        const std::size_t n = output.size() - z.avail_out;
        scan.feed({reinterpret_cast<const char*>(output.data()), n});
        produced += n;
    }
    inflateEnd(&z);
    // Both the stream's end and exactly the listed size are needed: a member listed as 1000 bytes
    // that inflates to 900 fails.
    return rc == Z_STREAM_END && produced == e.size;
}

bool readDirectory(std::ifstream& in, std::vector<Entry>& entries) {
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // 22 bytes is an end record with no comment; a shorter file holds none.
    if (size < 22) return false;
    // The end-of-directory record sits in the last 22 + up to 65535 bytes.
    const std::streamoff tailSize = std::min<std::streamoff>(size, 22 + 65535);
    std::vector<unsigned char> tail(static_cast<std::size_t>(tailSize));
    in.seekg(size - tailSize);
    if (!in.read(reinterpret_cast<char*>(tail.data()), tailSize)) return false;
    // Starts one past the last place a 22-byte record fits, so the post-decrement tests that place
    // first and then moves backwards. With no signature found, eocd wraps to the largest size_t.
    std::size_t eocd = tail.size() - 22 + 1;
    while (eocd-- > 0)
        if (le32(&tail[eocd]) == 0x06054b50) break;
    if (eocd == static_cast<std::size_t>(-1)) return false;
    // Offsets 10, 12 and 16 of the end record hold the member count, the directory size and the
    // directory offset.
    const std::uint16_t count = le16(&tail[eocd + 10]);
    const std::uint32_t dirSize = le32(&tail[eocd + 12]);
    const std::uint32_t dirOffset = le32(&tail[eocd + 16]);
    // A directory reaching past the end of the file means a cut-off file.
    if (static_cast<std::streamoff>(dirOffset) + dirSize > size) return false;
    std::vector<unsigned char> dir(dirSize);
    in.seekg(dirOffset);
    if (!in.read(reinterpret_cast<char*>(dir.data()), dirSize)) return false;
    std::size_t pos = 0;
    for (std::uint16_t i = 0; i < count; ++i) {
        // Each entry is a 46-byte fixed header followed by a name, an extra field and a comment;
        // their lengths at offsets 28, 30 and 32 give the step to the next entry.
        if (pos + 46 > dir.size() || le32(&dir[pos]) != 0x02014b50) return false;
        Entry e;
        e.method = le16(&dir[pos + 10]);
        e.compressedSize = le32(&dir[pos + 20]);
        e.size = le32(&dir[pos + 24]);
        const std::uint16_t nameLength = le16(&dir[pos + 28]);
        e.localOffset = le32(&dir[pos + 42]);
        if (pos + 46 + nameLength > dir.size()) return false;
        e.name.assign(reinterpret_cast<const char*>(&dir[pos + 46]), nameLength);
        pos += 46ull + nameLength + le16(&dir[pos + 30]) + le16(&dir[pos + 32]);
        entries.push_back(std::move(e));
    }
    return true;
}

}  // namespace

bool readZipPart(const std::string& path, const std::string& name, std::string& out, std::string& why) {
    std::ifstream in(platform::toPath(path), std::ios::binary);
    std::vector<Entry> entries;
    // A file that cannot be opened gets the same message as one without a readable directory.
    if (!in || !readDirectory(in, entries)) {
        why = path + " is no workbook (no zip directory)";
        return false;
    }
    for (const Entry& e : entries) {
        // Only the first member with exactly this name is read.
        if (e.name != name) continue;
        if (e.size > kMaxPartBytes) {
            why = path + ": the part " + name + " is too large";
            return false;
        }
        // Appends every chunk to `out`, so scanEntry's streaming serves readZipPart too.
        struct Collect {
            std::string& text;
            void feed(std::string_view chunk) { text.append(chunk); }
        } collect{out};
        // After a failed read, `out` may hold part of the member.
        out.clear();
        if (!scanEntry(in, e, collect)) {
            why = path + ": the part " + name + " cannot be read";
            return false;
        }
        return true;
    }
    why = path + " has no part " + name;
    return false;
}

bool checkWrittenWorkbook(const std::string& path, std::size_t expectedRows, std::string& why) {
    // A single count means a one-sheet workbook, so sheet1 must hold it.
    return checkWrittenWorkbook(path, std::vector<std::size_t>{expectedRows}, why);
}

bool checkWrittenWorkbook(const std::string& path, const std::vector<std::size_t>& expectedRows,
                          std::string& why) {
    std::ifstream in(platform::toPath(path), std::ios::binary);
    std::vector<Entry> entries;
    if (!in || !readDirectory(in, entries)) {
        why = "the written file is incomplete (no zip directory)";
        return false;
    }
    std::size_t sheetsSeen = 0;
    for (const Entry& e : entries) {
        // Members of any other kind are not read.
        if (!e.name.ends_with(".xml") && !e.name.ends_with(".rels")) continue;
        PartScan scan;
        if (!scanEntry(in, e, scan)) {
            in.clear();
            why = "the written file has an unreadable part " + e.name;
            return false;
        }
        // A part cut short by a full disk lacks its root's closing tag.
        if (!scan.complete()) {
            why = "the written file has a cut-off part " + e.name + " (disk full?)";
            return false;
        }
        // Sheet k is the member xl/worksheets/sheet<k>.xml. The counts include the heading row:
        // writeTaskWorkbook expects 11 for ten task rows.
        for (std::size_t k = 0; k < expectedRows.size(); ++k) {
            if (e.name != "xl/worksheets/sheet" + std::to_string(k + 1) + ".xml") continue;
            ++sheetsSeen;
            if (scan.rows() != expectedRows[k]) {
                why = "the written sheet " + std::to_string(k + 1) + " holds " +
                      std::to_string(scan.rows()) + " rows instead of " +
                      std::to_string(expectedRows[k]) + " (disk full?)";
                return false;
            }
        }
    }
    // Every expected sheet must have been found, so a file with fewer sheet members fails even if
    // each one found was right.
    if (sheetsSeen != expectedRows.size()) {
        why = "the written file lacks a sheet";
        return false;
    }
    return true;
}

}  // namespace collector
