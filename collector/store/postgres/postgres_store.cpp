#include "store/postgres/postgres_store.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <thread>

#include "common/settings.h"
#include "store/keyword_identity.h"
#include "store/postgres/pg_leads.h"
#include "store/postgres/pg_connection.h"
#include "store/postgres/pg_listener.h"
#include "store/postgres/pg_pipeline.h"
#include "store/postgres/pg_schema.h"
#include "store/postgres/pg_team.h"
#include "store/postgres/pg_transaction.h"
#include "store/text_codec.h"

namespace collector {

using pg::PgConnection;
using pg::PgError;
using pg::PgParams;
using pg::PgResult;
using pg::PgTransaction;

namespace {

// Member writes: each member's state and its row in one statement, only
// while the member is the writer's ($1..$4): claimed by it, or, while the
// writer holds the task, claimed by nobody or by a worker whose lease ran
// out and that did not collect it (a member another worker collected is
// never written over). The writer becomes the member's claimer, so a late
// write of a worker that lost it is refused. The keyword rows are locked for
// share so a takeover of the task waits for the write; a write after a
// takeover of the member or the task finds no row. The writes come as one
// array per column ($5..$22, element i being write i; no member twice), so a
// batch is one statement with one plan; it returns the ordinal (from 1) of
// each write that was stored.
constexpr const char* kWriteMembers = R"SQL(
WITH w AS MATERIALIZED (
    SELECT sha256(key) AS hash, *
      FROM unnest($5::bytea[], $6::integer[], $7::integer[], $8::integer[], $9::text[],
                  $10::bigint[], $11::bytea[], $12::bytea[], $13::bytea[], $14::bytea[],
                  $15::bytea[], $16::bytea[], $17::bytea[], $18::bytea[], $19::bytea[],
                  $20::bytea[], $21::bytea[], $22::bytea[])
           WITH ORDINALITY AS u(key, position, state, tries, error, collected_at, company, person,
                                login_id, department, title, salutation, telephone, fax, mobile,
                                address, postcode, web_site, n)),
k AS (
    SELECT id, name_hash, coalesce(holder_host = $1::text AND holder_pid = $2::bigint
                                   AND holder_start = $3::bigint AND holder_space = $4::text, false) AS held
      FROM {S}.keyword
     WHERE name_hash = ANY (ARRAY(SELECT DISTINCT hash FROM w))
     ORDER BY id
       FOR SHARE),
owned AS (
    UPDATE {S}.member m
       SET state = w.state::smallint, tries = m.tries + w.tries, error = w.error,
           first_collected = coalesce(m.first_collected,
               CASE WHEN w.state = 1 THEN to_timestamp(w.collected_at / 1000.0) END),
           claimed_host = $1::text, claimed_pid = $2::bigint, claimed_start = $3::bigint,
           claimed_space = $4::text
      FROM w JOIN k ON k.name_hash = w.hash
     WHERE m.keyword_id = k.id AND m.position = w.position
       AND ((m.claimed_host = $1::text AND m.claimed_pid = $2::bigint
             AND m.claimed_start = $3::bigint AND m.claimed_space = $4::text)
            OR (k.held AND (m.claimed_pid IS NULL
                            OR ((m.lease_until IS NULL OR m.lease_until < now())
                                AND m.state <> 1))))
    RETURNING m.keyword_id, m.position, w.n, w.company, w.person, w.login_id, w.department,
              w.title, w.salutation, w.telephone, w.fax, w.mobile, w.address, w.postcode,
              w.web_site),
stored AS (
    INSERT INTO {S}.contact_row AS c (keyword_id, position, company, person, login_id, department,
        title, salutation, telephone, fax, mobile, address, postcode, web_site)
    SELECT keyword_id, position, company, person, login_id, department, title, salutation,
           telephone, fax, mobile, address, postcode, web_site
      FROM owned
    ON CONFLICT (keyword_id, position) DO UPDATE
       SET company = EXCLUDED.company, person = EXCLUDED.person, login_id = EXCLUDED.login_id,
           department = EXCLUDED.department, title = EXCLUDED.title,
           salutation = EXCLUDED.salutation, telephone = EXCLUDED.telephone, fax = EXCLUDED.fax,
           mobile = EXCLUDED.mobile, address = EXCLUDED.address, postcode = EXCLUDED.postcode,
           web_site = EXCLUDED.web_site, written_at = now()
    RETURNING c.keyword_id, c.position)
SELECT owned.n FROM owned JOIN stored USING (keyword_id, position)
)SQL";

// Up to $2 pending members nobody live claimed, in queue order, claimed for
// $3..$6 with a lease of $7 ms (the claimer's own are in its hands already,
// and their leases are renewed with the claim).
// The materialized CTE with LIMIT locks only the rows it returns; SKIP LOCKED
// passes over rows another worker is claiming right now.
constexpr const char* kClaimMembers = R"SQL(
WITH renewed AS (
    UPDATE {S}.member
       SET lease_until = now() + $7::bigint * interval '1 millisecond'
     WHERE keyword_id = $1::bigint AND state = 0
       AND claimed_host = $3::text AND claimed_pid = $4::bigint
       AND claimed_start = $5::bigint AND claimed_space = $6::text),
picked AS MATERIALIZED (
    SELECT keyword_id, position FROM {S}.member
     WHERE keyword_id = $1::bigint AND state = 0
       AND (lease_until IS NULL OR lease_until < now())
       AND (claimed_host, claimed_pid, claimed_start, claimed_space)
           IS DISTINCT FROM ($3::text, $4::bigint, $5::bigint, $6::text)
     ORDER BY position
     LIMIT $2::integer
       FOR UPDATE SKIP LOCKED)
UPDATE {S}.member m
   SET claimed_host = $3::text, claimed_pid = $4::bigint, claimed_start = $5::bigint,
       claimed_space = $6::text, lease_until = now() + $7::bigint * interval '1 millisecond'
  FROM picked
 WHERE m.keyword_id = picked.keyword_id AND m.position = picked.position
RETURNING m.position, m.login_id, m.tries
)SQL";

// The keyword of a claim ($1: its key), and the processes of the claimer's
// process space ($2) that hold fresh claims of its pending members.
constexpr const char* kClaimKeyword = R"SQL(
SELECT k.id, k.search_state, l.claimed_host, l.claimed_pid, l.claimed_start
  FROM {S}.keyword k
  LEFT JOIN LATERAL (SELECT DISTINCT claimed_host, claimed_pid, claimed_start
                       FROM {S}.member
                      WHERE keyword_id = k.id AND state = 0 AND claimed_space = $2::text
                        AND $2::text <> '' AND lease_until >= now()) l ON true
 WHERE k.name_hash = sha256($1::bytea)
)SQL";

// The team's pacing of a marketplace host: the next request slot `gap` ($2
// ms) after the previous one, as a wait from now; and a pause that moves the
// next allowed time to at least now + $2 ms (the server's clock, as the slots
// use).
constexpr const char* kReserveHost = R"SQL(
INSERT INTO {S}.host_pace AS h (host, next_allowed)
VALUES ($1::text, now() + $2::bigint * interval '1 millisecond')
ON CONFLICT (host) DO UPDATE
   SET next_allowed = greatest(h.next_allowed, now()) + $2::bigint * interval '1 millisecond'
RETURNING greatest(0, floor(extract(epoch FROM
           (h.next_allowed - $2::bigint * interval '1 millisecond' - now())) * 1000))::bigint
)SQL";

constexpr const char* kPauseHost = R"SQL(
INSERT INTO {S}.host_pace AS h (host, next_allowed)
VALUES ($1::text, now() + $2::bigint * interval '1 millisecond')
ON CONFLICT (host) DO UPDATE
   SET next_allowed = greatest(h.next_allowed, EXCLUDED.next_allowed)
)SQL";

