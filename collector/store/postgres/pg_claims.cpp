/*
 * Implements PgClaims by keeping each operation as a single SQL statement against one schema of
 * the team store. The constructor registers every statement on the connection under a name prefix
 * derived from the schema, and each method runs its statement through execPrepared. Every
 * statement that touches a claim takes the worker's identity as four parameters in a fixed order,
 * and matches rows by that identity and by a lease measured on the server's clock. A keyword's
 * search is claimed first and then finished by storeQueue or recordSearchFailed; its members are
 * then claimed and written. renewLeases and releaseClaims act on everything this identity holds,
 * across members, keywords and the work queue.
 */
#include "store/postgres/pg_claims.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstdio>

#include "store/postgres/pg_connection.h"
#include "store/postgres/pg_pipeline.h"
#include "store/postgres/pg_schema.h"
#include "store/postgres/pg_transaction.h"

namespace collector::pg {
namespace {

// Statement names are per connection and cut at 63 bytes by the server: a
// short mark of the schema keeps them apart and short.
std::string statementPrefix(const std::string& schema) {
    // Mixes each byte of the schema name into a 64-bit value (xor, then multiply), so different
    // schemas on one connection get different names.
    std::uint64_t h = 1469598103934665603ull;
    for (const unsigned char c : schema) h = (h ^ c) * 1099511628211ull;
    char buf[24];
    // The prefix is "c", 16 hex digits and "_", which is 18 characters. The longest name, prefix +
    // "finish_queued" or "claim_members", is 31 bytes, well under the server's 63.
    std::snprintf(buf, sizeof buf, "c%016llx_", static_cast<unsigned long long>(h));
    return buf;
}


// Inserts the keyword, or takes over its row when the search is not done (search_state <> 1) and
// the lease is unset, lapsed, or already this worker's. Taking over resets the state to pending
// and clears the error. When the WHERE refuses, no row comes back. xmax = 0 is true only for a row
// this statement inserted, which gives `created`.
constexpr const char* kClaimSearch = R"SQL(
INSERT INTO {S}.keyword AS k (name, name_key, holder_host, holder_pid, holder_start,
                              holder_space, lease_until)
VALUES ($1::bytea, $2::bytea, $3::text, $4::bigint, $5::bigint, $6::text,
        now() + $7::bigint * interval '1 millisecond')
ON CONFLICT (name_hash) DO UPDATE
   SET holder_host = EXCLUDED.holder_host, holder_pid = EXCLUDED.holder_pid,
       holder_start = EXCLUDED.holder_start, holder_space = EXCLUDED.holder_space,
       lease_until = EXCLUDED.lease_until, search_state = 0, search_error = NULL
 WHERE k.search_state <> 1
   AND (k.lease_until IS NULL OR k.lease_until < now()
        OR (k.holder_host = EXCLUDED.holder_host AND k.holder_pid = EXCLUDED.holder_pid
            AND k.holder_start = EXCLUDED.holder_start
            AND k.holder_space = EXCLUDED.holder_space))
RETURNING k.id, k.name, (k.xmax = 0) AS created
)SQL";

// Columns 0 to 7 are read by index in claimSearch. `held` is false for a NULL lease, so a released
// keyword counts as free.
constexpr const char* kKeywordState = R"SQL(
SELECT id, name, search_state, holder_host, holder_pid, holder_start,
       coalesce(lease_until >= now(), false) AS held, holder_space
FROM {S}.keyword WHERE name_hash = sha256($1::bytea)
)SQL";

// The search's claim, checked and kept: the UPDATE returns no row when the
// claim is no longer this worker's.
constexpr const char* kFinishSearch = R"SQL(
UPDATE {S}.keyword
   SET search_state = $6::smallint, search_error = $7::text, queue_size = $8::integer
 WHERE id = $1::bigint AND search_state <> 1
   AND holder_host = $2::text AND holder_pid = $3::bigint AND holder_start = $4::bigint
   AND holder_space = $5::text AND lease_until >= now()
RETURNING id
)SQL";

