/*
 * Writes a task's GBK rows as a CSV file through one large in-memory buffer. Each field is tested
 * on its GBK bytes: one needing no quotes is converted straight into the buffer, and one that does
 * goes through toCellText and appendCsvField. writeTaskCsv checks the failed flags, writes the
 * byte-order mark and heading line, then each row with optional lead and status columns. It
 * commits the temporary file only when every row was written without cancellation or write error.
 */
#include "export/csv_export.h"

#include "export/lead_columns.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "export/export_file.h"
#include "store/text_codec.h"
#include "export/workbook_export.h"

namespace collector {
namespace {

// Rows are appended until the buffer holds at least this much (1 MiB); the buffer is sized 64 KiB
// larger, and room() flushes early only when an append would overrun it.
constexpr std::size_t kFlushBytes = 1 << 20;

struct ByteClasses {
    std::array<bool, 256> quote{};    // the field must be quoted
    std::array<bool, 256> formula{};  // as a first character: read as a formula
    ByteClasses() {
        for (unsigned char c : {',', '"', '\r', '\n'}) quote[c] = true;
        // CR is in both sets: it forces quoting anywhere and counts as a formula start as the
        // first byte.
        for (unsigned char c : {'=', '+', '-', '@', '\t', '\r'}) formula[c] = true;
    }
};
const ByteClasses kClasses;

// The quoting decisions read the GBK bytes: every byte they look for is
// ASCII, and no GBK trail byte (0x40 and above) is one of them.
bool needsQuotes(std::string_view text) {
    // Eight bytes at a time: a byte equal to c gives a zero byte in word ^ c.
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    auto hasByte = [](std::uint64_t word, unsigned char c) {
        const std::uint64_t x = word ^ (ones * c);
        // A zero byte in x becomes 0xFF in x - ones, and ~x keeps its high bit, so the and with
        // highs is non-zero: ',' ^ ',' gives 0x00, while a byte such as 0x81 is masked out by ~x.
        return ((x - ones) & ~x & highs) != 0;
    };
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        // memcpy reads eight bytes without an aligned load; byte order does not matter because
        // only whether a byte is present is tested.
        std::memcpy(&word, text.data() + i, 8);
        if (hasByte(word, ',') || hasByte(word, '"') || hasByte(word, '\r') || hasByte(word, '\n'))
            return true;
    }
    for (; i < text.size(); ++i)
        if (kClasses.quote[static_cast<unsigned char>(text[i])]) return true;
    return false;
}
bool looksLikeFormula(std::string_view text) {
    return !text.empty() && kClasses.formula[static_cast<unsigned char>(text[0])];
}

// Buffered writes to the open temporary file, with the first error kept;
// values are converted straight into the buffer.
class Output {
public:
    explicit Output(std::FILE* f) : file_(f) {
        // Unbuffered stdio, so each flush is one write of this buffer instead of a copy into a
        // second one.
        std::setvbuf(file_, nullptr, _IONBF, 0);  // the buffer here is the only one
        buffer_.resize(kFlushBytes + 64 * 1024);
    }
    void put(char c) {
        room(1);
        buffer_[used_++] = c;
    }
    void put(std::string_view text) {
        room(text.size());
        std::memcpy(buffer_.data() + used_, text.data(), text.size());
        used_ += text.size();
    }
    // Appends GBK `value` as UTF-8; true when a byte had to be replaced.
    bool putConverted(std::string_view gbk) {
        // The conversion writes straight into the buffer, so room is reserved first for three
        // output bytes per input byte plus one.
        room(gbk.size() * 3 + 1);
        std::size_t written = 0;
        const bool replaced =
            store_text::gbkToUtf8Replacing(gbk, buffer_.data() + used_, written) != 0;
        used_ += written;
        return replaced;
    }
    void flushIfFull() {
        if (used_ >= kFlushBytes) flush();
    }
    void flush() {
        // After the first failed write, later flushes drop their data, and the first errno is kept
        // for the message.
        if (ok_ && used_ && std::fwrite(buffer_.data(), 1, used_, file_) != used_) {
            ok_ = false;
            errno_ = errno;
        }
        used_ = 0;
    }
    bool ok() const { return ok_; }
    int error() const { return errno_; }

private:
    void room(std::size_t n) {
        if (used_ + n <= buffer_.size()) return;
        flush();
        // Only a single put larger than the whole buffer grows it; after flush, used_ is zero.
        if (n > buffer_.size()) buffer_.resize(n);
    }
    std::FILE* file_;
    std::vector<char> buffer_;
    std::size_t used_ = 0;
    bool ok_ = true;
    int errno_ = 0;
};

// One field from its GBK value; true when a byte had to be replaced.
bool putField(Output& out, std::string_view gbk, std::string& scratch, CellChanges& changes) {
    // The formula check can run on GBK bytes: all trigger characters are ASCII, and a GBK lead
    // byte is never ASCII.
    const bool guard = looksLikeFormula(gbk);
    if (!needsQuotes(gbk)) {
        if (guard) out.put('\'');
        return out.putConverted(gbk);
    }
    // toCellText counts its own replacements in changes, so this path returns false to avoid
    // counting the cell twice.
    toCellText(gbk, scratch, false, changes);
    std::string line;
    appendCsvField(line, scratch);
    out.put(line);
    return false;  // counted by toCellText
}

}  // namespace