constexpr const char* kRowColumns =
    "company, person, login_id, department, title, salutation, telephone, fax, mobile, "
    "address, postcode, web_site";

// Ends a task claim's transaction with `outcome`.
TaskClaim settled(PgTransaction& t, TaskClaim claim, TaskClaim::Outcome outcome) {
    claim.outcome = outcome;
    t.commit();
    return claim;
}

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// `who` as four parameters: host, process ID, start mark, space.
PgParams& identity(PgParams& p, const ProcessIdentity& who) {
    return p.text(who.host).int64(who.pid).int64(who.start).text(who.space);
}

// A name a task can be stored under: GBK text without NUL, as the file's
// table names are.
bool usableName(const std::string& gbk) {
    std::string utf8;
    return !gbk.empty() && gbk.find('\0') == std::string::npos && store_text::gbkToUtf8(gbk, utf8);
}

// A connection lost while a unit had only read outside a transaction: it
// left no trace and can be run again whatever it is.
class LostBeforeStart : public PgError {
public:
    explicit LostBeforeStart(const PgError& e) : PgError(e) {}
};

// A transaction of a unit; a session the server ended while idle is found out
// by its BEGIN, before anything of the unit ran, and run() opens a new one.
class Begun {
public:
    explicit Begun(PgConnection& c) : t_(c) {}
    PgTransaction& operator*() { return t_; }

private:
    PgTransaction t_;
};

// The positions of `members` as an integer[] literal (digits and commas only).
std::string positionArray(const std::vector<ClaimedMember>& members) {
    std::string out = "{";
    for (const ClaimedMember& m : members) {
        if (out.size() > 1) out += ',';
        out += std::to_string(m.position);
    }
    return out + "}";
}

std::string oneLine(std::string s) {
    std::replace(s.begin(), s.end(), '\n', ' ');
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

}  // namespace

// A keyword's row as the task decisions need it.
struct PostgresStore::Keyword {
    bool found = false;
    std::int64_t id = 0;
    std::string name;  // GBK, as first stored
    SearchState search = SearchState::Pending;
    bool kept = true;
    bool holderSet = false;
    ProcessIdentity holder;
    bool leaseFresh = false;
};

PostgresStore::PostgresStore(const std::string& location, const std::string& schema,
                             ProcessIdentity self)
    // One connection attempt at a time: the store waits between them itself
    // (run()), without holding its lock meanwhile.
    : location_(location),
      connection_(std::make_unique<PgConnection>(location, pg::PgReconnectPolicy{1})),
      schema_(schema),
      s_(pg::quotedIdentifier(schema)),
      self_(std::move(self)),
      leaseMs_(leaseMilliseconds()) {
    try {
        connection_->connect();
    } catch (const PgError& e) {
        error_ = oneLine(e.what());
        return;
    }
    std::string why;
    if (!pg::ensureSchema(*connection_, schema_, why)) {
        error_ = oneLine(why);
        return;
    }
    const std::pair<const char*, const char*> statements[] = {
        {"store_write_members", kWriteMembers},
        {"store_claim_members", kClaimMembers},
        {"store_claim_keyword", kClaimKeyword},
        {"store_reserve_host", kReserveHost},
        {"store_pause_host", kPauseHost},
    };
    for (const auto& [name, sql] : statements)
        connection_->registerStatement(name, pg::withSchemaName(sql, s_));
    try {
        const pg::TeamRights rights = pg::teamRights(*connection_, schema_);
        login_ = rights.login;
        access_ = rights.role == pg::TeamRole::Viewer   ? StoreAccess::Viewer
                  : rights.role == pg::TeamRole::Worker ? StoreAccess::Worker
                                                        : StoreAccess::Full;
    } catch (const PgError& e) {
        error_ = oneLine(e.what());
        return;
    }
    leads_ = std::make_unique<pg::PgLeadStore>(location_, schema_, login_, access_);
    ok_ = true;
}

PostgresStore::~PostgresStore() = default;

LeadStore* PostgresStore::leads() { return leads_.get(); }

std::string PostgresStore::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

std::string PostgresStore::location() const { return connection_->describe(); }

std::string PostgresStore::refused() const {
    std::lock_guard lock(missedMutex_);
    return refusedWhy_;
}

std::string PostgresStore::unreachable() const {
    std::lock_guard lock(missedMutex_);
    return missedWhy_;
}

std::optional<std::chrono::milliseconds> PostgresStore::missed(const PgError& e, int tries) {
    using namespace std::chrono;
    const auto now = steady_clock::now();
    std::lock_guard lock(missedMutex_);
    if (!missedSince_) missedSince_ = now;
    missedWhy_ = oneLine(e.what());
    away_ = true;
    const auto deadline = *missedSince_ + milliseconds(leaseMs_);
    if (now >= deadline) return std::nullopt;
    // At once first (a session the server ended while it was idle), then
    // 100 ms doubling up to 2 s, the last try at the lease's end.
    const milliseconds wait =
        tries == 0 ? milliseconds(0)
                   : std::min(milliseconds(100 * (1 << std::min(tries - 1, 5))), milliseconds(2000));
    return std::min(wait, ceil<milliseconds>(deadline - now));
}

void PostgresStore::answered() {
    if (!away_) return;
    std::lock_guard lock(missedMutex_);
    missedSince_.reset();
    missedWhy_.clear();
    refusedWhy_.clear();
    away_ = false;
}

template <class Result, class Work>
Result PostgresStore::run(Unit unit, Result failed, Work&& work) {
    std::unique_lock lock(mutex_);
    if (!ok_) return failed;
    // Pacing does not wait for a server that is away: each worker paces
    // alone meanwhile.
    if (unit == Unit::Quick && away_) return failed;
    int conflicts = 0;
    for (int tries = 0;; ++tries) {
        const std::uint64_t before = connection_->effectsSent();
        bool connecting = false;
        try {
            if (!connection_->connected()) {
                connecting = true;
                connection_->connect();
                connecting = false;
            }
            Result result = work(*connection_);
            answered();
            return result;
        } catch (const PgError& e) {
            error_ = oneLine(e.what());
            if (e.retryable() && ++conflicts < 5) {
                lock.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(10 * conflicts));
                lock.lock();
                continue;
            }
            if (!e.connectionLost()) {
                // The server refuses this login now (it was taken away, its
                // password changed) or its certificate: said as it is.
                if (connecting) {
                    std::lock_guard missedLock(missedMutex_);
                    refusedWhy_ = oneLine(e.what());
                    missedWhy_ = refusedWhy_;
                    away_ = true;
                }
                return failed;
            }
            // Whatever was in flight is over: a transaction cut off is rolled
            // back by the server, and the unit starts again from its
            // beginning on a new session, never in the middle.
            connection_->disconnect();
            // Nothing that commits on its own, and no COMMIT, was sent: the
            // unit left no trace and can run again whatever it is.
            const bool sent = connection_->effectsSent() != before &&
                              !dynamic_cast<const LostBeforeStart*>(&e);
            const auto wait = missed(e, tries);
            if (!wait || unit == Unit::Quick || (sent && unit == Unit::StartsSafely)) return failed;
            lock.unlock();
            std::this_thread::sleep_for(*wait);
            lock.lock();
        }
    }
}

namespace {

// The keyword row of `gbk` (by its folded key), locked for update when asked.
template <class K>
K findKeyword(PgConnection& c, const std::string& s, const std::string& gbk, bool lock) {
    const PgResult r = c.exec(
        "SELECT id, name, search_state, state_kept, holder_host, holder_pid, holder_start, "
        "coalesce(lease_until >= now(), false), holder_space FROM " +
            s + ".keyword WHERE name_hash = sha256($1::bytea)" + (lock ? " FOR UPDATE" : ""),
        PgParams().bytes(pg::keywordKey(gbk)));
    K k;
    if (r.expectShape(-1, 9).rows() == 0) return k;
    k.found = true;
    k.id = r.int64(0, 0);
    k.name = r.bytes(0, 1);
    k.search = static_cast<SearchState>(r.int64(0, 2));
    k.kept = r.boolean(0, 3);
    k.holderSet = !r.isNull(0, 5);
    if (k.holderSet) k.holder = {r.text(0, 4), r.int64(0, 5), r.int64(0, 6), r.text(0, 8)};
    k.leaseFresh = r.boolean(0, 7);
    return k;
}

}  // namespace

