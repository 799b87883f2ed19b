#pragma once
// BEGIN ... COMMIT on one connection. A transaction neither committed nor
// rolled back when it goes out of scope (an exception, an early return) is
// rolled back then.

#include <string_view>

#include "common/non_copyable.h"

namespace collector::pg {

class PgConnection;

class PgTransaction : NonCopyable {
public:
    // Sends `begin` ("BEGIN", or e.g. "BEGIN ISOLATION LEVEL SERIALIZABLE").
    explicit PgTransaction(PgConnection& connection, std::string_view begin = "BEGIN");
    ~PgTransaction();

    // Throws PgError when the server refuses (e.g. a serialization failure at
    // commit); the transaction is over either way.
    void commit();
    void rollback();

    PgConnection& connection() { return connection_; }

private:
    void end();

    PgConnection& connection_;
    bool open_ = false;
};

}  // namespace collector::pg
