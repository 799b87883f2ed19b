/*
 * Owns one libpq connection and runs statements on it. Every statement first goes through ready(),
 * which reconnects a broken connection outside a transaction. Statements are prepared by name once
 * per session: `prepared_` is emptied whenever the connection closes, so a new session prepares
 * them again. Statements with parameters that are not registered get automatic names keyed by
 * their text and parameter types. Failed results become PgError through checked() and errorOf(),
 * with secrets removed from the message. effects_ counts statements that may have committed, so
 * callers can tell whether a lost unit had any effect.
 */
#include "store/postgres/pg_connection.h"

#include <libpq-fe.h>

#include <algorithm>

#include "store/postgres/pg_probe.h"

#include "store/postgres/pg_location.h"
#include "store/postgres/pg_tls.h"

namespace collector::pg {
namespace {

// Installed after each connect so that server notices are dropped instead of being printed by
// libpq's default processor.
void ignoreNotice(void*, const char*) {}

// libpq messages end in a newline, which would otherwise break the one-line error texts.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

}  // namespace

TlsState PgConnection::protection() const { return tlsState(conn_); }

// Keeps the redacted form and the secrets so every message can be built and scrubbed without
// touching the full location again.
PgConnection::PgConnection(std::string location, PgReconnectPolicy policy)
    : location_(normalisedLocation(location)),
      shown_(redactedLocation(location_)),
      secrets_(locationSecrets(location_)),
      policy_(policy) {}

PgConnection::~PgConnection() { close(); }

void PgConnection::close() {
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
    // Prepared statements live only in the server session, so the record of them goes with it.
    prepared_.clear();
}

bool PgConnection::connected() const { return conn_ && PQstatus(conn_) == CONNECTION_OK; }

void PgConnection::connect() {
    close();
    // Defaults first: what the location says overrides them (libpq applies
    // the expanded dbname's settings over the keywords before it).
    // Another machine is never spoken to in clear unless asked for (pg_tls.h).
    const ConnectionSecurity security = connectionSecurity(location_);
    if (security.refused)
        throw PgError(PgErrorKind::Final, {},
                      withoutSecrets("cannot connect to the team store (" + shown_ + "): " + security.why,
                                     secrets_));
    const ConnectParams params(location_, security, policy_.connectTimeoutSeconds);
    // The last argument, 1, lets the dbname value be a full URI or conninfo string that libpq
    // expands.
    conn_ = PQconnectdbParams(params.keys(), params.values(), 1);
    if (!conn_) throw PgError(PgErrorKind::ConnectionLost, {}, "out of memory connecting to the team store");
    if (PQstatus(conn_) != CONNECTION_OK) {
        PgError error = connectionError("cannot connect to the team store");
        // A login the server refuses (a wrong password, a login removed) or
        // a certificate that does not check out is not waited for: trying
        // again gives the same answer.
        const std::string message = PQerrorMessage(conn_);
        const ProbeResult kind = classifyConnectionError(message);
        // Only these causes become Final. Any other failure stays ConnectionLost, so reconnect()
        // and retrying() try again.
        if (kind == ProbeResult::WrongPassword || kind == ProbeResult::LoginRefused ||
            kind == ProbeResult::NoDatabase || classifyTlsFailure(message) != TlsFailure::None)
            error = PgError(PgErrorKind::Final, {}, error.what());
        // Leaves conn_ null, so connected() is false and the next statement tries a fresh connect.
        close();
        throw error;
    }
    PQsetNoticeProcessor(conn_, ignoreNotice, nullptr);
    ++session_;
}

void PgConnection::reconnect() {
    auto wait = policy_.firstWait;
    // Every PgError, Final included, is tried again until the attempts run out. With the defaults,
    // the waits are 100, 200, 400, 800 and 1600 ms between the six attempts.
    for (int attempt = 1;; ++attempt) {
        try {
            connect();
            return;
        } catch (const PgError&) {
            if (attempt >= std::max(1, policy_.attempts)) throw;
        }
        std::this_thread::sleep_for(wait);
        wait = std::min(wait * 2, policy_.maxWait);
    }
}

void PgConnection::ready() {
    if (connected()) return;
    // Losing the connection inside a transaction is thrown instead of hidden, since the server has
    // rolled that transaction back.
    if (inTransaction())
        throw connectionError("the connection to the team store was lost in a transaction");
    reconnect();
}

void PgConnection::registerStatement(const std::string& name, std::string sql) {
    const auto it = statements_.find(name);
    // Changed text drops the mark for this session, so the new text is prepared on its next run.
    if (it != statements_.end() && it->second != sql) prepared_.erase(name);  // changed text
    statements_[name] = std::move(sql);
}

void PgConnection::ensurePrepared(const std::string& name) {
    const auto it = statements_.find(name);
    if (it == statements_.end())
        throw PgError(PgErrorKind::Final, {}, "no statement registered as " + name);
    ready();
    if (prepared_.count(name)) return;
    const auto types = statementTypes_.find(name);
    // Registered statements carry no types, so the server takes them from the casts in the text.
    // Automatic ones send their parameters' types.
    const bool typed = types != statementTypes_.end();
    checked(PgResult(PQprepare(conn_, name.c_str(), it->second.c_str(),
                               typed ? static_cast<int>(types->second.size()) : 0,
                               typed ? types->second.data() : nullptr)),
            typed ? std::string("statement") : "preparing " + name);
    prepared_.insert(name);
}

std::string PgConnection::automatic(const std::string& sql, const std::vector<Oid>& types) {
    // Enough for every statement of the programs; a caller that builds texts
    // with changing literals would otherwise fill the server's memory.
    constexpr std::size_t kMostAutomatic = 256;
    // The same text with other parameter types gets its own name.
    const auto key = std::make_pair(sql, types);
    const auto it = automatic_.find(key);
    if (it != automatic_.end()) return it->second;
    // Past 256 names, an empty name tells execAutomatic to send the text unprepared every time.
    if (automatic_.size() >= kMostAutomatic) return {};
    std::string name = "auto_" + std::to_string(automatic_.size() + 1);
    statements_[name] = sql;
    statementTypes_[name] = types;
    automatic_.emplace(key, name);
    return name;
}

PgResult PgConnection::execAutomatic(std::string_view sql, const PgParams& params, int resultFormat,
                                     bool mayChange) {
    const std::string text(sql);
    const auto v = params.view();
    const std::string name = automatic(text, v.types);
    if (name.empty()) {
        ready();
        // Counted only for statements that may change something and run outside a transaction;
        // inside one, only its COMMIT counts.
        if (mayChange && !inTransaction()) noteEffectSent();
        return checked(PgResult(PQexecParams(conn_, text.c_str(), params.size(), v.types.data(),
                                             v.values.data(), v.lengths.data(), v.formats.data(),
                                             resultFormat)),
                       "statement");
    }
    ensurePrepared(name);
    if (mayChange && !inTransaction()) noteEffectSent();
    return checked(PgResult(PQexecPrepared(conn_, name.c_str(), params.size(), v.values.data(),
                                           v.lengths.data(), v.formats.data(), resultFormat)),
                   "statement");
}

PgResult PgConnection::exec(std::string_view sql) {
    ready();
    // Counted even for reads, since the text may hold several statements.
    if (!inTransaction()) noteEffectSent();
    const std::string text(sql);
    return checked(PgResult(PQexec(conn_, text.c_str())), "statement");
}

PgResult PgConnection::exec(std::string_view sql, const PgParams& params) {
    return execAutomatic(sql, params, 0, true);
}

PgResult PgConnection::execBinary(std::string_view sql, const PgParams& params) {
    // Reads only (its callers'): not counted as an effect.
    return execAutomatic(sql, params, 1, false);
}

PgResult PgConnection::execPrepared(const std::string& name, const PgParams& params) {
    ensurePrepared(name);
    // Every registered statement run outside a transaction counts, reads included. Results come
    // back in text format.
    if (!inTransaction()) noteEffectSent();
    const auto v = params.view();
    return checked(PgResult(PQexecPrepared(conn_, name.c_str(), params.size(), v.values.data(),
                                           v.lengths.data(), v.formats.data(), 0)),
                   name);
}

PgResult PgConnection::checked(PgResult result, std::string_view what) {
    // A null result, or any status other than command or tuples OK (a COPY or an empty query, for
    // example), is thrown as an error.
    if (result) {
        const auto status = PQresultStatus(result.raw());
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
    }
    throw errorOf(result, what);
}

PgError PgConnection::errorOf(const PgResult& result, std::string_view what) const {
    if (!result) return connectionError(what);
    const char* state = PQresultErrorField(result.raw(), PG_DIAG_SQLSTATE);
    std::string sqlstate = state ? state : "";
    PgErrorKind kind = classifySqlState(sqlstate);
    // A connection found broken overrides the SQLSTATE's kind, because the statement may or may
    // not have taken effect.
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK) kind = PgErrorKind::ConnectionLost;
    std::string message = trimmed(PQresultErrorMessage(result.raw()));
    // Falls back to the connection's message when the result carries none.
    if (message.empty() && conn_) message = trimmed(PQerrorMessage(conn_));
    return PgError(kind, std::move(sqlstate),
                   withoutSecrets(std::string(what) + " (" + shown_ + "): " + message, secrets_));
}

PgError PgConnection::connectionError(std::string_view what) const {
    // Without a connection there is no libpq message, so "not connected" stands in its place.
    const std::string message = conn_ ? trimmed(PQerrorMessage(conn_)) : "not connected";
    return PgError(PgErrorKind::ConnectionLost, {},
                   withoutSecrets(std::string(what) + " (" + shown_ + "): " + message, secrets_));
}

}  // namespace collector::pg