// WITH ORDINALITY numbers the array from 1, so positions follow the order of loginIds: the first
// login gets position 1.
constexpr const char* kInsertQueue = R"SQL(
INSERT INTO {S}.member (keyword_id, position, login_id)
SELECT $1::bigint, q.ord::integer, q.login
FROM unnest($2::bytea[]) WITH ORDINALITY AS q(login, ord)
)SQL";

// A materialized CTE with LIMIT locks only the rows it returns; SKIP LOCKED
// passes over rows another worker is claiming right now.
constexpr const char* kClaimMembers = R"SQL(
WITH picked AS MATERIALIZED (
    SELECT keyword_id, position FROM {S}.member
     WHERE keyword_id = $1::bigint AND state = 0
       AND (lease_until IS NULL OR lease_until < now())
     ORDER BY position
     LIMIT $2::integer
       FOR UPDATE SKIP LOCKED)
UPDATE {S}.member m
   SET claimed_host = $3::text, claimed_pid = $4::bigint, claimed_start = $5::bigint,
       claimed_space = $6::text, lease_until = now() + $7::bigint * interval '1 millisecond'
 WHERE (m.keyword_id, m.position) IN (SELECT keyword_id, position FROM picked)
RETURNING m.position, m.login_id, m.tries
)SQL";

// Renews by identity alone and does not check whether a lease has already lapsed, so a claim
// nobody took over is kept alive. Members count only while pending with a lease set, keywords
// while their search is not done, queue rows while running (state 1). The result is the sum of the
// rows touched in the three tables.
constexpr const char* kRenew = R"SQL(
WITH m AS (
    UPDATE {S}.member SET lease_until = now() + $5::bigint * interval '1 millisecond'
     WHERE claimed_host = $1::text AND claimed_pid = $2::bigint AND claimed_start = $3::bigint
       AND claimed_space = $4::text AND state = 0 AND lease_until IS NOT NULL
    RETURNING 1),
k AS (
    UPDATE {S}.keyword SET lease_until = now() + $5::bigint * interval '1 millisecond'
     WHERE holder_host = $1::text AND holder_pid = $2::bigint AND holder_start = $3::bigint
       AND holder_space = $4::text AND search_state <> 1 AND lease_until IS NOT NULL
    RETURNING 1),
q AS (
    UPDATE {S}.work_queue SET lease_until = now() + $5::bigint * interval '1 millisecond'
     WHERE claimed_host = $1::text AND claimed_pid = $2::bigint AND claimed_start = $3::bigint
       AND claimed_space = $4::text AND state = 1
    RETURNING 1)
SELECT (SELECT count(*) FROM m) + (SELECT count(*) FROM k) + (SELECT count(*) FROM q)
)SQL";

// Unlike kRenew, keyword rows are freed whatever their search_state. Running queue rows go back to
// queued (state 0), so claimQueued can hand them out at once.
constexpr const char* kRelease = R"SQL(
WITH m AS (
    UPDATE {S}.member
       SET claimed_host = NULL, claimed_pid = NULL, claimed_start = NULL, claimed_space = NULL,
           lease_until = NULL
     WHERE claimed_host = $1::text AND claimed_pid = $2::bigint AND claimed_start = $3::bigint
       AND claimed_space = $4::text AND state = 0
    RETURNING 1),
k AS (
    UPDATE {S}.keyword
       SET holder_host = NULL, holder_pid = NULL, holder_start = NULL, holder_space = NULL,
           lease_until = NULL
     WHERE holder_host = $1::text AND holder_pid = $2::bigint AND holder_start = $3::bigint
       AND holder_space = $4::text
    RETURNING 1),
q AS (
    UPDATE {S}.work_queue
       SET state = 0, claimed_host = NULL, claimed_pid = NULL, claimed_start = NULL,
           claimed_space = NULL, lease_until = NULL
     WHERE claimed_host = $1::text AND claimed_pid = $2::bigint AND claimed_start = $3::bigint
       AND claimed_space = $4::text AND state = 1
    RETURNING 1)
SELECT (SELECT count(*) FROM m) + (SELECT count(*) FROM k) + (SELECT count(*) FROM q)
)SQL";