std::optional<ProcessIdentity> PostgresStore::liveHolder(const Keyword& k) const {
    if (!k.holderSet || k.holder == self_) return std::nullopt;
    switch (processLiveness(k.holder)) {
    case Liveness::Alive: return k.holder;
    case Liveness::Gone: return std::nullopt;
    case Liveness::Unknown: break;
    }
    // A process of another space (another machine, boot or container):
    // held while its lease runs.
    if (k.leaseFresh) return k.holder;
    return std::nullopt;
}

std::vector<std::string> PostgresStore::keywords() {
    return repeatable(std::vector<std::string>{}, [&](PgConnection& c) {
        const PgResult r = c.exec("SELECT name FROM " + s_ + ".keyword ORDER BY id");
        std::vector<std::string> out;
        for (int i = 0; i < r.expectShape(-1, 1).rows(); ++i) out.push_back(r.bytes(i, 0));
        return out;
    });
}

std::string PostgresStore::storedName(const std::string& keyword) {
    return repeatable(keyword, [&](PgConnection& c) {
        const auto k = findKeyword<Keyword>(c, s_, keyword, false);
        return k.found ? k.name : keyword;
    });
}

std::vector<ContactRecord> PostgresStore::rows(const std::string& keyword) {
    RowCollector rows;
    readRows(keyword, rows);
    return std::move(rows.rows);
}

std::size_t PostgresStore::readRows(const std::string& keyword, RowSink& sink) {
    // The fields come in binary: bytea as its bytes, half of what its hex
    // text is on the wire and nothing to decode. The rows come in the order
    // the server finds them and are put in queue order here: an ORDER BY
    // would let a planner that misjudges the keyword's size sort 100,000
    // wide rows on disk instead of walking the primary key.
    const PgResult r = repeatable(PgResult{}, [&](PgConnection& c) {
        PgResult result = c.execBinary(std::string("SELECT position, ") + kRowColumns + " FROM " + s_ +
                                           ".contact_row WHERE keyword_id = (SELECT id FROM " + s_ +
                                           ".keyword WHERE name_hash = sha256($1::bytea))",
                                       PgParams().bytes(pg::keywordKey(keyword)));
        result.expectShape(-1, 1 + static_cast<int>(kContactFieldCount));
        return result;
    });
    const int n = r.rows();
    std::vector<std::pair<std::int64_t, int>> byPosition;  // (position, result row)
    byPosition.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) byPosition.emplace_back(r.int64(i, 0), i);
    std::sort(byPosition.begin(), byPosition.end());
    std::vector<std::size_t> place(static_cast<std::size_t>(n));
    for (std::size_t k = 0; k < byPosition.size(); ++k)
        place[static_cast<std::size_t>(byPosition[k].second)] = k;
    sink.begin(static_cast<std::size_t>(n));
    ContactRecord record;
    for (int i = 0; i < n; ++i) {
        for (std::size_t f = 0; f < kContactFieldCount; ++f)
            r.bytesInto(i, static_cast<int>(f) + 1, record[f]);
        sink.row(place[static_cast<std::size_t>(i)], record);
    }
    return static_cast<std::size_t>(n);
}

bool PostgresStore::heldElsewhere(const Keyword& k, TaskClaim& claim) const {
    std::optional<ProcessIdentity> other = liveHolder(k);
    if (other) claim.holder = *other;
    return other.has_value();
}

TaskClaim PostgresStore::claimTask(const std::string& keyword, ClaimMode mode) {
    TaskClaim claim;
    claim.keyword = keyword;
    if (isReservedName(keyword) || !usableName(keyword)) return claim;
    return guarded(claim, [&](PgConnection& c) {
        TaskClaim out = claim;
        Begun begun(c);
        PgTransaction& t = *begun;
        auto k = findKeyword<Keyword>(c, s_, keyword, true);
        if (!k.found && (mode == ClaimMode::NewSearch || mode == ClaimMode::Restart)) {
            // A keyword made at the same moment by another process is waited
            // for (ON CONFLICT) and then read like any stored one.
            const PgResult made = c.exec("INSERT INTO " + s_ +
                                             ".keyword (name, name_key) VALUES ($1::bytea, $2::bytea) "
                                             "ON CONFLICT (name_hash) DO NOTHING RETURNING id",
                                         PgParams().bytes(keyword).bytes(pg::keywordKey(keyword)));
            const bool madeHere = made.expectShape(-1, 1).rows() == 1;
            k = findKeyword<Keyword>(c, s_, keyword, true);
            if (!k.found) throw PgError(pg::PgErrorKind::Final, {}, "the keyword could not be stored");
            if (!madeHere && mode == ClaimMode::NewSearch) {
                // Another process stored it first: it is a stored keyword now.
                out.keyword = k.name;
                return settled(t, out, heldElsewhere(k, out) ? TaskClaim::Held : TaskClaim::Exists);
            }
        } else if (k.found && mode == ClaimMode::NewSearch) {
            out.keyword = k.name;
            return settled(t, out, heldElsewhere(k, out) ? TaskClaim::Held : TaskClaim::Exists);
        }
        if (!k.found) {
            return settled(t, out, TaskClaim::Missing);
        }
        out.keyword = k.name;
        if (heldElsewhere(k, out)) return settled(t, out, TaskClaim::Held);
        bool begin = false;
        switch (mode) {
        case ClaimMode::NewSearch:
        case ClaimMode::Restart: begin = true; break;
        case ClaimMode::Refresh: {
            if (k.name == kStartTableName) {
                return settled(t, out, TaskClaim::Missing);
            }
            const PgResult open = c.exec("SELECT count(*) FROM " + s_ +
                                             ".member WHERE keyword_id = $1::bigint AND state <> 1",
                                         PgParams().int64(k.id));
            // A keyword without kept state was emptied: it has no rows to
            // take a state from, and its search was never made again.
            if (!k.kept || k.search != SearchState::Done || open.expectShape(1, 1).int64(0, 0) != 0) {
                return settled(t, out, TaskClaim::Incomplete);
            }
            break;
        }
        case ClaimMode::Resume:
            if (!k.kept && k.name == kStartTableName) {
                return settled(t, out, TaskClaim::Exists);
            }
            begin = !k.kept || k.search != SearchState::Done;
            break;
        }
        if (begin) {
            // A re-collect is written to the team's log with the rows it removes.
            if (mode == ClaimMode::Restart) logOperation(c, "recollect", k.id, k.name);
            // Any kept state goes (its rows with it); the search is pending.
            c.exec("DELETE FROM " + s_ + ".member WHERE keyword_id = $1::bigint",
                   PgParams().int64(k.id));
            c.exec("UPDATE " + s_ +
                       ".keyword SET search_state = 0, search_error = NULL, queue_size = 0, "
                       "refresh_base = NULL, state_kept = true WHERE id = $1::bigint",
                   PgParams().int64(k.id));
            out.searchAgain = true;
        }
        PgParams p;
        p.int64(k.id);
        identity(p, self_).int64(leaseMs_);
        c.exec("UPDATE " + s_ +
                   ".keyword SET holder_host = $2::text, holder_pid = $3::bigint, "
                   "holder_start = $4::bigint, holder_space = $5::text, "
                   "lease_until = now() + $6::bigint * interval '1 millisecond' WHERE id = $1::bigint",
               p);
        t.commit();
        out.outcome = TaskClaim::Claimed;
        return out;
    });
}

