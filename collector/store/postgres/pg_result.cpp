/*
 * Reads the cells of the one PGresult a PgResult owns and turns them into C++ values: text or
 * binary integers, booleans, and bytea in either form. Every read first checks the row and column
 * against the result's size. A wrong shape, a NULL where a value is needed, or a malformed number
 * or hex string ends in shapeError, so a bad result becomes an error rather than a wrong value.
 */
#include "store/postgres/pg_result.h"

#include <libpq-fe.h>

#include <charconv>
#include <cstdlib>

#include "store/postgres/pg_error.h"

namespace collector::pg {
namespace {

// The SQLSTATE is left empty because the fault lies in the result's shape, not in anything the
// server reported.
[[noreturn]] void shapeError(const std::string& what) {
    throw PgError(PgErrorKind::Final, {}, "unexpected result: " + what);
}

// Returns -1 for any character that is not a hex digit; bytesInto rejects a pair if either digit
// gives -1.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Example: the two bytes FF FE give v = 0xFFFE; bit 15 is set, so OR-ing with ~0 << 16 yields -2.
// When n is 8 the extension is skipped, since shifting by 64 bits would be undefined.
std::int64_t bigEndian(const char* p, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    // Sign-extend the narrower integers.
    if (n < 8 && (v >> (8 * n - 1)) & 1) v |= ~std::uint64_t{0} << (8 * n);
    return static_cast<std::int64_t>(v);
}

}  // namespace

PgResult::~PgResult() {
    if (result_) PQclear(result_);
}

// Clears its own result before taking the other's pointer and nulls the source, so each PGresult
// is cleared exactly once; the self-check stops a self-move from clearing the result it keeps.
PgResult& PgResult::operator=(PgResult&& other) noexcept {
    if (this != &other) {
        if (result_) PQclear(result_);
        result_ = other.result_;
        other.result_ = nullptr;
    }
    return *this;
}

int PgResult::rows() const { return result_ ? PQntuples(result_) : 0; }
int PgResult::columns() const { return result_ ? PQnfields(result_) : 0; }

// An empty string from PQcmdTuples, as for a command that reports no count, reads as 0.
std::size_t PgResult::affected() const {
    if (!result_) return 0;
    const char* n = PQcmdTuples(result_);
    return (n && *n) ? std::strtoull(n, nullptr, 10) : 0;
}

// A rowCount of -1 skips the row check; the column count is always compared.
const PgResult& PgResult::expectShape(int rowCount, int columnCount) const {
    if (columns() != columnCount)
        shapeError(std::to_string(columns()) + " columns, " + std::to_string(columnCount) + " expected");
    if (rowCount >= 0 && rows() != rowCount)
        shapeError(std::to_string(rows()) + " rows, " + std::to_string(rowCount) + " expected");
    return *this;
}

// A null result has 0 rows and 0 columns, so every cell read on it fails here.
void PgResult::check(int row, int column) const {
    if (row < 0 || row >= rows() || column < 0 || column >= columns())
        shapeError("no cell (" + std::to_string(row) + ", " + std::to_string(column) + ") in " +
                   std::to_string(rows()) + " x " + std::to_string(columns()));
}

bool PgResult::isNull(int row, int column) const {
    check(row, column);
    return PQgetisnull(result_, row, column) != 0;
}

std::string PgResult::text(int row, int column) const {
    check(row, column);
    return std::string(PQgetvalue(result_, row, column),
                       static_cast<std::size_t>(PQgetlength(result_, row, column)));
}

std::optional<std::string> PgResult::optText(int row, int column) const {
    if (isNull(row, column)) return std::nullopt;
    return text(row, column);
}

std::int64_t PgResult::int64(int row, int column) const {
    if (isNull(row, column)) shapeError("NULL where a number was expected");
    const char* v = PQgetvalue(result_, row, column);
    const int n = PQgetlength(result_, row, column);
    // Binary format (1) carries int2, int4 or int8 as 2, 4 or 8 big-endian bytes. In text form
    // from_chars must consume all n bytes, so "12 " is rejected.
    if (PQfformat(result_, column) == 1) {
        if (n != 2 && n != 4 && n != 8) shapeError("binary integer of " + std::to_string(n) + " bytes");
        return bigEndian(v, n);
    }
    std::int64_t out = 0;
    const auto [end, ec] = std::from_chars(v, v + n, out);
    if (ec != std::errc() || end != v + n) shapeError("not an integer: " + std::string(v, n));
    return out;
}

bool PgResult::boolean(int row, int column) const {
    if (isNull(row, column)) shapeError("NULL where a boolean was expected");
    const char* v = PQgetvalue(result_, row, column);
    // Binary booleans are one byte; in text form only "t" counts as true.
    if (PQfformat(result_, column) == 1) return PQgetlength(result_, row, column) == 1 && v[0] != 0;
    return v[0] == 't';
}

std::string PgResult::bytes(int row, int column) const {
    std::string out;
    bytesInto(row, column, out);
    return out;
}

void PgResult::bytesInto(int row, int column, std::string& out) const {
    // Cleared first, so a NULL cell leaves out empty.
    out.clear();
    if (isNull(row, column)) return;
    const char* v = PQgetvalue(result_, row, column);
    const std::size_t n = static_cast<std::size_t>(PQgetlength(result_, row, column));
    if (PQfformat(result_, column) == 1) {
        out.assign(v, n);
        return;
    }
    // Text form of bytea: "\x" and two hex digits per byte (bytea_output = hex).
    if (n < 2 || v[0] != '\\' || v[1] != 'x' || n % 2 != 0) shapeError("bytea not in hex form");
    out.reserve((n - 2) / 2);
    for (std::size_t i = 2; i < n; i += 2) {
        const int hi = hexValue(v[i]), lo = hexValue(v[i + 1]);
        if (hi < 0 || lo < 0) shapeError("bytea not in hex form");
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
}

std::optional<std::string> PgResult::optBytes(int row, int column) const {
    if (isNull(row, column)) return std::nullopt;
    return bytes(row, column);
}

}  // namespace collector::pg