void appendCsvField(std::string& line, std::string_view utf8) {
    // Example: =A,1 becomes "'=A,1", the guard quote inside the field's quotes; say "hi" becomes
    // "say ""hi""".
    const bool guard = !utf8.empty() && kClasses.formula[static_cast<unsigned char>(utf8[0])];
    bool quote = false;
    for (unsigned char c : utf8)
        if (kClasses.quote[c]) {
            quote = true;
            break;
        }
    if (!quote) {
        if (guard) line += '\'';
        line.append(utf8);
        return;
    }
    line += '"';
    if (guard) line += '\'';
    std::size_t from = 0;
    for (std::size_t q; (q = utf8.find('"', from)) != std::string_view::npos; from = q + 1) {
        line.append(utf8.substr(from, q + 1 - from));
        line += '"';
    }
    line.append(utf8.substr(from));
    line += '"';
}

ExportResult writeTaskCsv(const std::string& pathUtf8, const std::vector<ContactRecord>& rows,
                          const std::vector<bool>& failed, const ExportProgress& progress,
                          const LeadTable* leads) {
    std::string why;
    if (!failedFlagsFit(failed, rows.size(), why)) return exportFailure(why);
    ExportFile file;
    if (!file.create(pathUtf8, why)) return exportFailure(why);

    ExportResult result;
    RowCounter counter(progress, rows.size());
    // The status column appears only when some row failed, and then failed rows carry the failed
    // text in it.
    const bool statusColumn = anyFailedRow(failed);
    Output out(file.handle());
    std::string line = "\xEF\xBB\xBF";
    for (std::size_t c = 0; c < kContactFieldCount; ++c) {
        if (c) line += ',';
        appendCsvField(line, workbookHeadingsUtf8()[c]);
    }
    if (leads)
        for (const char* heading : kLeadHeadingsUtf8) line.append(",").append(heading);
    if (statusColumn) line.append(",").append(kStatusHeadingUtf8);
    line += "\r\n";
    out.put(line);

    bool complete = counter.start();
    std::string scratch;
    for (std::size_t r = 0; complete && r < rows.size() && out.ok(); ++r) {
        for (std::size_t c = 0; c < kContactFieldCount; ++c) {
            if (c) out.put(',');
            // Each fast-path field with a replaced byte adds one to replaced and one to cells.
            if (putField(out, rows[r][c], scratch, result.changes)) {
                ++result.changes.replaced;
                ++result.changes.cells;
            }
        }
        if (leads) {
            for (const std::string& cell : leads->cells(rows[r])) {
                std::string field;
                appendCsvField(field, cell);
                out.put(',');
                out.put(field);
            }
        }
        if (statusColumn) {
            out.put(',');
            if (isFailedRow(failed, r)) out.put(kFailedStatusUtf8);
        }
        out.put("\r\n");
        // Checked once per row, so the file is written in chunks of at least 1 MiB, except the
        // last.
        out.flushIfFull();
        complete = counter.advance();
    }
    // On cancellation the function returns before commit, so pathUtf8 is not replaced.
    if (!complete) return exportFailure("the export was cancelled", true);
    out.flush();
    if (!out.ok()) {
        return exportFailure("cannot write " + pathUtf8 + ": " + std::strerror(out.error()));
    }
    if (!file.commit(why)) return exportFailure(why);
    result.ok = true;
    return result;
}

}  // namespace collector