std::optional<ProcessIdentity> PostgresStore::holder(const std::string& keyword) {
    return repeatable(std::optional<ProcessIdentity>{}, [&](PgConnection& c) {
        return liveHolder(findKeyword<Keyword>(c, s_, keyword, false));
    });
}

bool PostgresStore::release(const std::string& keyword) {
    return repeatable(false, [&](PgConnection& c) {
        PgParams p;
        p.bytes(pg::keywordKey(keyword));
        identity(p, self_);
        c.exec("UPDATE " + s_ +
                   ".keyword SET holder_host = NULL, holder_pid = NULL, holder_start = NULL, "
                   "holder_space = NULL, lease_until = NULL WHERE name_hash = sha256($1::bytea) "
                   "AND holder_host = $2::text AND holder_pid = $3::bigint "
                   "AND holder_start = $4::bigint AND holder_space = $5::text",
               p);
        // Claims of members still pending go; a written member keeps its
        // claimer's name.
        c.exec("UPDATE " + s_ +
                   ".member m SET claimed_host = NULL, claimed_pid = NULL, claimed_start = NULL, "
                   "claimed_space = NULL, lease_until = NULL FROM " + s_ +
                   ".keyword k WHERE k.name_hash = sha256($1::bytea) AND m.keyword_id = k.id "
                   "AND m.state = 0 AND m.claimed_host = $2::text AND m.claimed_pid = $3::bigint "
                   "AND m.claimed_start = $4::bigint AND m.claimed_space = $5::text",
               p);
        return true;
    });
}

bool PostgresStore::releaseAll() {
    return repeatable(false, [&](PgConnection& c) {
        PgParams p;
        identity(p, self_);
        // Tasks are let go; keywords taken from the queue go back to it.
        Begun begun(c);
        PgTransaction& t = *begun;
        c.exec("UPDATE " + s_ +
                   ".keyword SET holder_host = NULL, holder_pid = NULL, holder_start = NULL, "
                   "holder_space = NULL, lease_until = NULL WHERE holder_host = $1::text "
                   "AND holder_pid = $2::bigint AND holder_start = $3::bigint "
                   "AND holder_space = $4::text",
               p);
        c.exec("UPDATE " + s_ +
                   ".work_queue SET state = 0, claimed_host = NULL, claimed_pid = NULL, "
                   "claimed_start = NULL, claimed_space = NULL, lease_until = NULL WHERE state = 1 "
                   "AND claimed_host = $1::text AND claimed_pid = $2::bigint "
                   "AND claimed_start = $3::bigint AND claimed_space = $4::text",
               p);
        c.exec("UPDATE " + s_ +
                   ".member SET claimed_host = NULL, claimed_pid = NULL, claimed_start = NULL, "
                   "claimed_space = NULL, lease_until = NULL WHERE state = 0 "
                   "AND claimed_host = $1::text AND claimed_pid = $2::bigint "
                   "AND claimed_start = $3::bigint AND claimed_space = $4::text",
               p);
        t.commit();
        return true;
    });
}

bool PostgresStore::renewHolds() {
    return repeatable(false, [&](PgConnection& c) {
        PgParams p;
        identity(p, self_).int64(leaseMs_);
        Begun begun(c);
        PgTransaction& t = *begun;
        c.exec("UPDATE " + s_ +
                   ".keyword SET lease_until = now() + $5::bigint * interval '1 millisecond' "
                   "WHERE holder_host = $1::text AND holder_pid = $2::bigint "
                   "AND holder_start = $3::bigint AND holder_space = $4::text",
               p);
        c.exec("UPDATE " + s_ +
                   ".work_queue SET lease_until = now() + $5::bigint * interval '1 millisecond' "
                   "WHERE state = 1 AND claimed_host = $1::text AND claimed_pid = $2::bigint "
                   "AND claimed_start = $3::bigint AND claimed_space = $4::text",
               p);
        c.exec("UPDATE " + s_ +
                   ".member SET lease_until = now() + $5::bigint * interval '1 millisecond' "
                   "WHERE state = 0 AND claimed_host = $1::text AND claimed_pid = $2::bigint "
                   "AND claimed_start = $3::bigint AND claimed_space = $4::text",
               p);
        t.commit();
        return true;
    });
}

// A write other than a member's, in a transaction of its own, while the task
// is this process's (checked on the locked keyword row). `again`: an earlier
// try's outcome is not known (its answer was lost), so it may have committed.
WriteOutcome PostgresStore::applyOne(const StateWrite& w, bool again) {
    PgConnection& c = *connection_;
    Begun begun(c);
    PgTransaction& t = *begun;
    PgParams p;
    p.bytes(pg::keywordKey(w.keyword));
    identity(p, self_);
    const PgResult held = c.exec("SELECT id, search_state, queue_size, refresh_base FROM " + s_ +
                                     ".keyword WHERE name_hash = sha256($1::bytea) AND "
                                     "holder_host = $2::text AND holder_pid = $3::bigint AND "
                                     "holder_start = $4::bigint AND holder_space = $5::text "
                                     "FOR UPDATE",
                                 p);
    if (held.expectShape(-1, 4).rows() != 1) return WriteOutcome::Refused;
    const std::int64_t id = held.int64(0, 0);
    if (again) {
        // The earlier try committed when the task is as it would have left
        // it: a queue is never written twice over members others may be
        // writing already.
        const bool queued = held.int64(0, 1) == static_cast<int>(SearchState::Done);
        const auto size = static_cast<std::size_t>(held.int64(0, 2));
        const bool landed =
            (w.kind == StateWrite::Queue && queued && size == w.queue.size()) ||
            (w.kind == StateWrite::Extend && queued && !held.isNull(0, 3) &&
             static_cast<std::size_t>(held.int64(0, 3)) == w.position &&
             size == w.position + w.queue.size());
        if (landed) {
            t.commit();
            return WriteOutcome::Stored;
        }
    }
    switch (w.kind) {
    case StateWrite::SearchFailed:
        c.exec("UPDATE " + s_ +
                   ".keyword SET search_state = 2, search_error = $2::text, queue_size = 0, "
                   "state_kept = true WHERE id = $1::bigint",
               PgParams().int64(id).text(w.error.empty() ? "failed" : w.error));
        break;
    case StateWrite::Queue:
        c.exec("DELETE FROM " + s_ + ".member WHERE keyword_id = $1::bigint", PgParams().int64(id));
        c.exec("INSERT INTO " + s_ +
                   ".member (keyword_id, position, login_id) SELECT $1::bigint, q.ord::integer, "
                   "q.login FROM unnest($2::bytea[]) WITH ORDINALITY AS q(login, ord)",
               PgParams().int64(id).byteaArray(w.queue));
        c.exec("UPDATE " + s_ +
                   ".keyword SET search_state = 1, search_error = NULL, queue_size = $2::integer, "
                   "state_kept = true WHERE id = $1::bigint",
               PgParams().int64(id).int32(static_cast<std::int32_t>(w.queue.size())));
        break;
    case StateWrite::Extend: {
        // The queue is as the refresh saw it when it was planned.
        const PgResult n = c.exec("SELECT count(*), coalesce(max(position), 0) FROM " + s_ +
                                      ".member WHERE keyword_id = $1::bigint",
                                  PgParams().int64(id));
        const auto base = static_cast<std::int64_t>(w.position);
        if (n.expectShape(1, 2).int64(0, 0) != base || n.int64(0, 1) != base)
            return WriteOutcome::Refused;
        c.exec("INSERT INTO " + s_ +
                   ".member (keyword_id, position, login_id) SELECT $1::bigint, "
                   "($3::integer + q.ord)::integer, q.login "
                   "FROM unnest($2::bytea[]) WITH ORDINALITY AS q(login, ord)",
               PgParams().int64(id).byteaArray(w.queue).int32(static_cast<std::int32_t>(base)));
        c.exec("UPDATE " + s_ +
                   ".keyword SET search_state = 1, search_error = NULL, queue_size = $2::integer, "
                   "refresh_base = $3::integer, state_kept = true WHERE id = $1::bigint",
               PgParams()
                   .int64(id)
                   .int32(static_cast<std::int32_t>(base + static_cast<std::int64_t>(w.queue.size())))
                   .int32(static_cast<std::int32_t>(base)));
        break;
    }
    case StateWrite::Member: return WriteOutcome::Failed;  // applyMembers
    }
    t.commit();
    return WriteOutcome::Stored;
}

