#include "store/postgres/pg_transaction.h"

#include <libpq-fe.h>

#include "store/postgres/pg_connection.h"

namespace collector::pg {

PgTransaction::PgTransaction(PgConnection& connection, std::string_view begin)
    : connection_(connection) {
    // A broken connection is opened again first, as for any statement;
    // the BEGIN itself counts as inside the transaction (it changes nothing).
    if (!connection_.connected()) connection_.reconnect();
    connection_.enterTransaction();
    try {
        connection_.exec(begin);
    } catch (...) {
        connection_.leaveTransaction();
        throw;
    }
    open_ = true;
}

PgTransaction::~PgTransaction() {
    if (!open_) return;
    try {
        rollback();
    } catch (...) {
        // A lost connection has rolled the transaction back on the server.
    }
}

void PgTransaction::end() {
    if (open_) connection_.leaveTransaction();
    open_ = false;
}

void PgTransaction::commit() {
    if (!open_) throw PgError(PgErrorKind::Final, {}, "commit of a transaction that is over");
    PgResult result;
    connection_.noteEffectSent();
    try {
        result = connection_.exec("COMMIT");
    } catch (...) {
        end();
        throw;
    }
    end();
    // COMMIT of a transaction in which a statement failed answers ROLLBACK.
    if (std::string_view(PQcmdStatus(result.raw())) == "ROLLBACK")
        throw PgError(PgErrorKind::Final, {}, "the transaction was rolled back, not committed");
}

void PgTransaction::rollback() {
    if (!open_) return;
    const bool usable = connection_.connected();
    end();
    if (usable) connection_.exec("ROLLBACK");
}

}  // namespace collector::pg