// The state and the row in one statement: the row is written only when the
// UPDATE found the claim still this worker's (identity and lease). The claim
// is left in place, so running the same write again is harmless.
constexpr const char* kStoreMember = R"SQL(
WITH owned AS (
    UPDATE {S}.member
       SET state = $3::smallint, tries = $4::integer, error = $5::text,
           first_collected = CASE WHEN $3::smallint = 1 THEN coalesce(first_collected, now())
                                  ELSE first_collected END
     WHERE keyword_id = $1::bigint AND position = $2::integer
       AND claimed_host = $6::text AND claimed_pid = $7::bigint AND claimed_start = $8::bigint
       AND claimed_space = $9::text AND lease_until >= now()
    RETURNING keyword_id, position)
INSERT INTO {S}.contact_row AS c (keyword_id, position, company, person, login_id, department,
    title, salutation, telephone, fax, mobile, address, postcode, web_site)
SELECT keyword_id, position, $10::bytea, $11::bytea, $12::bytea, $13::bytea, $14::bytea,
       $15::bytea, $16::bytea, $17::bytea, $18::bytea, $19::bytea, $20::bytea, $21::bytea
FROM owned
ON CONFLICT (keyword_id, position) DO UPDATE
   SET company = EXCLUDED.company, person = EXCLUDED.person, login_id = EXCLUDED.login_id,
       department = EXCLUDED.department, title = EXCLUDED.title,
       salutation = EXCLUDED.salutation, telephone = EXCLUDED.telephone, fax = EXCLUDED.fax,
       mobile = EXCLUDED.mobile, address = EXCLUDED.address, postcode = EXCLUDED.postcode,
       web_site = EXCLUDED.web_site, written_at = now()
RETURNING c.position
)SQL";

// An insert (the host's first request) returns 0: next_allowed minus gap minus now. An update
// moves next_allowed to max(old, now) + gap and returns max(old - now, 0). For example, with old =
// now + 300 ms and gap = 1000, next_allowed becomes now + 1300 and the wait is 300 ms.
constexpr const char* kReserveHost = R"SQL(
INSERT INTO {S}.host_pace AS h (host, next_allowed)
VALUES ($1::text, now() + $2::bigint * interval '1 millisecond')
ON CONFLICT (host) DO UPDATE
   SET next_allowed = greatest(h.next_allowed, now()) + $2::bigint * interval '1 millisecond'
RETURNING greatest(0, floor(extract(epoch FROM
           (h.next_allowed - $2::bigint * interval '1 millisecond' - now())) * 1000))::bigint
)SQL";

// Only ever moves next_allowed later. A pause shorter than the slots already reserved leaves them
// as they are.
constexpr const char* kPauseHost = R"SQL(
INSERT INTO {S}.host_pace AS h (host, next_allowed)
VALUES ($1::text, now() + $2::bigint * interval '1 millisecond')
ON CONFLICT (host) DO UPDATE
   SET next_allowed = greatest(h.next_allowed, EXCLUDED.next_allowed)
)SQL";

// `added` has a row only when this insert won. Otherwise the second SELECT reports the existing
// row's state with added = false. If the conflicting row is not visible in this snapshot, both
// parts are empty.
constexpr const char* kEnqueue = R"SQL(
WITH added AS (
    INSERT INTO {S}.work_queue (name, name_key) VALUES ($1::bytea, $2::bytea)
    ON CONFLICT (name_hash) DO NOTHING
    RETURNING 0::smallint AS state, true AS added)
SELECT state, added FROM added
UNION ALL
SELECT state, false FROM {S}.work_queue
 WHERE name_hash = sha256($2::bytea) AND NOT EXISTS (SELECT 1 FROM added)
)SQL";

// The oldest keyword queued, or running under a lease that ran out.
constexpr const char* kClaimQueued = R"SQL(
WITH picked AS MATERIALIZED (
    SELECT name_hash FROM {S}.work_queue
     WHERE state <> 2 AND (state = 0 OR lease_until IS NULL OR lease_until < now())
     ORDER BY enqueued_at, name_hash
     LIMIT 1
       FOR UPDATE SKIP LOCKED)
