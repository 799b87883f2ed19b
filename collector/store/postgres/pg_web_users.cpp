// The team's users of its page: the table web_user of the schema, on a short
// session of its own, so signing someone in never waits behind a long read of
// the store's own session.

#include "store/postgres/pg_connection.h"
#include "store/postgres/pg_error.h"
#include "store/postgres/pg_params.h"
#include "store/postgres/pg_result.h"
#include "store/postgres/postgres_store.h"

namespace collector {
namespace {

// Newlines are flattened to spaces to keep the reason on one line. SQLSTATE 42501 (insufficient
// privilege) gets a message naming who may manage the page's users.
std::string explained(const pg::PgError& e, const char* what) {
    std::string text = e.what();
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    if (e.sqlstate() == "42501")
        return std::string(what) + ": this login may not (the team's admin adds and removes the page's users)";
    return std::string(what) + ": " + text;
}

}  // namespace

bool PostgresStore::webUserHash(const std::string& name, std::optional<std::string>& hash,
                                std::string& why) {
    // Returns true with no hash when the user does not exist; false means the read itself failed.
    hash.reset();
    try {
        // Each call opens and closes its own short connection, with one connection attempt.
        pg::PgConnection c(location_, pg::PgReconnectPolicy{1});
        const pg::PgResult r = c.exec("SELECT password_hash FROM " + s_ + ".web_user WHERE name = $1::text",
                                      pg::PgParams().text(name));
        if (r.rows() > 0) hash = r.text(0, 0);
        return true;
    } catch (const pg::PgError& e) {
        why = explained(e, "the page's users could not be read");
        return false;
    }
}

bool PostgresStore::putWebUser(const std::string& name, const std::string& hash, std::string& why) {
    try {
        pg::PgConnection c(location_, pg::PgReconnectPolicy{1});
        // Upsert: a new name is inserted, and an existing one gets the new hash and a fresh
        // changed_at.
        c.exec("INSERT INTO " + s_ + ".web_user (name, password_hash) VALUES ($1::text, $2::text) "
               "ON CONFLICT (name) DO UPDATE SET password_hash = excluded.password_hash, changed_at = now()",
               pg::PgParams().text(name).text(hash));
        return true;
    } catch (const pg::PgError& e) {
        why = explained(e, "the page's user could not be written");
        return false;
    }
}

bool PostgresStore::removeWebUser(const std::string& name, bool& removed, std::string& why) {
    removed = false;
    try {
        pg::PgConnection c(location_, pg::PgReconnectPolicy{1});
        // RETURNING 1 yields a row only when a user was actually deleted, so removing an unknown
        // name still returns true, with removed false.
        const pg::PgResult r = c.exec("DELETE FROM " + s_ + ".web_user WHERE name = $1::text RETURNING 1",
                                      pg::PgParams().text(name));
        removed = r.rows() > 0;
        return true;
    } catch (const pg::PgError& e) {
        why = explained(e, "the page's user could not be removed");
        return false;
    }
}

}  // namespace collector
