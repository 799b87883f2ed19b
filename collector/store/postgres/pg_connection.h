#pragma once
// One connection to the team store's server (libpq), owned.
//
// The location is a postgresql:// URI or a libpq key=value string; what it
// leaves out comes from libpq's PG* environment variables and ~/.pgpass, as
// in every libpq program. Messages name the location without its password.
//
// Statements used often are registered once by name and prepared on the
// server the first time they run in a session; after a reconnect they are
// prepared again. A statement run with parameters is prepared the same way
// on its first run (by its text and its parameters' types), so the server
// plans it once per session, not at every run. A connection found broken
// before a statement is sent is reconnected (with backoff) at once; one lost while a statement ran is
// reported as PgErrorKind::ConnectionLost, since the statement may or may not
// have taken effect: the caller decides whether to run its unit again
// (retrying() does that for units that are safe to repeat). Inside an open
// transaction the connection is never replaced behind the caller's back.

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/non_copyable.h"
#include "store/postgres/pg_error.h"
#include "store/postgres/pg_params.h"
#include "store/postgres/pg_result.h"

typedef struct pg_conn PGconn;

namespace collector::pg {

struct TlsState;

struct PgReconnectPolicy {
    int attempts = 6;                          // connection attempts per reconnect
    std::chrono::milliseconds firstWait{100};  // wait after the first failed attempt, doubled each time
    std::chrono::milliseconds maxWait{5000};
    int connectTimeoutSeconds = 10;            // libpq connect_timeout, unless the location sets one
};

class PgConnection : NonCopyable {
public:
    // Does not connect yet (connect() or the first statement does).
    explicit PgConnection(std::string location, PgReconnectPolicy policy = {});
    ~PgConnection();

    // The location without its password, for messages.
    const std::string& describe() const { return shown_; }

    // One connection attempt; throws PgError (ConnectionLost) saying why.
    void connect();
    // Drops the connection and connects again, waiting between failed
    // attempts as the policy says; throws the last attempt's error.
    void reconnect();
    bool connected() const;
    // How the open connection is protected (nothing when not connected).
    struct TlsState protection() const;
    // Drops the connection; the next statement connects again.
    void disconnect() { close(); }
    // Connected sessions so far (1 after the first connect, +1 per reconnect).
    int session() const { return session_; }

    // Registers a statement prepared by name on first use in each session.
    // Its parameters' types come from the text ($1::bigint, ...).
    void registerStatement(const std::string& name, std::string sql);
    bool registered(const std::string& name) const { return statements_.count(name) != 0; }
    // Prepares `name` on this session now, unless done already.
    void ensurePrepared(const std::string& name);

    // Runs `sql` (may hold several statements, no parameters).
    PgResult exec(std::string_view sql);
    // Runs one statement with bound parameters.
    PgResult exec(std::string_view sql, const PgParams& params);
    // The same with every column of the result in binary (bytea as its bytes).
    PgResult execBinary(std::string_view sql, const PgParams& params);
    // Runs a registered statement.
    PgResult execPrepared(const std::string& name, const PgParams& params);

    // Runs `unit(*this)` and returns what it returns; when it throws a
    // retryable error it runs it again after a short wait, and when the
    // connection was lost it reconnects first. Use only for units that are
    // safe to run twice (a transaction that was cut off is rolled back by
    // the server, but a lost COMMIT may have committed).
    template <class Unit>
    auto retrying(Unit&& unit, int attempts = 5) -> decltype(unit(*this)) {
        for (int attempt = 1;; ++attempt) {
            try {
                return unit(*this);
            } catch (const PgError& e) {
                if (attempt >= attempts || e.kind() == PgErrorKind::Final) throw;
                if (e.connectionLost()) {
                    reconnect();
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10 * attempt));
                }
            }
        }
    }

    // The error of a failed statement as a PgError (kind by SQLSTATE, or
    // ConnectionLost when the connection is gone), message without secrets.
    PgError errorOf(const PgResult& result, std::string_view what) const;
    PgError connectionError(std::string_view what) const;

    PGconn* raw() const { return conn_; }

    // Used by PgTransaction and PgPipeline.
    void enterTransaction() { ++transactions_; }
    void leaveTransaction() { --transactions_; }
    bool inTransaction() const { return transactions_ > 0; }

    // Statements sent so far that may have changed something once sent: each
    // outside a transaction (it commits on its own) and each COMMIT, across
    // sessions. A unit lost while this stayed the same had no effect (its
    // transaction was rolled back), so it can be run again whatever it is.
    std::uint64_t effectsSent() const { return effects_; }
    void noteEffectSent() { ++effects_; }

private:
    void close();
    // Reconnects a broken connection before anything is sent, unless a
    // transaction is open (then its loss is the caller's error).
    void ready();
    PgResult checked(PgResult result, std::string_view what);

    std::string location_;
    std::string shown_;
    std::vector<std::string> secrets_;
    PgReconnectPolicy policy_;
    PGconn* conn_ = nullptr;
    int session_ = 0;
    int transactions_ = 0;
    std::uint64_t effects_ = 0;
    // The named statement of `sql` with parameters of `types`, registered
    // on first use; empty past kMostAutomatic of them (then it is sent with
    // its text each time).
    std::string automatic(const std::string& sql, const std::vector<Oid>& types);
    PgResult execAutomatic(std::string_view sql, const PgParams& params, int resultFormat, bool mayChange);

    std::map<std::string, std::string> statements_;
    std::map<std::string, std::vector<Oid>> statementTypes_;  // of those named automatically
    std::map<std::pair<std::string, std::vector<Oid>>, std::string> automatic_;
    std::set<std::string> prepared_;  // in this session
};

}  // namespace collector::pg