// Safe to run again whole when the connection is lost on the way: each write
// holds only while the member is this process's and lands on its (keyword,
// position), so a write that committed before the loss lands the same again,
// and one that did not is made now or refused.
std::vector<WriteOutcome> PostgresStore::applyMembers(const std::vector<StateWrite>& writes,
                                                      std::size_t from, std::size_t to) {
    std::vector<WriteOutcome> done;
    done.reserve(to - from);
    for (std::size_t i = from; i < to;) {
        // One statement cannot write a member twice: a repeat starts the next run.
        std::set<std::pair<std::string, std::size_t>> members;
        std::size_t end = i;
        while (end < to && members.emplace(pg::keywordKey(writes[end].keyword), writes[end].position).second) ++end;
        auto part = applyMembersAtOnce(writes, i, end);
        if (!part) part = applyMembersOneByOne(writes, i, end);
        done.insert(done.end(), part->begin(), part->end());
        i = end;
    }
    return done;
}

namespace {

// Member writes `indices` of `writes` as the parameters of store_write_members.
PgParams memberArrays(const ProcessIdentity& self, const std::vector<StateWrite>& writes,
                      const std::vector<std::size_t>& indices) {
    const std::int64_t now = nowMs();
    std::vector<std::string> keys;
    std::vector<std::int32_t> positions, states, tries;
    std::vector<std::optional<std::string>> errors;
    std::vector<std::optional<std::int64_t>> collectedAt;
    std::vector<std::vector<std::string>> fields(kContactFieldCount);
    for (const std::size_t i : indices) {
        const StateWrite& w = writes[i];
        keys.push_back(pg::keywordKey(w.keyword));
        positions.push_back(static_cast<std::int32_t>(w.position));
        states.push_back(static_cast<std::int32_t>(w.state));
        tries.push_back(static_cast<std::int32_t>(w.tries));
        errors.push_back(w.error.empty() ? std::nullopt : std::optional<std::string>(w.error));
        collectedAt.push_back(w.collectedAtMs == StateWrite::kCollectedAtUnknown
                                  ? std::nullopt
                                  : std::optional<std::int64_t>(w.collectedAtMs > 0 ? w.collectedAtMs : now));
        for (std::size_t f = 0; f < kContactFieldCount; ++f) fields[f].push_back(w.record.fields[f]);
    }
    PgParams p;
    identity(p, self).byteaArray(keys).int32Array(positions).int32Array(states).int32Array(tries);
    p.textArray(errors).int64Array(collectedAt);
    for (const auto& column : fields) p.byteaArray(column);
    return p;
}

}  // namespace

// Distinct members' writes in one statement; nothing when the statement
// failed for another reason than a lost connection (it is then undone whole,
// and the writes are made one by one to find the failing one).
std::optional<std::vector<WriteOutcome>> PostgresStore::applyMembersAtOnce(const std::vector<StateWrite>& writes,
                                                                           std::size_t from, std::size_t to) {
    std::vector<std::size_t> all;
    for (std::size_t i = from; i < to; ++i) all.push_back(i);
    PgResult r;
    try {
        r = connection_->execPrepared("store_write_members", memberArrays(self_, writes, all));
    } catch (const PgError& e) {
        if (e.connectionLost()) throw;
        return std::nullopt;
    }
    // No row back for a write: the member is another worker's (or the task is).
    std::vector<WriteOutcome> done(to - from, WriteOutcome::Refused);
    for (int row = 0; row < r.expectShape(-1, 1).rows(); ++row) {
        const std::int64_t n = r.int64(row, 0);
        if (n >= 1 && static_cast<std::size_t>(n) <= done.size()) done[static_cast<std::size_t>(n - 1)] = WriteOutcome::Stored;
    }
    return done;
}

// Member writes each in a statement of its own, in one round trip and one
// transaction (a pipeline with one sync point). When one fails, the
// transaction is undone and the writes after it were not run: that one is a
// failed write (the worker collects the member once more) and the rest are
// sent again without it, so a failing write sinks nothing else of the batch.
std::vector<WriteOutcome> PostgresStore::applyMembersOneByOne(const std::vector<StateWrite>& writes,
                                                              std::size_t from, std::size_t to) {
    std::vector<WriteOutcome> done(to - from, WriteOutcome::Failed);
    std::vector<std::size_t> left;
    for (std::size_t i = from; i < to; ++i) left.push_back(i);
    while (!left.empty()) {
        pg::PgPipeline pipe(*connection_, {"store_write_members"}, pg::PgPipeline::Commit::Together);
        for (std::size_t i : left) pipe.sendPrepared("store_write_members", memberArrays(self_, writes, {i}));
        const auto outcomes = pipe.finish();
        const auto failed = std::find_if(outcomes.begin(), outcomes.end(),
                                         [](const pg::PgPipeline::Outcome& o) { return !o.ok && !o.aborted; });
        if (failed == outcomes.end()) {
            for (std::size_t k = 0; k < outcomes.size() && k < left.size(); ++k)
                // No row back: the member is another worker's (or the task is).
                done[left[k] - from] = outcomes[k].ok && outcomes[k].result.rows() == 1
                                           ? WriteOutcome::Stored
                                           : outcomes[k].ok ? WriteOutcome::Refused : WriteOutcome::Failed;
            break;
        }
        // A connection lost on the way: the whole batch is run again.
        if (failed->kind == pg::PgErrorKind::ConnectionLost)
            throw PgError(failed->kind, failed->sqlstate, failed->error);
        error_ = oneLine(failed->error);
        left.erase(left.begin() + (failed - outcomes.begin()));  // stays Failed
    }
    return done;
}