UPDATE {S}.work_queue q
   SET state = 1, claimed_host = $1::text, claimed_pid = $2::bigint, claimed_start = $3::bigint,
       claimed_space = $4::text, lease_until = now() + $5::bigint * interval '1 millisecond'
 WHERE q.name_hash IN (SELECT name_hash FROM picked)
RETURNING q.name
)SQL";

// State 2 is done. The row must still be running (state 1), claimed by this identity, with an
// unexpired lease.
constexpr const char* kFinishQueued = R"SQL(
UPDATE {S}.work_queue SET state = 2
 WHERE name_hash = sha256($1::bytea) AND state = 1
   AND claimed_host = $2::text AND claimed_pid = $3::bigint AND claimed_start = $4::bigint
   AND claimed_space = $5::text AND lease_until >= now()
RETURNING 1
)SQL";

// `who` as four parameters: host, process ID, start mark, space.
PgParams& identity(PgParams& p, const ProcessIdentity& who) {
    // The order must match the statements' parameters: host, pid, start, space.
    return p.text(who.host).int64(who.pid).int64(who.start).text(who.space);
}

}  // namespace

// A byte of 0x80 or above is taken as a lead byte, and the byte after it is kept unchanged even
// when it lies in 'A' to 'Z'. Only bytes outside such pairs are folded. For example, "AbC" becomes
// "abc". A lead byte at the very end simply ends the loop.
std::string keywordKey(const std::string& gbk) {
    std::string out = gbk;
    bool trail = false;
    for (char& c : out) {
        const auto b = static_cast<unsigned char>(c);
        if (trail) {
            trail = false;
        } else if (b >= 0x80) {
            trail = true;
        } else if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c + 32);
        }
    }
    return out;
}

// Only registers texts: nothing is sent to the server until a statement first runs. A lease of 30
// s becomes leaseMs_ = 30000.
PgClaims::PgClaims(PgConnection& connection, const std::string& schemaName, ProcessIdentity self,
                   std::chrono::seconds lease)
    : connection_(connection),
      prefix_(statementPrefix(schemaName)),
      self_(std::move(self)),
      leaseMs_(std::chrono::duration_cast<std::chrono::milliseconds>(lease).count()) {
    const std::string s = quotedIdentifier(schemaName);
    // The names here, after prefix_, are the ones every method below passes to execPrepared.
    const std::pair<const char*, const char*> statements[] = {
        {"claim_search", kClaimSearch},   {"keyword_state", kKeywordState},
        {"finish_search", kFinishSearch}, {"insert_queue", kInsertQueue},
        {"claim_members", kClaimMembers}, {"renew", kRenew},
        {"release", kRelease},            {"store_member", kStoreMember},
        {"reserve_host", kReserveHost},   {"enqueue", kEnqueue},
        {"claim_queued", kClaimQueued},   {"finish_queued", kFinishQueued},
        {"pause_host", kPauseHost},
    };
    for (const auto& [name, sql] : statements)
        connection_.registerStatement(prefix_ + name, withSchemaName(sql, s));
}

PgClaims::SearchClaim PgClaims::claimSearch(const std::string& keyword) {
    const std::string key = keywordKey(keyword);
    // A claim refused by a holder whose lease ran out in between (or by a
    // row this statement could not see yet) is tried again.
    for (int attempt = 0; attempt < 4; ++attempt) {
        PgParams p;
        p.bytes(keyword).bytes(key);
        identity(p, self_).int64(leaseMs_);
        const PgResult r = connection_.execPrepared(prefix_ + "claim_search", p);
        SearchClaim claim;
        // A returned row means the upsert took the search, whether it inserted the keyword or took
        // it over.
        if (r.expectShape(-1, 3).rows() == 1) {
            claim.outcome = SearchClaim::Claimed;
            claim.keywordId = r.int64(0, 0);
            claim.storedName = r.bytes(0, 1);
            claim.created = r.boolean(0, 2);
            return claim;
        }
        const PgResult s = connection_.execPrepared(prefix_ + "keyword_state", PgParams().bytes(key));
        // No row means the keyword exists but is not visible yet, so the claim is tried again.
        if (s.expectShape(-1, 8).rows() != 1) continue;
        claim.keywordId = s.int64(0, 0);
        claim.storedName = s.bytes(0, 1);
        if (s.int64(0, 2) == 1) {
            claim.outcome = SearchClaim::Exists;
            return claim;
        }
        // On the last attempt a refused claim is reported as Held even when its lease looked
        // lapsed. NULL pid and start become 0.
        if (s.boolean(0, 6) || attempt == 3) {
            claim.outcome = SearchClaim::Held;
            claim.holder = {s.text(0, 3), s.isNull(0, 4) ? 0 : s.int64(0, 4),
                            s.isNull(0, 5) ? 0 : s.int64(0, 5), s.text(0, 7)};
            return claim;
        }
    }
    // Reached only when none of the four attempts could read the keyword row.
    throw PgError(PgErrorKind::Retryable, {}, "the keyword's search could not be claimed or read");
}

