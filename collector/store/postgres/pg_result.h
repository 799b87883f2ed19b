#pragma once
// Owns one PGresult. Getters name the row and column they read and check that
// the result has them, so a statement that returned another shape than its
// caller expects is an error, not a read past the end.

#include <cstdint>
#include <optional>
#include <string>

typedef struct pg_result PGresult;

namespace collector::pg {

class PgResult {
public:
    PgResult() = default;
    explicit PgResult(PGresult* result) : result_(result) {}
    ~PgResult();
    PgResult(PgResult&& other) noexcept : result_(other.result_) { other.result_ = nullptr; }
    PgResult& operator=(PgResult&& other) noexcept;
    PgResult(const PgResult&) = delete;
    PgResult& operator=(const PgResult&) = delete;

    int rows() const;
    int columns() const;
    // Rows an INSERT/UPDATE/DELETE touched (PQcmdTuples), 0 when it says none.
    std::size_t affected() const;

    // Throws PgError (Final) unless the result has exactly `rows` rows (-1: any)
    // and `columns` columns.
    const PgResult& expectShape(int rows, int columns) const;

    bool isNull(int row, int column) const;
    std::string text(int row, int column) const;  // NULL reads as empty
    std::optional<std::string> optText(int row, int column) const;
    std::int64_t int64(int row, int column) const;  // int2/int4/int8, text or binary
    bool boolean(int row, int column) const;
    std::string bytes(int row, int column) const;  // bytea, text (hex) or binary
    std::optional<std::string> optBytes(int row, int column) const;
    // bytes() into `out`, reusing its memory (NULL reads as empty).
    void bytesInto(int row, int column, std::string& out) const;

    PGresult* raw() const { return result_; }
    explicit operator bool() const { return result_ != nullptr; }

private:
    void check(int row, int column) const;

    PGresult* result_ = nullptr;
};

}  // namespace collector::pg