std::vector<WriteOutcome> PostgresStore::write(const std::vector<StateWrite>& writes) {
    std::vector<WriteOutcome> done(writes.size(), WriteOutcome::Failed);
    for (std::size_t i = 0; i < writes.size();) {
        // A run of member writes goes in one round trip; each other write in
        // a transaction of its own. Both are run again when the connection
        // is lost on the way (their outcome is not known then), until the
        // lease has passed; what is still not known then counts as failed.
        std::size_t end = i + 1;
        if (writes[i].kind == StateWrite::Member)
            while (end < writes.size() && writes[end].kind == StateWrite::Member) ++end;
        bool tried = false;
        repeatable(false, [&](PgConnection&) {
            if (writes[i].kind == StateWrite::Member) {
                const auto part = applyMembers(writes, i, end);
                std::copy(part.begin(), part.end(), done.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                const bool again = tried;
                tried = true;
                done[i] = applyOne(writes[i], again);
            }
            return true;
        });
        i = end;
    }
    return done;
}

TaskStatus PostgresStore::status(const std::string& keyword) {
    return repeatable(TaskStatus{}, [&](PgConnection& c) {
        TaskStatus st;
        const PgResult r = c.exec(
            "SELECT k.name, k.search_state, k.search_error, k.refresh_base, k.state_kept, "
            "(SELECT count(*) FROM " + s_ + ".contact_row r WHERE r.keyword_id = k.id), "
            "count(m.position) FILTER (WHERE m.state = 0), "
            "count(m.position) FILTER (WHERE m.state = 1), "
            "count(m.position) FILTER (WHERE m.state = 2) "
            "FROM " + s_ + ".keyword k LEFT JOIN " + s_ + ".member m ON m.keyword_id = k.id "
            "WHERE k.name_hash = sha256($1::bytea) GROUP BY k.id",
            PgParams().bytes(pg::keywordKey(keyword)));
        if (r.expectShape(-1, 9).rows() == 0) return st;
        st.exists = true;
        st.rows = static_cast<std::size_t>(r.int64(0, 5));
        if (!r.boolean(0, 4)) {
            // No kept state (the keyword was emptied): its search is made
            // again, unless it is the start table, which is no task.
            st.queued = st.collected = st.rows;
            if (st.rows == 0 && r.bytes(0, 0) != kStartTableName) st.search = SearchState::Pending;
            return st;
        }
        st.tracked = true;
        st.search = static_cast<SearchState>(r.int64(0, 1));
        st.searchError = r.text(0, 2);
        st.pending = static_cast<std::size_t>(r.int64(0, 6));
        st.collected = static_cast<std::size_t>(r.int64(0, 7));
        st.failed = static_cast<std::size_t>(r.int64(0, 8));
        st.queued = st.pending + st.collected + st.failed;
        if (!r.isNull(0, 3)) {
            st.refreshed = true;
            const auto base = static_cast<std::size_t>(r.int64(0, 3));
            st.refreshAdded = st.queued > base ? st.queued - base : 0;
        }
        return st;
    });
}

std::optional<StoredTask> PostgresStore::load(const std::string& keyword) {
    std::optional<StoredTask> out;
    repeatable(false, [&](PgConnection& c) {
        out.reset();
        const auto k = findKeyword<Keyword>(c, s_, keyword, false);
        if (!k.found || !k.kept) return true;
        StoredTask stored;
        stored.search = k.search;
        const PgResult r = c.exec("SELECT login_id, state, tries FROM " + s_ +
                                      ".member WHERE keyword_id = $1::bigint ORDER BY position",
                                  PgParams().int64(k.id));
        for (int i = 0; i < r.expectShape(-1, 3).rows(); ++i) {
            stored.queue.push_back(r.bytes(i, 0));
            stored.states.push_back(static_cast<MemberState>(r.int64(i, 1)));
            stored.tries.push_back(static_cast<std::size_t>(r.int64(i, 2)));
        }
        out = std::move(stored);
        return true;
    });
    return out;
}

std::vector<RowState> PostgresStore::rowStates(const std::string& keyword) {
    return repeatable(std::vector<RowState>{}, [&](PgConnection& c) {
        const PgResult r = c.exec(
            "SELECT m.state, m.error, "
            "(floor(extract(epoch FROM m.first_collected) * 1000 + 0.5))::bigint, "
            "k.refresh_base IS NOT NULL AND m.position > k.refresh_base "
            "FROM " + s_ + ".keyword k JOIN " + s_ + ".contact_row r ON r.keyword_id = k.id "
            "JOIN " + s_ + ".member m ON m.keyword_id = r.keyword_id AND m.position = r.position "
            "WHERE k.name_hash = sha256($1::bytea) ORDER BY r.position",
            PgParams().bytes(pg::keywordKey(keyword)));
        std::vector<RowState> out;
        for (int i = 0; i < r.expectShape(-1, 4).rows(); ++i) {
            RowState s;
            if (static_cast<MemberState>(r.int64(i, 0)) == MemberState::Failed) {
                s.failed = true;
                s.error = r.text(i, 1);
            }
            if (!r.isNull(i, 2)) s.collectedAtMs = r.int64(i, 2);
            s.fresh = r.boolean(i, 3);
            out.push_back(std::move(s));
        }
        return out;
    });
}

TaskClaim PostgresStore::changeTask(const std::string& keyword, bool drop) {
    TaskClaim result;
    result.keyword = keyword;
    return guarded(result, [&](PgConnection& c) {
        TaskClaim out = result;
        Begun begun(c);
        PgTransaction& t = *begun;
        const auto k = findKeyword<Keyword>(c, s_, keyword, true);
        if (!k.found) {
            return settled(t, out, TaskClaim::Missing);
        }
        out.keyword = k.name;
        if (heldElsewhere(k, out)) return settled(t, out, TaskClaim::Held);
        logOperation(c, drop ? "delete" : "empty", k.id, k.name);
        if (drop) {
            c.exec("DELETE FROM " + s_ + ".keyword WHERE id = $1::bigint", PgParams().int64(k.id));
        } else {
            // Rows and state go; the keyword stays, its hold let go.
            c.exec("DELETE FROM " + s_ + ".member WHERE keyword_id = $1::bigint",
                   PgParams().int64(k.id));
            c.exec("UPDATE " + s_ +
                       ".keyword SET search_state = 0, search_error = NULL, queue_size = 0, "
                       "refresh_base = NULL, state_kept = false, holder_host = NULL, "
                       "holder_pid = NULL, holder_start = NULL, holder_space = NULL, "
                       "lease_until = NULL WHERE id = $1::bigint",
                   PgParams().int64(k.id));
        }
        t.commit();
        out.outcome = TaskClaim::Claimed;
        return out;
    });
}

void PostgresStore::logOperation(PgConnection& c, const char* action, std::int64_t keywordId,
                                 const std::string& name) {
    // The login and the time are the server's own (operation_log_stamp).
    c.exec("INSERT INTO " + s_ +
               ".operation_log (machine, action, keyword, rows_removed) "
               "SELECT $1::text, $2::text, $3::bytea, count(*) FROM " + s_ +
               ".contact_row WHERE keyword_id = $4::bigint",
           PgParams().text(self_.host).text(action).bytes(name).int64(keywordId));
}

std::vector<OperationRecord> PostgresStore::operationLog() {
    return repeatable(std::vector<OperationRecord>{}, [&](PgConnection& c) {
        const PgResult r = c.exec(
            "SELECT (floor(extract(epoch FROM at) * 1000))::bigint, who, machine, action, keyword, "
            "rows_removed FROM " + s_ + ".operation_log ORDER BY id");
        std::vector<OperationRecord> out;
        for (int i = 0; i < r.expectShape(-1, 6).rows(); ++i)
            out.push_back({r.int64(i, 0), r.text(i, 1), r.text(i, 2), r.text(i, 3), r.bytes(i, 4),
                           static_cast<std::size_t>(r.int64(i, 5))});
        return out;
    });
}

StoreAccess PostgresStore::access() const { return access_; }

TaskClaim PostgresStore::clear(const std::string& keyword) { return changeTask(keyword, false); }
TaskClaim PostgresStore::remove(const std::string& keyword) { return changeTask(keyword, true); }

Enqueued PostgresStore::enqueue(const std::string& keyword) {
    if (isReservedName(keyword) || !usableName(keyword)) return Enqueued::Refused;
    return guarded(Enqueued::Failed, [&](PgConnection& c) {
        Begun begun(c);
        PgTransaction& t = *begun;
        const std::string key = pg::keywordKey(keyword);
        // Two processes enqueueing one keyword at once: the second waits on
        // the first's row and then sees it.
        const PgResult added = c.exec("INSERT INTO " + s_ +
                                          ".work_queue (name, name_key) SELECT $1::bytea, $2::bytea "
                                          "WHERE NOT EXISTS (SELECT 1 FROM " + s_ +
                                          ".keyword WHERE name_hash = sha256($2::bytea)) "
                                          "ON CONFLICT (name_hash) DO NOTHING RETURNING 1",
                                      PgParams().bytes(keyword).bytes(key));
        Enqueued result = Enqueued::Queued;
        if (added.expectShape(-1, 1).rows() == 0) {
            const PgResult q = c.exec("SELECT state FROM " + s_ +
                                          ".work_queue WHERE name_hash = sha256($1::bytea)",
                                      PgParams().bytes(key));
            if (q.expectShape(-1, 1).rows() == 0) {
                result = Enqueued::AlreadyStored;  // stored without being queued
            } else {
                const auto state = q.int64(0, 0);
                result = state == 0   ? Enqueued::AlreadyQueued
                         : state == 1 ? Enqueued::AlreadyRunning
                                      : Enqueued::AlreadyStored;
            }
        }
        t.commit();
        return result;
    });
}

std::vector<ClaimedMember> PostgresStore::claimMembers(const std::string& keyword,
                                                       std::size_t limit) {
    using Claimed = std::vector<ClaimedMember>;
    if (limit == 0) return {};
    // Members claimed by a try whose COMMIT got no answer, and their keyword.
    Claimed unanswered;
    std::int64_t unansweredId = 0;
    return repeatable(Claimed{}, [&](PgConnection& c) -> Claimed {
        if (!unanswered.empty()) {
            // The claim committed when its members are this process's now
            // (nobody else claims a member while its claim is fresh): they
            // are handed out, else they are claimed afresh.
            PgParams p;
            p.int64(unansweredId).text(positionArray(unanswered));
            identity(p, self_);
            const PgResult mine = c.exec(
                "SELECT position FROM " + s_ +
                    ".member WHERE keyword_id = $1::bigint AND position = ANY($2::integer[]) "
                    "AND state = 0 AND claimed_host = $3::text AND claimed_pid = $4::bigint "
                    "AND claimed_start = $5::bigint AND claimed_space = $6::text "
                    "ORDER BY position",
                p);
            Claimed landed;
            for (int i = 0; i < mine.expectShape(-1, 1).rows(); ++i)
                for (const ClaimedMember& m : unanswered)
                    if (m.position == static_cast<std::size_t>(mine.int64(i, 0))) landed.push_back(m);
            unanswered.clear();
            if (!landed.empty()) return landed;
        }
        Begun begun(c);
        PgTransaction& t = *begun;
        // The keyword, and in the same round trip the processes of this
        // process space that hold fresh claims of its pending members: the
        // claims of those that no longer run are free at once, not when
        // their leases run out (a space not known has no process that can
        // be checked).
        PgParams k;
        k.bytes(pg::keywordKey(keyword)).text(self_.space);
        const PgResult found = c.execPrepared("store_claim_keyword", k);
        if (found.expectShape(-1, 5).rows() < 1 ||
            found.int64(0, 1) != static_cast<int>(SearchState::Done))
            return {};  // no queue yet
        const std::int64_t id = found.int64(0, 0);
        for (int i = 0; i < found.rows(); ++i) {
            if (found.isNull(i, 3)) continue;
            const ProcessIdentity who{found.text(i, 2), found.int64(i, 3), found.int64(i, 4),
                                      self_.space};
            if (who == self_ || processLiveness(who) != Liveness::Gone) continue;
            PgParams gone;
            gone.int64(id);
            identity(gone, who);
            c.exec("UPDATE " + s_ +
                       ".member SET claimed_host = NULL, claimed_pid = NULL, "
                       "claimed_start = NULL, claimed_space = NULL, lease_until = NULL "
                       "WHERE keyword_id = $1::bigint AND state = 0 "
                       "AND claimed_host = $2::text AND claimed_pid = $3::bigint "
                       "AND claimed_start = $4::bigint AND claimed_space = $5::text",
                   gone);
        }
        PgParams p;
        p.int64(id).int32(static_cast<std::int32_t>(std::min<std::size_t>(limit, 100000)));
        identity(p, self_).int64(leaseMs_);
        const PgResult r = c.execPrepared("store_claim_members", p);
        Claimed out;
        for (int i = 0; i < r.expectShape(-1, 3).rows(); ++i)
            out.push_back({static_cast<std::size_t>(r.int64(i, 0)), r.bytes(i, 1),
                           static_cast<std::size_t>(r.int64(i, 2))});
        unanswered = out;
        unansweredId = id;
        t.commit();
        unanswered.clear();
        // In queue order, as the worker reports them.
        std::sort(out.begin(), out.end(),
                  [](const ClaimedMember& a, const ClaimedMember& b) { return a.position < b.position; });
        return out;
    });
}

std::optional<std::string> PostgresStore::claimQueued() {
    std::optional<std::string> out;
    guarded(false, [&](PgConnection& c) {
        out = takeQueued(c);
        return true;
    });
    return out;
}

std::optional<std::string> PostgresStore::takeQueued(PgConnection& c) {
    // The oldest keyword nobody live works on: queued, or running under a
    // process that is gone or whose lease ran out. Each is taken only when
    // it is still as it was read (another worker may take it first).
    PgResult open;
    try {
        open = c.exec(
            "SELECT name_hash, state, claimed_host, claimed_pid, claimed_start, "
            "coalesce(lease_until >= now(), false), claimed_space FROM " + s_ +
            ".work_queue WHERE state IN (0, 1) ORDER BY enqueued_at, name_hash");
    } catch (const PgError& e) {
        if (e.connectionLost()) throw LostBeforeStart(e);  // only a read so far
        throw;
    }
    open.expectShape(-1, 7);
    for (int i = 0; i < open.rows(); ++i) {
        const bool running = open.int64(i, 1) == 1;
        PgParams p;
        p.bytes(open.bytes(i, 0));
        identity(p, self_).int64(leaseMs_);
        std::string expected = "state = 0";
        if (running) {
            Keyword owner;
            owner.holderSet = !open.isNull(i, 3);
            if (owner.holderSet)
                owner.holder = {open.text(i, 2), open.int64(i, 3), open.int64(i, 4),
                                open.text(i, 6)};
            owner.leaseFresh = open.boolean(i, 5);
            if (owner.holderSet && (owner.holder == self_ || liveHolder(owner))) continue;
            // As read: the same claimer (a space not recorded is null).
            if (owner.holderSet)
                p.text(owner.holder.host).int64(owner.holder.pid).int64(owner.holder.start);
            else
                p.null().null().null();
            p.optText(open.isNull(i, 6) ? std::nullopt : std::optional(owner.holder.space));
            expected = "state = 1 AND claimed_host IS NOT DISTINCT FROM $7::text AND "
                       "claimed_pid IS NOT DISTINCT FROM $8::bigint AND "
                       "claimed_start IS NOT DISTINCT FROM $9::bigint AND "
                       "claimed_space IS NOT DISTINCT FROM $10::text";
        }
        const PgResult taken = c.exec(
            "UPDATE " + s_ +
                ".work_queue SET state = 1, claimed_host = $2::text, claimed_pid = $3::bigint, "
                "claimed_start = $4::bigint, claimed_space = $5::text, "
                "lease_until = now() + $6::bigint * interval '1 millisecond' "
                "WHERE name_hash = $1::bytea AND " + expected + " RETURNING name",
            p);
        if (taken.expectShape(-1, 1).rows() == 1) return taken.bytes(0, 0);
    }
    return std::nullopt;
}

bool PostgresStore::finishQueued(const std::string& keyword) {
    // Run again after a lost answer: the keyword is finished either way.
    return repeatable(false, [&](PgConnection& c) {
        PgParams p;
        p.bytes(pg::keywordKey(keyword));
        identity(p, self_);
        const PgResult r = c.exec(
            "UPDATE " + s_ +
                ".work_queue SET state = 2, claimed_host = NULL, claimed_pid = NULL, "
                "claimed_start = NULL, claimed_space = NULL, lease_until = NULL "
                "WHERE name_hash = sha256($1::bytea) AND state = 1 AND claimed_host = $2::text "
                "AND claimed_pid = $3::bigint AND claimed_start = $4::bigint "
                "AND claimed_space = $5::text RETURNING 1",
            p);
        return r.expectShape(-1, 1).rows() == 1;
    });
}

QueueCounts PostgresStore::queueCounts() {
    return repeatable(QueueCounts{}, [&](PgConnection& c) {
        QueueCounts counts;
        const PgResult r =
            c.exec("SELECT state, count(*) FROM " + s_ + ".work_queue GROUP BY state");
        for (int i = 0; i < r.expectShape(-1, 2).rows(); ++i) {
            const auto n = static_cast<std::size_t>(r.int64(i, 1));
            switch (r.int64(i, 0)) {
            case 0: counts.queued += n; break;
            case 1: counts.running += n; break;
            default: counts.done += n; break;
            }
        }
        const PgResult w = c.exec("SELECT name FROM " + s_ +
                                  ".work_queue WHERE state = 0 ORDER BY enqueued_at, name_hash LIMIT " +
                                  std::to_string(QueueCounts::kWaitingListed));
        for (int i = 0; i < w.expectShape(-1, 1).rows(); ++i) counts.waiting.push_back(w.bytes(i, 0));
        return counts;
    });
}

// Both run under the store's lock on its one connection, outside any
// transaction; the slot's time is the server's, sent back as a wait, so the
// workers' clocks need not agree.
std::optional<std::chrono::milliseconds> PostgresStore::reserveHostSlot(
    const std::string& host, std::chrono::milliseconds gap) {
    // Not waited for when the server is away: the worker paces alone then.
    return run(Unit::Quick, std::optional<std::chrono::milliseconds>{},
               [&](PgConnection& c) -> std::optional<std::chrono::milliseconds> {
                   return std::chrono::milliseconds(
                       c.execPrepared("store_reserve_host",
                                      PgParams().text(host).int64(
                                          std::max<std::int64_t>(0, gap.count())))
                           .expectShape(1, 1)
                           .int64(0, 0));
               });
}

bool PostgresStore::pauseHost(const std::string& host, std::chrono::milliseconds pause) {
    return run(Unit::Quick, false, [&](PgConnection& c) {
        c.execPrepared("store_pause_host",
                       PgParams().text(host).int64(std::max<std::int64_t>(0, pause.count())));
        return true;
    });
}

namespace {

// "xmin:xmax:xip,xip" (pg_current_snapshot()::text) as a mark: rows written
// by transactions from xmax on, or still open then, were not seen.
ChangeMark markOfSnapshot(const std::string& text) {
    ChangeMark m;
    const auto first = text.find(':');
    const auto second = first == std::string::npos ? first : text.find(':', first + 1);
    if (second == std::string::npos) return m;
    m.next = std::stoull(text.substr(first + 1, second - first - 1));
    std::size_t at = second + 1;
    while (at < text.size()) {
        std::size_t end = text.find(',', at);
        if (end == std::string::npos) end = text.size();
        if (end > at) m.open.push_back(std::stoull(text.substr(at, end - at)));
        at = end + 1;
    }
    m.valid = true;
    return m;
}

std::string xidArray(const std::vector<std::uint64_t>& xids) {
    std::string out = "{";
    for (std::size_t i = 0; i < xids.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(xids[i]);
    }
    return out + "}";
}

}  // namespace

RowsSince PostgresStore::rowsSince(const std::string& keyword, const ChangeMark& mark) {
    RowsSince failed;
    failed.mark = mark;
    return repeatable(failed, [&](PgConnection& c) {
        RowsSince out;
        // The snapshot and the rows in one: a row of a transaction still open
        // now is read next time (it is in the new mark's open list).
        PgTransaction t(c, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
        const PgResult snap = c.exec("SELECT pg_current_snapshot()::text");
        out.mark = markOfSnapshot(snap.expectShape(1, 1).text(0, 0));
        static const std::string columns = [] {
            std::string list;
            std::string all = kRowColumns;
            for (std::size_t at = 0; at < all.size();) {
                std::size_t end = all.find(", ", at);
                if (end == std::string::npos) end = all.size();
                list += (list.empty() ? "r." : ", r.") + all.substr(at, end - at);
                at = end + 2;
            }
            return list;
        }();
        std::string sql = std::string("SELECT r.position, m.state, m.error, ") + columns +
                          " FROM " + s_ + ".contact_row r JOIN " + s_ +
                          ".member m ON m.keyword_id = r.keyword_id AND m.position = r.position "
                          "WHERE r.keyword_id = (SELECT id FROM " + s_ +
                          ".keyword WHERE name_hash = sha256($1::bytea))";
        PgParams p;
        p.bytes(pg::keywordKey(keyword));
        if (mark.valid) {
            sql += " AND (r.written_xid >= $2::text::xid8 OR r.written_xid = ANY($3::text::xid8[]))";
            p.text(std::to_string(mark.next)).text(xidArray(mark.open));
        }
        sql += " ORDER BY r.position";
        const PgResult r = c.exec(sql, p);
        r.expectShape(-1, 3 + static_cast<int>(kContactFieldCount));
        out.rows.resize(static_cast<std::size_t>(r.rows()));
        for (int i = 0; i < r.rows(); ++i) {
            WrittenRow& w = out.rows[static_cast<std::size_t>(i)];
            w.position = static_cast<std::size_t>(r.int64(i, 0));
            w.failed = static_cast<MemberState>(r.int64(i, 1)) == MemberState::Failed;
            if (w.failed) w.error = r.text(i, 2);
            for (std::size_t f = 0; f < kContactFieldCount; ++f)
                w.record[f] = r.bytes(i, 3 + static_cast<int>(f));
        }
        t.commit();
        out.ok = true;
        return out;
    });
}

ChangeMark PostgresStore::changeMark(const std::string&) {
    return repeatable(ChangeMark{}, [&](PgConnection& c) {
        return markOfSnapshot(
            c.exec("SELECT pg_current_snapshot()::text").expectShape(1, 1).text(0, 0));
    });
}

std::unique_ptr<ChangeWaiter> PostgresStore::changeWaiter() {
    return std::make_unique<pg::PgListener>(location_, schema_ + ".rows");
}

std::vector<KeywordWorker> PostgresStore::workers(const std::string& keyword) {
    return repeatable(std::vector<KeywordWorker>{}, [&](PgConnection& c) {
        // The holder first, then each claimer of pending members, with
        // whether its lease still runs (a local process is asked directly).
        const PgResult r = c.exec(
            "SELECT true, holder_host, holder_pid, holder_start, "
            "coalesce(lease_until >= now(), false), 0::bigint, holder_space FROM " + s_ +
            ".keyword WHERE name_hash = sha256($1::bytea) AND holder_pid IS NOT NULL "
            "UNION ALL "
            "SELECT false, m.claimed_host, m.claimed_pid, m.claimed_start, "
            "coalesce(max(m.lease_until) >= now(), false), count(*), m.claimed_space FROM " + s_ +
            ".member m JOIN " + s_ + ".keyword k ON k.id = m.keyword_id "
            "WHERE k.name_hash = sha256($1::bytea) AND m.state = 0 AND m.claimed_pid IS NOT NULL "
            "GROUP BY m.claimed_host, m.claimed_pid, m.claimed_start, m.claimed_space",
            PgParams().bytes(pg::keywordKey(keyword)));
        std::vector<KeywordWorker> out;
        for (int i = 0; i < r.expectShape(-1, 7).rows(); ++i) {
            const ProcessIdentity who{r.text(i, 1), r.int64(i, 2), r.int64(i, 3), r.text(i, 6)};
            bool live = who == self_;
            if (!live) {
                switch (processLiveness(who)) {
                case Liveness::Alive: live = true; break;
                case Liveness::Gone: break;
                case Liveness::Unknown: live = r.boolean(i, 4); break;
                }
            }
            if (!live) continue;
            const bool holds = r.boolean(i, 0);
            const auto claimed = static_cast<std::size_t>(r.int64(i, 5));
            auto it = std::find_if(out.begin(), out.end(),
                                   [&](const KeywordWorker& w) { return w.who == who; });
            if (it == out.end()) {
                out.push_back({who, holds, claimed});
            } else {
                it->holder = it->holder || holds;
                it->claimed += claimed;
            }
        }
        return out;
    });
}

}  // namespace collector
