/*
 * Collects a statement's parameters in four parallel vectors (value bytes, NULL flag, type OID,
 * format), which every builder method extends by one entry through add(), so index i of each
 * vector describes parameter $(i+1). Text values use format 0 and type 0, leaving the type to the
 * statement; bytea, integers and arrays are encoded here in the server's binary form (format 1),
 * with integers big-endian. view() turns the stored values into the pointer and length arrays
 * libpq takes, pointing into values_, so a view lasts only while this object is unchanged.
 */
#include "store/postgres/pg_params.h"

#include <algorithm>
#include <stdexcept>

namespace collector::pg {
namespace {

// Type OIDs of the server's catalogue (fixed since forever).
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt4Oid = 23;
constexpr Oid kTextOid = 25;
constexpr Oid kByteaArrayOid = 1001;
constexpr Oid kInt4ArrayOid = 1007;
constexpr Oid kTextArrayOid = 1009;
constexpr Oid kInt8ArrayOid = 1016;

// Writes the low `bytes` bytes of v, most significant first: v = 0x0102 with bytes = 4 gives 00 00
// 01 02. Signed values arrive cast to unsigned, so a negative number is written as its
// two's-complement bytes.
void putBigEndian(std::string& out, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

// The only place the four vectors grow, which keeps them the same length.
void PgParams::add(Oid type, std::string value, int format, bool isNull) {
    values_.push_back(std::move(value));
    nulls_.push_back(isNull);
    types_.push_back(type);
    formats_.push_back(format);
}

PgParams& PgParams::text(std::string_view value) {
    // A NUL byte would end the value early in text format: refuse it rather
    // than store a shorter value.
    if (value.find('\0') != std::string_view::npos)
        throw std::invalid_argument("a text parameter holds a NUL byte");
    // Type 0 lets the server take the type from the statement.
    add(0, std::string(value), 0);
    return *this;
}

PgParams& PgParams::optText(const std::optional<std::string>& value) {
    return value ? text(*value) : null();
}

PgParams& PgParams::null() {
    // The empty value keeps the vectors aligned; view() gives a null pointer for it.
    add(0, {}, 0, true);
    return *this;
}

PgParams& PgParams::bytes(std::string_view value) {
    add(kByteaOid, std::string(value), 1);
    return *this;
}

PgParams& PgParams::int64(std::int64_t value) {
    std::string out;
    putBigEndian(out, static_cast<std::uint64_t>(value), 8);
    add(kInt8Oid, std::move(out), 1);
    return *this;
}

PgParams& PgParams::int32(std::int32_t value) {
    std::string out;
    putBigEndian(out, static_cast<std::uint32_t>(value), 4);
    add(kInt4Oid, std::move(out), 1);
    return *this;
}

PgParams& PgParams::array(Oid arrayType, Oid elementType,
                          const std::vector<std::optional<std::string>>& elements) {
    // The server's binary array layout: dimensions, a has-NULL flag, the
    // element type, then per dimension its length and lower bound, then each
    // element as a length (-1: NULL) and its bytes.
    std::string out;
    // An empty array is written as zero dimensions with no dimension entries: 12 bytes in all.
    const bool empty = elements.empty();
    const bool nulls = std::any_of(elements.begin(), elements.end(), [](const auto& e) { return !e; });
    putBigEndian(out, empty ? 0 : 1, 4);
    putBigEndian(out, nulls ? 1 : 0, 4);
    putBigEndian(out, elementType, 4);
    if (!empty) {
        // The single dimension: its length, then lower bound 1. Two elements give 00 00 00 02,
        // then 00 00 00 01.
        putBigEndian(out, elements.size(), 4);
        putBigEndian(out, 1, 4);
        for (const auto& e : elements) {
            if (!e) {
                // A length of -1 in 32 bits marks a NULL element, with no bytes after it.
                putBigEndian(out, 0xffffffffu, 4);
                continue;
            }
            // A longer element throws before add() runs, so the parameters are left as they were.
            if (e->size() > 0x3fffffff) throw std::length_error("an array element is too long");
            putBigEndian(out, e->size(), 4);
            out += *e;
        }
    }
    add(arrayType, std::move(out), 1);
    return *this;
}

PgParams& PgParams::byteaArray(const std::vector<std::string>& values) {
    // Each bytea string becomes a non-NULL element.
    return array(kByteaArrayOid, kByteaOid, {values.begin(), values.end()});
}

PgParams& PgParams::int32Array(const std::vector<std::int32_t>& values) {
    std::vector<std::optional<std::string>> elements;
    elements.reserve(values.size());
    for (const std::int32_t v : values) {
        std::string e;
        putBigEndian(e, static_cast<std::uint32_t>(v), 4);
        elements.emplace_back(std::move(e));
    }
    return array(kInt4ArrayOid, kInt4Oid, elements);
}

PgParams& PgParams::int64Array(const std::vector<std::optional<std::int64_t>>& values) {
    std::vector<std::optional<std::string>> elements;
    elements.reserve(values.size());
    for (const auto& v : values) {
        if (!v) {
            // An empty optional becomes a NULL element.
            elements.emplace_back();
            continue;
        }
        std::string e;
        putBigEndian(e, static_cast<std::uint64_t>(*v), 8);
        elements.emplace_back(std::move(e));
    }
    return array(kInt8ArrayOid, kInt8Oid, elements);
}

PgParams& PgParams::textArray(const std::vector<std::optional<std::string>>& values) {
    // A text element's binary form is its bytes; the server checks they are
    // valid in its encoding, and NUL is refused as in text().
    for (const auto& v : values)
        if (v && v->find('\0') != std::string::npos) throw std::invalid_argument("a text array element holds a NUL byte");
    return array(kTextArrayOid, kTextOid, values);
}

PgParams::View PgParams::view() const {
    View v;
    v.types = types_;
    v.formats = formats_;
    v.values.reserve(values_.size());
    v.lengths.reserve(values_.size());
    for (std::size_t i = 0; i < values_.size(); ++i) {
        // NULL parameters get a null pointer; the others point into values_, so the view must not
        // outlive this object or be used after it changes.
        v.values.push_back(nulls_[i] ? nullptr : values_[i].data());
        v.lengths.push_back(static_cast<int>(values_[i].size()));
    }
    return v;
}

}  // namespace collector::pg