PgClaims::Write PgClaims::storeQueue(std::int64_t keywordId, const std::vector<std::string>& loginIds) {
    PgTransaction t(connection_);
    PgParams p;
    p.int64(keywordId);
    // $6 = "1" marks the search done, $7 is a NULL error, $8 is the queue size. The members are
    // inserted only after this UPDATE confirmed the claim, and both commit together.
    identity(p, self_).text("1").null().int32(static_cast<std::int32_t>(loginIds.size()));
    if (connection_.execPrepared(prefix_ + "finish_search", p).expectShape(-1, 1).rows() == 0)
        return Write::ClaimLost;  // rolled back by the transaction object
    connection_.execPrepared(prefix_ + "insert_queue", PgParams().int64(keywordId).byteaArray(loginIds));
    t.commit();
    return Write::Stored;
}

PgClaims::Write PgClaims::recordSearchFailed(std::int64_t keywordId, const std::string& errorUtf8) {
    PgParams p;
    p.int64(keywordId);
    // State 2 with the error text and a queue size of 0, in one statement with no transaction. The
    // search stays claimable again through kClaimSearch, since its state is not 1.
    identity(p, self_).text("2").text(errorUtf8).int32(0);
    return connection_.execPrepared(prefix_ + "finish_search", p).expectShape(-1, 1).rows() == 1
               ? Write::Stored
               : Write::ClaimLost;
}

std::vector<PgClaims::ClaimedMember> PgClaims::claimMembers(std::int64_t keywordId, int limit) {
    PgParams p;
    p.int64(keywordId).int32(limit);
    identity(p, self_).int64(leaseMs_);
    const PgResult r = connection_.execPrepared(prefix_ + "claim_members", p);
    // Three columns, any number of rows. A limit of 0 yields no members.
    r.expectShape(-1, 3);
    std::vector<ClaimedMember> out;
    out.reserve(static_cast<std::size_t>(r.rows()));
    for (int i = 0; i < r.rows(); ++i)
        out.push_back({static_cast<std::int32_t>(r.int64(i, 0)), r.bytes(i, 1),
                       static_cast<std::int32_t>(r.int64(i, 2))});
    // UPDATE ... RETURNING gives no order, so the members are sorted back into queue order here.
    std::sort(out.begin(), out.end(),
              [](const ClaimedMember& a, const ClaimedMember& b) { return a.position < b.position; });
    return out;
}

std::int64_t PgClaims::renewLeases() {
    PgParams p;
    identity(p, self_).int64(leaseMs_);
    // One row with one count.
    return connection_.execPrepared(prefix_ + "renew", p).expectShape(1, 1).int64(0, 0);
}

std::int64_t PgClaims::releaseClaims() {
    PgParams p;
    identity(p, self_);
    // Returns how many claims were dropped; 0 when this identity held none.
    return connection_.execPrepared(prefix_ + "release", p).expectShape(1, 1).int64(0, 0);
}

namespace {

PgParams memberParams(const PgClaims::MemberWrite& w, const ProcessIdentity& self) {
    PgParams p;
    // The state goes as its number in text, which the statement casts with ::smallint.
    p.int64(w.keywordId).int32(w.position).text(std::to_string(static_cast<int>(w.state)));
    p.int32(w.tries);
    // An empty error is sent as NULL, so the member's error column is cleared.
    if (w.errorUtf8.empty()) p.null(); else p.text(w.errorUtf8);
    identity(p, self);
    // The fields fill $10 to $21, so `record.fields` must hold twelve values in the column order
    // of contact_row.
    for (const auto& field : w.record.fields) p.bytes(field);
    return p;
}

}  // namespace

