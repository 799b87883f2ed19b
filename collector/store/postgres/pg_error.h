#pragma once
// Errors of the team store's database, told apart by what the caller can do
// about them: run the unit of work again (a serialization failure or a
// deadlock), connect again and then run it again (the connection is gone),
// or give up (everything else: the statement is wrong for the data).

#include <stdexcept>
#include <string>
#include <string_view>

namespace collector::pg {

enum class PgErrorKind {
    Retryable,       // 40001 serialization failure, 40P01 deadlock
    ConnectionLost,  // class 08, the server ending the session (57P01-57P03), or a bad connection
    Final,           // anything else
};

// The kind of an error by its SQLSTATE (five characters; empty: unknown, Final).
PgErrorKind classifySqlState(std::string_view sqlstate);

const char* kindName(PgErrorKind kind);

class PgError : public std::runtime_error {
public:
    PgError(PgErrorKind kind, std::string sqlstate, const std::string& message)
        : std::runtime_error(message), kind_(kind), sqlstate_(std::move(sqlstate)) {}

    PgErrorKind kind() const { return kind_; }
    const std::string& sqlstate() const { return sqlstate_; }
    bool retryable() const { return kind_ == PgErrorKind::Retryable; }
    bool connectionLost() const { return kind_ == PgErrorKind::ConnectionLost; }

private:
    PgErrorKind kind_;
    std::string sqlstate_;
};

}  // namespace collector::pg
