#include "store/postgres/pg_params.h"

#include <stdexcept>

namespace collector::pg {
namespace {

// Type OIDs of the server's catalogue (fixed since forever).
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt4Oid = 23;
constexpr Oid kByteaArrayOid = 1001;

void putBigEndian(std::string& out, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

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
    add(0, std::string(value), 0);
    return *this;
}

PgParams& PgParams::optText(const std::optional<std::string>& value) {
    return value ? text(*value) : null();
}

PgParams& PgParams::null() {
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

PgParams& PgParams::byteaArray(const std::vector<std::string>& values) {
    // The server's binary array layout: dimensions, a has-NULL flag, the
    // element type, then per dimension its length and lower bound, then each
    // element as a length and its bytes.
    std::string out;
    const bool empty = values.empty();
    putBigEndian(out, empty ? 0 : 1, 4);
    putBigEndian(out, 0, 4);
    putBigEndian(out, kByteaOid, 4);
    if (!empty) {
        putBigEndian(out, values.size(), 4);
        putBigEndian(out, 1, 4);
        for (const auto& v : values) {
            if (v.size() > 0x3fffffff) throw std::length_error("a bytea array element is too long");
            putBigEndian(out, v.size(), 4);
            out += v;
        }
    }
    add(kByteaArrayOid, std::move(out), 1);
    return *this;
}

PgParams::View PgParams::view() const {
    View v;
    v.types = types_;
    v.formats = formats_;
    v.values.reserve(values_.size());
    v.lengths.reserve(values_.size());
    for (std::size_t i = 0; i < values_.size(); ++i) {
        v.values.push_back(nulls_[i] ? nullptr : values_[i].data());
        v.lengths.push_back(static_cast<int>(values_[i].size()));
    }
    return v;
}

}  // namespace collector::pg