PgClaims::Write PgClaims::storeMember(const MemberWrite& write) {
    const PgResult r = connection_.execPrepared(prefix_ + "store_member", memberParams(write, self_));
    // One row is returned only when `owned` matched this worker's unexpired claim and the contact
    // row was written.
    return r.expectShape(-1, 1).rows() == 1 ? Write::Stored : Write::ClaimLost;
}

std::vector<PgClaims::BatchOutcome> PgClaims::storeMembers(const std::vector<MemberWrite>& writes) {
    const std::string name = prefix_ + "store_member";
    PgPipeline pipe(connection_, {name});
    // All writes are sent before any result is read.
    for (const auto& w : writes) pipe.sendPrepared(name, memberParams(w, self_));
    std::vector<BatchOutcome> out;
    out.reserve(writes.size());
    // One outcome per result from pipe.finish(), in the order it yields them. A failed statement
    // keeps its error text, and the others are unaffected.
    for (auto& o : pipe.finish()) {
        BatchOutcome b;
        if (!o.ok) {
            b.kind = BatchOutcome::Failed;
            b.error = o.error;
        } else {
            b.kind = o.result.rows() == 1 ? BatchOutcome::Stored : BatchOutcome::ClaimLost;
        }
        out.push_back(std::move(b));
    }
    return out;
}

PgClaims::Enqueued PgClaims::enqueue(const std::string& keyword) {
    // A row another worker inserted at the same moment is not in this
    // statement's snapshot: then neither part answers, and it runs again.
    PgResult r;
    // Three attempts. If every answer is empty, the shape check below rejects the result.
    for (int attempt = 0; attempt < 3; ++attempt) {
        r = connection_.execPrepared(prefix_ + "enqueue",
                                     PgParams().bytes(keyword).bytes(keywordKey(keyword)));
        if (r.rows() != 0) break;
    }
    r.expectShape(1, 2);
    if (r.boolean(0, 1)) return Enqueued::Queued;
    // A state of 2 means done. Queued (0) and running (1) both count as AlreadyQueued.
    return r.int64(0, 0) == 2 ? Enqueued::AlreadyDone : Enqueued::AlreadyQueued;
}

std::optional<std::string> PgClaims::claimQueued() {
    PgParams p;
    identity(p, self_).int64(leaseMs_);
    const PgResult r = connection_.execPrepared(prefix_ + "claim_queued", p);
    if (r.expectShape(-1, 1).rows() == 0) return std::nullopt;
    // The name as first enqueued, not its key.
    return r.bytes(0, 0);
}

PgClaims::Write PgClaims::finishQueued(const std::string& keyword) {
    PgParams p;
    // Matched by the folded key, so any spelling that folds to the same key finishes the row.
    p.bytes(keywordKey(keyword));
    identity(p, self_);
    return connection_.execPrepared(prefix_ + "finish_queued", p).expectShape(-1, 1).rows() == 1
               ? Write::Stored
               : Write::ClaimLost;
}

std::chrono::milliseconds PgClaims::reserveHostSlot(const std::string& host,
                                                    std::chrono::milliseconds gap) {
    PgParams p;
    // A negative gap counts as 0. The call then returns the wait until slots already reserved by
    // others have passed.
    p.text(host).int64(std::max<std::int64_t>(0, gap.count()));
    return std::chrono::milliseconds(
        connection_.execPrepared(prefix_ + "reserve_host", p).expectShape(1, 1).int64(0, 0));
}

void PgClaims::pauseHost(const std::string& host, std::chrono::milliseconds pause) {
    // A negative pause counts as 0, which still moves the next allowed time to at least now.
    connection_.execPrepared(prefix_ + "pause_host",
                             PgParams().text(host).int64(std::max<std::int64_t>(0, pause.count())));
}

}  // namespace collector::pg
