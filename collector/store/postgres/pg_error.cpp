#include "store/postgres/pg_error.h"

namespace collector::pg {

PgErrorKind classifySqlState(std::string_view s) {
    if (s == "40001" || s == "40P01") return PgErrorKind::Retryable;
    if (s.size() == 5 && s.substr(0, 2) == "08") return PgErrorKind::ConnectionLost;
    // The server ends this session: shut down, crashed, or not yet accepting.
    if (s == "57P01" || s == "57P02" || s == "57P03") return PgErrorKind::ConnectionLost;
    return PgErrorKind::Final;
}

const char* kindName(PgErrorKind kind) {
    switch (kind) {
        case PgErrorKind::Retryable: return "retryable";
        case PgErrorKind::ConnectionLost: return "connection lost";
        case PgErrorKind::Final: return "final";
    }
    return "?";
}

}  // namespace collector::pg
