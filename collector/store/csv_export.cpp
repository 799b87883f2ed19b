/*
 * Writes a task's rows as a UTF-8 CSV file with a byte-order mark and CRLF line ends, quoting a
 * field only when it holds a comma, a quote or a line break. appendCsvField puts an apostrophe
 * before a value that a spreadsheet would read as a formula. writeTaskCsv builds lines in Output's
 * buffer and flushes it once it passes 1 MiB, advancing the progress counter per row. It commits
 * the temporary ExportFile only after a complete, error-free write; a cancel or write error
 * returns a failure without committing.
 */
#include "store/csv_export.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "store/export_file.h"
#include "store/workbook_export.h"

namespace collector {
namespace {

// Flush threshold of 1 MiB. Output reserves 64 KiB more, so a row appended past the threshold
// rarely reallocates the buffer.
constexpr std::size_t kFlushBytes = 1 << 20;

struct ByteClasses {
    std::array<bool, 256> quote{};    // the field must be quoted
    std::array<bool, 256> formula{};  // as a first character: read as a formula
    ByteClasses() {
        for (unsigned char c : {',', '"', '\r', '\n'}) quote[c] = true;
        // '\r' is in both tables: it forces quoting, and as a first character it also gets the
        // apostrophe guard.
        for (unsigned char c : {'=', '+', '-', '@', '\t', '\r'}) formula[c] = true;
    }
};
const ByteClasses kClasses;

// Buffered writes to the open temporary file, with the first error kept.
class Output {
public:
    explicit Output(std::FILE* f) : file_(f) {
        // stdio's own buffering is turned off, because buffer_ already batches writes and a second
        // buffer would only copy the bytes again.
        std::setvbuf(file_, nullptr, _IONBF, 0);  // the buffer here is the only one
        buffer_.reserve(kFlushBytes + 64 * 1024);
    }
    std::string& buffer() { return buffer_; }
    void flushIfFull() {
        if (buffer_.size() >= kFlushBytes) flush();
    }
    // After the first failure, later flushes drop the buffer unwritten, and errno_ keeps the cause
    // of that first failure.
    void flush() {
        if (ok_ && !buffer_.empty() &&
            std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size()) {
            ok_ = false;
            errno_ = errno;
        }
        buffer_.clear();
    }
    bool ok() const { return ok_; }
    int error() const { return errno_; }

private:
    std::FILE* file_;
    std::string buffer_;
    bool ok_ = true;
    int errno_ = 0;
};

}  // namespace

void appendCsvField(std::string& line, std::string_view utf8) {
    // For example, "=1+2" is written as '=1+2 and "-5" as '-5, so the spreadsheet shows them as
    // text.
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
    // Each quote is copied and then doubled. Tracing a"b,c: the quote at index 1 appends a" and
    // another ", then from = 2 appends b,c, giving "a""b,c". When guarded, the apostrophe sits
    // inside the opening quote.
    for (std::size_t q; (q = utf8.find('"', from)) != std::string_view::npos; from = q + 1) {
        line.append(utf8.substr(from, q + 1 - from));
        line += '"';
    }
    line.append(utf8.substr(from));
    line += '"';
}

ExportResult writeTaskCsv(const std::string& pathUtf8, const std::vector<ContactRecord>& rows,
                          const std::vector<bool>& failed, const ExportProgress& progress) {
    std::string why;
    // The failed flags are checked against the row count before any file is created.
    if (!failedFlagsFit(failed, rows.size(), why)) return exportFailure(why);
    ExportFile file;
    if (!file.create(pathUtf8, why)) return exportFailure(why);

    ExportResult result;
    RowCounter counter(progress, rows.size());
    // The status column appears only when at least one row failed. Otherwise every line has just
    // the contact fields.
    const bool statusColumn = anyFailedRow(failed);
    Output out(file.handle());
    std::string& buf = out.buffer();
    // The byte-order mark lets spreadsheets read the file as UTF-8.
    buf = "\xEF\xBB\xBF";
    for (std::size_t c = 0; c < kContactFieldCount; ++c) {
        if (c) buf += ',';
        appendCsvField(buf, workbookHeadingsUtf8()[c]);
    }
    if (statusColumn) buf.append(",").append(kStatusHeadingUtf8);
    buf += "\r\n";

    bool complete = counter.start();
    std::string cell;  // reused for every value
    // The loop ends early on a cancel or once a flush has failed.
    for (std::size_t r = 0; complete && r < rows.size() && out.ok(); ++r) {
        for (std::size_t c = 0; c < kContactFieldCount; ++c) {
            if (c) buf += ',';
            toCellText(rows[r][c], cell, false, result.changes);
            appendCsvField(buf, cell);
        }
        if (statusColumn) {
            buf += ',';
            if (isFailedRow(failed, r)) buf += kFailedStatusUtf8;
        }
        buf += "\r\n";
        out.flushIfFull();
        complete = counter.advance();
    }
    // A cancel returns before the final flush and without committing the temporary file.
    if (!complete) return exportFailure("the export was cancelled", true);
    // Writes whatever the last rows left below the threshold.
    out.flush();
    if (!out.ok()) {
        return exportFailure("cannot write " + pathUtf8 + ": " + std::strerror(out.error()));
    }
    if (!file.commit(why)) return exportFailure(why);
    result.ok = true;
    return result;
}

}  // namespace collector
