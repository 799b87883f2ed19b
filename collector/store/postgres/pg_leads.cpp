/*
 * Keeps the team's leads in the server's tables through one session that opens on first use and is
 * guarded by mutex_. Each public call takes the mutex and runs its work through
 * connection().retrying. A PgError does not escape: its message, flattened to one line, goes into
 * error_ or is returned to the caller. Reads first apply the lapse rule in a short transaction of
 * their own. Changes run in one transaction: they take the advisory lock, read the current row,
 * let decideLeadChange choose, then write with a conditional upsert.
 */
#include "store/postgres/pg_leads.h"

#include <algorithm>

#include "store/postgres/pg_connection.h"
#include "store/postgres/pg_error.h"
#include "store/postgres/pg_params.h"
#include "store/postgres/pg_result.h"
#include "store/postgres/pg_schema.h"
#include "store/postgres/pg_team.h"
#include "store/postgres/pg_transaction.h"

namespace collector::pg {
namespace {

// The column list shared by every lead SELECT and by the upsert's RETURNING, in the order readLead
// reads by index; a null owner or next date comes back as an empty string.
constexpr const char* kColumns =
    "login_id, coalesce(owner, ''), status, note, coalesce(to_char(next_date, 'YYYY-MM-DD'), ''), "
    "changed_at, changed_by, version";

// Reads one row laid out as kColumns; any later column, such as seq at index 8 in leadsSince, is
// read by the caller.
Lead readLead(const PgResult& r, int row) {
    Lead l;
    l.loginId = r.bytes(row, 0);
    l.owner = r.text(row, 1);
    const std::int64_t status = r.int64(row, 2);
    // A stored status outside 0..kLeadStatusCount-1 is read as New, so no value that names no
    // enumerator is cast.
    l.status = status >= 0 && status < kLeadStatusCount ? static_cast<LeadStatus>(status) : LeadStatus::New;
    l.note = r.text(row, 3);
    l.nextDate = r.text(row, 4);
    l.changedAtMs = r.int64(row, 5);
    l.changedBy = r.text(row, 6);
    l.version = r.int64(row, 7);
    return l;
}

// Turns each newline into a space, then cuts the trailing spaces, so "ERROR: x\n" becomes "ERROR:
// x".
std::string oneLine(std::string s) {
    std::replace(s.begin(), s.end(), '\n', ' ');
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// The key of the leads' advisory lock: every change of the schema's leads
// runs under it, so their numbers (seq) follow their commits.
PgParams lockKey(const std::string& schema) { return PgParams().text("collector leads " + schema); }
// The lock is scoped to the transaction, so commit or rollback releases it. Two stores working on
// the same schema queue here.
constexpr const char* kLock = "SELECT pg_advisory_xact_lock(hashtextextended($1::text, 0))";

}  // namespace

// Opens nothing yet. s_ is the schema quoted for pasting into SQL, while schema_ stays raw for the
// lock key and lapse_leads.
PgLeadStore::PgLeadStore(std::string location, std::string schema, std::string login, StoreAccess access)
    : location_(std::move(location)),
      schema_(std::move(schema)),
      s_(quotedIdentifier(schema_)),
      login_(std::move(login)),
      access_(access) {}

PgLeadStore::~PgLeadStore() = default;

std::string PgLeadStore::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

PgConnection& PgLeadStore::connection() {
    if (!connection_) connection_ = std::make_unique<PgConnection>(location_);
    if (!connection_->connected()) connection_->connect();
    return *connection_;
}

// Milliseconds since the epoch: clock_ when it is set, otherwise the server's now(), which is the
// start time of the current transaction.
std::int64_t PgLeadStore::now(PgConnection& c) {
    if (clock_) return clock_();
    return c.exec("SELECT (extract(epoch FROM now()) * 1000)::int8").expectShape(1, 1).int64(0, 0);
}

// A lead is due when it is owned and its touched_at is more than lead-days (7 when no rule row
// exists) before at. For example, at 1,000,000,000 with 7 days looks for values below 395,200,000.
// A rule of 0 turns lapsing off.
void PgLeadStore::lapse(PgConnection& c, std::int64_t at) {
    // Only when a lead is due: a read rarely writes.
    const PgResult due = c.exec(
        "SELECT EXISTS (SELECT 1 FROM " + s_ + ".lead WHERE owner IS NOT NULL AND touched_at < $1::int8 - "
        "coalesce((SELECT value FROM " + s_ + ".lead_rule WHERE name = 'lead-days'), 7)::int8 * 86400000) "
        "AND coalesce((SELECT value FROM " + s_ + ".lead_rule WHERE name = 'lead-days'), 7) > 0",
        PgParams().int64(at));
    if (!due.expectShape(1, 1).boolean(0, 0)) return;
    // Locked before lapse_leads writes, so the numbers it hands out follow commit order. In
    // change() the lock is already held, and taking it again within the same transaction is
    // allowed.
    c.exec(kLock, lockKey(schema_));
    c.exec("SELECT " + s_ + ".lapse_leads($1::text, $2::int8)", PgParams().text(schema_).int64(at));
}

// Used by the readers: any lapse commits before they SELECT.
void PgLeadStore::lapseNow(PgConnection& c) {
    PgTransaction t(c);
    lapse(c, now(c));
    t.commit();
}

// When no row exists, returns a Lead that carries only the login ID, so an untouched login reads
// as a new, unowned lead. nullopt means the server failed, with the reason in error_.
std::optional<Lead> PgLeadStore::lead(const std::string& loginId) {
    std::lock_guard lock(mutex_);
    try {
        return connection().retrying([&](PgConnection& c) -> std::optional<Lead> {
            lapseNow(c);
            const PgResult r = c.exec(std::string("SELECT ") + kColumns + " FROM " + s_ +
                                          ".lead WHERE login_id = $1::bytea",
                                      PgParams().bytes(loginId));
            if (r.rows() == 1) return readLead(r, 0);
            Lead fresh;
            fresh.loginId = loginId;
            return fresh;
        });
    } catch (const PgError& e) {
        error_ = oneLine(e.what());
        return std::nullopt;
    }
}

// The seq values written here start at 1 (the max over an empty table is 0, plus 1), so a mark of
// 0 takes every row.
std::vector<Lead> PgLeadStore::leads() { return leadsSince(0).leads; }

// Returns the rows with seq above mark, in seq order, with the highest seq seen as the new mark.
// For example, mark 10 and rows numbered 11 and 14 return mark 14. With no rows, the mark comes
// back unchanged.
LeadsSince PgLeadStore::leadsSince(std::int64_t mark) {
    std::lock_guard lock(mutex_);
    LeadsSince out;
    out.mark = mark;
    try {
        connection().retrying([&](PgConnection& c) {
            lapseNow(c);
            const PgResult r = c.exec(std::string("SELECT ") + kColumns + ", seq FROM " + s_ +
                                          ".lead WHERE seq > $1::int8 ORDER BY seq",
                                      PgParams().int64(mark));
            // Cleared at the start of each run of the lambda, so only one run's rows are kept.
            out.leads.clear();
            out.leads.reserve(static_cast<std::size_t>(r.rows()));
            for (int i = 0; i < r.rows(); ++i) {
                out.leads.push_back(readLead(r, i));
                out.mark = std::max(out.mark, r.int64(i, 8));
            }
        });
    } catch (const PgError& e) {
        error_ = oneLine(e.what());
    }
    return out;
}

// Oldest first by history id. A failure returns an empty list and sets error_.
std::vector<LeadChange> PgLeadStore::leadHistory(const std::string& loginId) {
    std::lock_guard lock(mutex_);
    std::vector<LeadChange> out;
    try {
        const PgResult r = connection().retrying([&](PgConnection& c) {
            return c.exec("SELECT at, who, action, coalesce(from_owner, ''), coalesce(to_owner, ''), "
                          "from_status, to_status, coalesce(to_char(from_next, 'YYYY-MM-DD'), ''), "
                          "coalesce(to_char(to_next, 'YYYY-MM-DD'), ''), note FROM " + s_ +
                              ".lead_history WHERE login_id = $1::bytea ORDER BY id",
                          PgParams().bytes(loginId));
        });
        for (int i = 0; i < r.rows(); ++i) {
            LeadChange ch;
            ch.atMs = r.int64(i, 0);
            ch.who = r.text(i, 1);
            ch.action = r.text(i, 2);
            ch.fromOwner = r.text(i, 3);
            ch.toOwner = r.text(i, 4);
            ch.fromStatus = static_cast<LeadStatus>(r.int64(i, 5));
            ch.toStatus = static_cast<LeadStatus>(r.int64(i, 6));
            ch.fromNext = r.text(i, 7);
            ch.toNext = r.text(i, 8);
            ch.note = r.text(i, 9);
            out.push_back(std::move(ch));
        }
    } catch (const PgError& e) {
        error_ = oneLine(e.what());
    }
    return out;
}

// The one write path behind take, release, assign and update. A viewer is refused and an empty
// login ID is Invalid before the server is reached.
LeadResult PgLeadStore::change(const std::string& loginId, const LeadAsk& ask) {
    std::lock_guard lock(mutex_);
    LeadResult failed;
    if (access_ == StoreAccess::Viewer) {
        failed.outcome = LeadResult::Refused;
        failed.error = "the login " + login_ + " only reads the team's store: leads are not changed";
        return failed;
    }
    if (loginId.empty()) {
        failed.outcome = LeadResult::Invalid;
        failed.error = "a lead needs a login ID (用户账号)";
        return failed;
    }
    try {
        return connection().retrying([&](PgConnection& c) {
            PgTransaction t(c);
            c.exec(kLock, lockKey(schema_));
            const std::int64_t at = now(c);
            lapse(c, at);
            Lead current;
            current.loginId = loginId;
            const PgResult r = c.exec(std::string("SELECT ") + kColumns + " FROM " + s_ +
                                          ".lead WHERE login_id = $1::bytea",
                                      PgParams().bytes(loginId));
            if (r.rows() == 1) current = readLead(r, 0);
            Lead next;
            bool changed = false;
            LeadResult result = decideLeadChange(current, ask, login_, leadAdmin(), mayManageLeads(), next, changed);
            if (result.outcome != LeadResult::Done || !changed) {
                // A refusal or an unchanged lead still commits, so the lapse done above is kept.
                t.commit();
                return result;
            }
            // Written only over the version decided on: of two programs the
            // second finds the first's version and is told.
            const bool touched = ask.action != LeadAction::Release;
            // A new row starts at version 1 with the next seq. An existing row is overwritten only
            // while both its version and its owner still equal what was read, for example version
            // 3 becoming 4. Parameter 6 fills both changed_at and touched_at, and changed_by is
            // the session's database user.
            const PgResult w = c.exec(
                "INSERT INTO " + s_ + ".lead AS l (login_id, owner, status, note, next_date, changed_at, "
                "changed_by, touched_at, version, seq, last_action) "
                "VALUES ($1::bytea, nullif($2::text, ''), $3::int4, $4::text, nullif($5::text, '')::date, "
                "$6::int8, session_user, $6::int8, 1, (SELECT coalesce(max(seq), 0) + 1 FROM " + s_ +
                    ".lead), $7::text) "
                "ON CONFLICT (login_id) DO UPDATE SET owner = excluded.owner, status = excluded.status, "
                "note = excluded.note, next_date = excluded.next_date, changed_at = excluded.changed_at, "
                "touched_at = CASE WHEN $9::bool THEN excluded.touched_at ELSE l.touched_at END, "
                "version = l.version + 1, seq = excluded.seq, last_action = excluded.last_action "
                "WHERE l.version = $8::int8 AND l.owner IS NOT DISTINCT FROM nullif($10::text, '') "
                "RETURNING " + std::string(kColumns),
                PgParams()
                    .bytes(loginId)
                    .text(next.owner)
                    .int32(static_cast<int>(next.status))
                    .text(next.note)
                    .text(next.nextDate)
                    .int64(at)
                    .text(leadActionWord(ask.action))
                    .int64(current.version)
                    .text(touched ? "true" : "false")
                    .text(current.owner));
            // No returned row means the WHERE matched nothing and nothing was written; the
            // transaction is not committed.
            if (w.rows() != 1) {
                // Cannot happen under the lock; said rather than lost.
                failed.outcome = LeadResult::Failed;
                failed.error = "the lead was changed meanwhile; try again";
                return failed;
            }
            result.lead = readLead(w, 0);
            t.commit();
            return result;
        });
    } catch (const PgError& e) {
        // SQLSTATE 42501 means insufficient privilege, so the server refusing the write reads as
        // Refused, like the viewer check.
        failed.outcome = e.sqlstate() == "42501" ? LeadResult::Refused : LeadResult::Failed;
        failed.error = oneLine(e.what());
        error_ = failed.error;
        return failed;
    }
}

// take, release, assign and update only build a LeadAsk: the action, the lead the caller was shown
// (may be null), and for assign the owner, for update the edit.
LeadResult PgLeadStore::take(const std::string& loginId, const Lead* shown) {
    return change(loginId, {LeadAction::Take, shown, {}, {}});
}
LeadResult PgLeadStore::release(const std::string& loginId, const Lead* shown) {
    return change(loginId, {LeadAction::Release, shown, {}, {}});
}
LeadResult PgLeadStore::assign(const std::string& loginId, const std::string& owner, const Lead* shown) {
    return change(loginId, {LeadAction::Assign, shown, owner, {}});
}
LeadResult PgLeadStore::update(const std::string& loginId, const LeadEdit& edit, const Lead* shown) {
    return change(loginId, {LeadAction::Update, shown, {}, edit});
}

// Admin only. Empty IDs are dropped and duplicates are collapsed by DISTINCT. New logins get
// status 6 and version 1. Existing rows not yet at 6 get status 6, a higher version and a fresh
// seq, keeping their owner and note. An empty list writes nothing and returns true.
bool PgLeadStore::markCustomers(const std::vector<std::string>& loginIds, std::string& why) {
    std::lock_guard lock(mutex_);
    if (!leadAdmin()) {
        why = "marking customers changes everybody's leads: the team's admin imports the customers' list";
        return false;
    }
    std::vector<std::string> ids;
    for (const auto& id : loginIds)
        if (!id.empty()) ids.push_back(id);
    try {
        connection().retrying([&](PgConnection& c) {
            PgTransaction t(c);
            c.exec(kLock, lockKey(schema_));
            const std::int64_t at = now(c);
            lapse(c, at);
            c.exec("INSERT INTO " + s_ + ".lead AS l (login_id, status, changed_at, changed_by, version, seq, "
                   "last_action) SELECT DISTINCT id, 6, $2::int8, session_user, 1, "
                   "(SELECT coalesce(max(seq), 0) + 1 FROM " + s_ + ".lead), 'customer' "
                   "FROM unnest($1::bytea[]) AS id "
                   "ON CONFLICT (login_id) DO UPDATE SET status = 6, changed_at = excluded.changed_at, "
                   "version = l.version + 1, seq = excluded.seq, last_action = 'customer' "
                   "WHERE l.status <> 6",
                   PgParams().byteaArray(ids).int64(at));
            t.commit();
        });
        return true;
    } catch (const PgError& e) {
        why = oneLine(e.what());
        return false;
    }
}

// Returns 7 both when there is no rule row and when the server fails.
int PgLeadStore::leadDays() {
    std::lock_guard lock(mutex_);
    try {
        return static_cast<int>(connection()
                                    .retrying([&](PgConnection& c) {
                                        return c.exec("SELECT coalesce((SELECT value FROM " + s_ +
                                                      ".lead_rule WHERE name = 'lead-days'), 7)");
                                    })
                                    .expectShape(1, 1)
                                    .int64(0, 0));
    } catch (const PgError& e) {
        error_ = oneLine(e.what());
        return 7;
    }
}

// Days outside 0..3650 and non-admin logins are refused before the server is reached. The rule row
// is created or overwritten in one upsert.
bool PgLeadStore::setLeadDays(int days, std::string& why) {
    std::lock_guard lock(mutex_);
    if (days < 0 || days > 3650) {
        why = "lead-days is a number of days from 0 (never) to 3650";
        return false;
    }
    if (!leadAdmin()) {
        why = "the team's rule is set by the team's admin (the login " + login_ + " is not)";
        return false;
    }
    try {
        connection().retrying([&](PgConnection& c) {
            c.exec("INSERT INTO " + s_ + ".lead_rule (name, value) VALUES ('lead-days', $1::int4) "
                   "ON CONFLICT (name) DO UPDATE SET value = excluded.value",
                   PgParams().int32(days));
        });
        return true;
    } catch (const PgError& e) {
        why = oneLine(e.what());
        return false;
    }
}

void grantLeadRights(PgConnection& c, const std::string& schema) {
    const std::string s = quotedIdentifier(schema);
    const std::string viewer = quotedIdentifier(teamGroupRole(schema, TeamRole::Viewer));
    const std::string worker = quotedIdentifier(teamGroupRole(schema, TeamRole::Worker));
    const std::string admin = quotedIdentifier(teamGroupRole(schema, TeamRole::Admin));
    const std::string tables = s + ".lead, " + s + ".lead_history, " + s + ".lead_rule";
    c.exec("GRANT SELECT ON " + tables + " TO " + viewer);
    // Revoking first means a repeated call leaves workers with exactly these rights: INSERT on
    // lead, and UPDATE on every lead column except login_id.
    c.exec("REVOKE INSERT, UPDATE, DELETE ON " + tables + " FROM " + worker);
    c.exec("GRANT INSERT ON " + s + ".lead TO " + worker);
    c.exec("GRANT UPDATE (owner, status, note, next_date, changed_at, changed_by, touched_at, version, seq, "
           "last_action) ON " + s + ".lead TO " + worker);
    c.exec("GRANT ALL ON " + tables + " TO " + admin);
    c.exec("GRANT USAGE, SELECT ON " + s + ".lead_history_id_seq TO " + admin);
}

}  // namespace collector::pg
