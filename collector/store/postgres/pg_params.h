#pragma once
// The parameters of one statement, always sent apart from its text ($1, $2,
// ...), so no value can change what a statement does. Each is sent as text
// (the server parses it as the type the statement gives it) or in binary
// (bytes as they are: bytea, integers, arrays of bytea).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace collector::pg {

using Oid = unsigned int;

class PgParams {
public:
    PgParams() = default;

    PgParams& text(std::string_view value);               // text format, type from the statement
    PgParams& optText(const std::optional<std::string>& value);  // nullopt: NULL
    PgParams& null();
    PgParams& bytes(std::string_view value);              // binary bytea
    PgParams& int64(std::int64_t value);                  // binary int8
    PgParams& int32(std::int32_t value);                  // binary int4
    PgParams& byteaArray(const std::vector<std::string>& values);  // binary bytea[]
    PgParams& int32Array(const std::vector<std::int32_t>& values);  // binary int4[]
    // Binary int8[] and text[]; nullopt elements are NULL.
    PgParams& int64Array(const std::vector<std::optional<std::int64_t>>& values);
    PgParams& textArray(const std::vector<std::optional<std::string>>& values);

    int size() const { return static_cast<int>(values_.size()); }

    // The arrays libpq takes; valid while this object is unchanged.
    struct View {
        std::vector<Oid> types;
        std::vector<const char*> values;
        std::vector<int> lengths;
        std::vector<int> formats;
    };
    View view() const;

private:
    void add(Oid type, std::string value, int format, bool isNull = false);
    // A one-dimensional array in the server's binary layout, of elements
    // already in their binary form (nullopt: NULL).
    PgParams& array(Oid arrayType, Oid elementType, const std::vector<std::optional<std::string>>& elements);

    std::vector<std::string> values_;
    std::vector<bool> nulls_;
    std::vector<Oid> types_;
    std::vector<int> formats_;
};

}  // namespace collector::pg
