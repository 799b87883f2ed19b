#include "store/postgres/pg_schema.h"

#include <vector>

#include "store/postgres/pg_connection.h"
#include "store/postgres/pg_transaction.h"

namespace collector::pg {
namespace {

// Version 1. "{S}" stands for the quoted schema name.
constexpr const char* kStep1 = R"SQL(
CREATE TABLE {S}.keyword (
    id            bigserial PRIMARY KEY,
    name          bytea NOT NULL,
    name_key      bytea NOT NULL,
    name_hash     bytea GENERATED ALWAYS AS (sha256(name_key)) STORED UNIQUE,
    search_state  smallint NOT NULL DEFAULT 0 CHECK (search_state IN (0, 1, 2)),
    search_error  text,
    holder_host   text,
    holder_pid    bigint,
    holder_start  bigint,
    lease_until   timestamptz,
    queue_size    integer NOT NULL DEFAULT 0,
    created_at    timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE {S}.member (
    keyword_id      bigint NOT NULL REFERENCES {S}.keyword (id) ON DELETE CASCADE,
    position        integer NOT NULL CHECK (position > 0),
    login_id        bytea NOT NULL,
    state           smallint NOT NULL DEFAULT 0 CHECK (state IN (0, 1, 2)),
    tries           integer NOT NULL DEFAULT 0,
    error           text,
    claimed_host    text,
    claimed_pid     bigint,
    claimed_start   bigint,
    lease_until     timestamptz,
    first_collected timestamptz,
    PRIMARY KEY (keyword_id, position)
);
-- Claims look only at pending members; the index stays as small as the work left.
CREATE INDEX member_pending ON {S}.member (keyword_id, position) WHERE state = 0;
CREATE INDEX member_claimed ON {S}.member (claimed_host, claimed_pid, claimed_start) WHERE state = 0;

CREATE TABLE {S}.contact_row (
    keyword_id  bigint NOT NULL,
    position    integer NOT NULL,
    company     bytea NOT NULL DEFAULT '',
    person      bytea NOT NULL DEFAULT '',
    login_id    bytea NOT NULL DEFAULT '',
    department  bytea NOT NULL DEFAULT '',
    title       bytea NOT NULL DEFAULT '',
    salutation  bytea NOT NULL DEFAULT '',
    telephone   bytea NOT NULL DEFAULT '',
    fax         bytea NOT NULL DEFAULT '',
    mobile      bytea NOT NULL DEFAULT '',
    address     bytea NOT NULL DEFAULT '',
    postcode    bytea NOT NULL DEFAULT '',
    web_site    bytea NOT NULL DEFAULT '',
    written_at  timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (keyword_id, position),
    FOREIGN KEY (keyword_id, position) REFERENCES {S}.member ON DELETE CASCADE
);
CREATE INDEX contact_row_login ON {S}.contact_row (login_id);

CREATE TABLE {S}.work_queue (
    name          bytea NOT NULL,
    name_key      bytea NOT NULL,
    name_hash     bytea GENERATED ALWAYS AS (sha256(name_key)) STORED PRIMARY KEY,
    state         smallint NOT NULL DEFAULT 0 CHECK (state IN (0, 1, 2)),
    enqueued_at   timestamptz NOT NULL DEFAULT now(),
    claimed_host  text,
    claimed_pid   bigint,
    claimed_start bigint,
    lease_until   timestamptz
);
CREATE INDEX work_queue_open ON {S}.work_queue (enqueued_at) WHERE state <> 2;

CREATE TABLE {S}.host_pace (
    host          text PRIMARY KEY,
    next_allowed  timestamptz NOT NULL
);

CREATE VIEW {S}.merged_contacts AS
SELECT keyword, keyword_id, position, company, person, login_id, department, title,
       salutation, telephone, fax, mobile, address, postcode, web_site
FROM (
    SELECT k.name AS keyword, c.*,
           row_number() OVER (PARTITION BY c.login_id ORDER BY c.keyword_id, c.position) AS nth
    FROM {S}.contact_row c
    JOIN {S}.member m USING (keyword_id, position)
    JOIN {S}.keyword k ON k.id = c.keyword_id
    WHERE m.state = 1
) ranked
WHERE login_id = ''::bytea OR nth = 1
ORDER BY keyword_id, position;
)SQL";

// Version 2: what the store interface keeps beyond the team's claims: the
// last refresh (queue length before it), and whether the keyword's state is
// kept (false after its emptying: its search is to be made again).
constexpr const char* kStep2 = R"SQL(
ALTER TABLE {S}.keyword ADD COLUMN refresh_base integer;
ALTER TABLE {S}.keyword ADD COLUMN state_kept boolean NOT NULL DEFAULT true;
CREATE INDEX keyword_holder ON {S}.keyword (holder_host, holder_pid, holder_start)
    WHERE holder_pid IS NOT NULL;
)SQL";

// Version 3: live rows. Each row keeps the transaction that wrote it last, so
// a reader asks for the rows written since its last snapshot; every write
// tells the listeners of the schema's channel which keyword changed.
constexpr const char* kStep3 = R"SQL(
ALTER TABLE {S}.contact_row ADD COLUMN written_xid xid8;
CREATE INDEX contact_row_written ON {S}.contact_row (keyword_id, written_xid);
CREATE FUNCTION {S}.contact_row_written() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    NEW.written_xid := pg_current_xact_id();
    PERFORM pg_notify(TG_TABLE_SCHEMA || '.rows', NEW.keyword_id::text);
    RETURN NEW;
END
$$;
CREATE TRIGGER contact_row_written BEFORE INSERT OR UPDATE ON {S}.contact_row
    FOR EACH ROW EXECUTE FUNCTION {S}.contact_row_written();
)SQL";

// Version 4: the process space of each holder and claimer (see
// process_identity.h), where its process ID can be checked. Holds and claims
// made before have none: another machine's, until their lease runs out.
constexpr const char* kStep4 = R"SQL(
ALTER TABLE {S}.keyword ADD COLUMN holder_space text;
ALTER TABLE {S}.member ADD COLUMN claimed_space text;
ALTER TABLE {S}.work_queue ADD COLUMN claimed_space text;
)SQL";

// Version 5: a team's logins. Who holds and claims (the login, set by the
// server itself), so a login taken away frees its holds and claims at once;
// collected rows that only the team's admin may delete (a worker's own
// program deletes only members nothing was collected for); the log of
// deletes and re-collects; and text views of the GBK bytes for people's
// tools. Function bodies name no schema: they find theirs in
// TG_TABLE_SCHEMA or a parameter.
constexpr const char* kStep5 = R"SQL(
ALTER TABLE {S}.keyword ADD COLUMN holder_login text;
ALTER TABLE {S}.member ADD COLUMN claimed_login text;
ALTER TABLE {S}.work_queue ADD COLUMN claimed_login text;
-- When each login was last seen working (a hold or claim taken, a member
-- written), kept to the minute; written by the triggers as the schema's
-- owner, so no login writes it by hand.
CREATE TABLE {S}.login_seen (
    login      text PRIMARY KEY,
    last_seen  timestamptz NOT NULL
);
CREATE FUNCTION {S}.note_login_seen(schema_name text) RETURNS void LANGUAGE plpgsql
    SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    EXECUTE format('UPDATE %I.login_seen SET last_seen = now() WHERE login = session_user '
                   'AND last_seen < now() - interval ''1 minute''', schema_name);
    IF NOT FOUND THEN
        EXECUTE format('INSERT INTO %I.login_seen VALUES (session_user, now()) '
                       'ON CONFLICT (login) DO NOTHING', schema_name);
    END IF;
END
$$;
CREATE FUNCTION {S}.note_holder_login() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    NEW.holder_login := session_user;
    EXECUTE format('SELECT %I.note_login_seen($1)', TG_TABLE_SCHEMA) USING TG_TABLE_SCHEMA;
    RETURN NEW;
END
$$;
CREATE FUNCTION {S}.note_claimer_login() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    NEW.claimed_login := session_user;
    EXECUTE format('SELECT %I.note_login_seen($1)', TG_TABLE_SCHEMA) USING TG_TABLE_SCHEMA;
    RETURN NEW;
END
$$;
CREATE TRIGGER keyword_holder_login
    BEFORE INSERT OR UPDATE OF holder_host, holder_pid, holder_start, holder_space ON {S}.keyword
    FOR EACH ROW WHEN (NEW.holder_pid IS NOT NULL) EXECUTE FUNCTION {S}.note_holder_login();
CREATE TRIGGER member_claimer_login
    BEFORE INSERT OR UPDATE OF claimed_host, claimed_pid, claimed_start, claimed_space ON {S}.member
    FOR EACH ROW WHEN (NEW.claimed_pid IS NOT NULL) EXECUTE FUNCTION {S}.note_claimer_login();
CREATE TRIGGER work_queue_claimer_login
    BEFORE INSERT OR UPDATE OF claimed_host, claimed_pid, claimed_start, claimed_space ON {S}.work_queue
    FOR EACH ROW WHEN (NEW.claimed_pid IS NOT NULL) EXECUTE FUNCTION {S}.note_claimer_login();

-- The session's login is the team's admin of the schema named: a superuser,
-- the schema's owner, or a member of <schema>_admin.
CREATE FUNCTION {S}.team_admin(schema_name text) RETURNS boolean LANGUAGE sql STABLE AS $$
    SELECT coalesce((SELECT rolsuper FROM pg_roles WHERE rolname = session_user), false)
        OR coalesce((SELECT pg_has_role(session_user, nspowner, 'USAGE')
                       FROM pg_namespace WHERE nspname = schema_name), false)
        OR coalesce((SELECT pg_has_role(session_user, oid, 'USAGE')
                       FROM pg_roles WHERE rolname = schema_name || '_admin'), false)
$$;
CREATE FUNCTION {S}.member_delete_guard() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
    kept boolean := OLD.state <> 0;
    admin boolean;
BEGIN
    IF NOT kept THEN
        EXECUTE format('SELECT EXISTS (SELECT 1 FROM %I.contact_row WHERE keyword_id = $1 AND position = $2)',
                       TG_TABLE_SCHEMA)
           INTO kept USING OLD.keyword_id, OLD.position;
    END IF;
    IF kept THEN
        EXECUTE format('SELECT %I.team_admin($1)', TG_TABLE_SCHEMA) INTO admin USING TG_TABLE_SCHEMA;
        IF NOT admin THEN
            RAISE EXCEPTION 'deleting or emptying a keyword''s collected rows needs the team''s admin login'
                USING ERRCODE = '42501';
        END IF;
    END IF;
    RETURN OLD;
END
$$;
CREATE TRIGGER member_delete_guard BEFORE DELETE ON {S}.member
    FOR EACH ROW EXECUTE FUNCTION {S}.member_delete_guard();

-- Each delete, emptying and re-collect: who (the login, set by the server),
-- from which machine, when, which keyword, how many rows went.
CREATE TABLE {S}.operation_log (
    id            bigserial PRIMARY KEY,
    at            timestamptz NOT NULL DEFAULT now(),
    who           text NOT NULL DEFAULT session_user,
    machine       text NOT NULL DEFAULT '',
    action        text NOT NULL CHECK (action IN ('delete', 'empty', 'recollect')),
    keyword       bytea NOT NULL,
    rows_removed  bigint NOT NULL DEFAULT 0
);
CREATE FUNCTION {S}.operation_log_stamp() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    NEW.who := session_user;
    NEW.at := now();
    RETURN NEW;
END
$$;
CREATE TRIGGER operation_log_stamp BEFORE INSERT OR UPDATE ON {S}.operation_log
    FOR EACH ROW EXECUTE FUNCTION {S}.operation_log_stamp();

-- GBK bytes as text: what the program shows. A byte that starts no GBK
-- character becomes U+FFFD alone and what follows is read afresh; 0x80 is
-- the euro sign of code page 936; never an error.
CREATE FUNCTION {S}.gbk_text(b bytea) RETURNS text LANGUAGE plpgsql IMMUTABLE STRICT PARALLEL SAFE AS $$
DECLARE
    n integer := length(b);
    i integer := 0;
    lead integer;
    ch text;
    out text := '';
BEGIN
    BEGIN
        RETURN convert_from(b, 'GBK');
    EXCEPTION WHEN OTHERS THEN
        NULL;  -- not all GBK: character by character below
    END;
    WHILE i < n LOOP
        lead := get_byte(b, i);
        IF lead BETWEEN 1 AND 127 THEN
            out := out || chr(lead);
            i := i + 1;
            CONTINUE;
        END IF;
        ch := NULL;
        IF lead BETWEEN 129 AND 254 AND i + 1 < n AND get_byte(b, i + 1) BETWEEN 64 AND 254
           AND get_byte(b, i + 1) <> 127 THEN
            BEGIN
                ch := convert_from(substring(b FROM i + 1 FOR 2), 'GBK');
            EXCEPTION WHEN OTHERS THEN
                ch := NULL;
            END;
        END IF;
        IF ch IS NOT NULL THEN
            out := out || ch;
            i := i + 2;
        ELSE
            out := out || CASE WHEN lead = 128 THEN chr(8364) ELSE chr(65533) END;
            i := i + 1;
        END IF;
    END LOOP;
    RETURN out;
END
$$;

CREATE VIEW {S}.keywords_text AS
SELECT keyword, rows, queued, collected, failed, pending,
       CASE WHEN search = 1 AND pending = 0 AND failed = 0 THEN 'complete'
            WHEN search = 1 AND pending = 0 THEN 'failed'
            ELSE 'unfinished' END AS state,
       search_error, created_at
FROM (
    SELECT k.id, {S}.gbk_text(k.name) AS keyword, c.rows,
           CASE WHEN k.state_kept THEN m.pending + m.collected + m.failed ELSE c.rows END AS queued,
           CASE WHEN k.state_kept THEN m.collected ELSE c.rows END AS collected,
           CASE WHEN k.state_kept THEN m.failed ELSE 0 END AS failed,
           CASE WHEN k.state_kept THEN m.pending ELSE 0 END AS pending,
           CASE WHEN k.state_kept THEN k.search_state
                WHEN c.rows = 0 AND k.name <> '\x313233'::bytea THEN 0
                ELSE 1 END AS search,
           k.search_error, k.created_at
      FROM {S}.keyword k
      CROSS JOIN LATERAL (SELECT count(*) AS rows FROM {S}.contact_row r WHERE r.keyword_id = k.id) c
      CROSS JOIN LATERAL (SELECT count(*) FILTER (WHERE state = 0) AS pending,
                                 count(*) FILTER (WHERE state = 1) AS collected,
                                 count(*) FILTER (WHERE state = 2) AS failed
                            FROM {S}.member x WHERE x.keyword_id = k.id) m
) s
ORDER BY id;

CREATE VIEW {S}.rows_text AS
SELECT {S}.gbk_text(k.name) AS keyword, r.position,
       CASE m.state WHEN 1 THEN 'collected' WHEN 2 THEN 'failed' ELSE 'pending' END AS state,
       {S}.gbk_text(r.company) AS company, {S}.gbk_text(r.person) AS person,
       {S}.gbk_text(r.login_id) AS login_id, {S}.gbk_text(r.department) AS department,
       {S}.gbk_text(r.title) AS title, {S}.gbk_text(r.salutation) AS salutation,
       {S}.gbk_text(r.telephone) AS telephone, {S}.gbk_text(r.fax) AS fax,
       {S}.gbk_text(r.mobile) AS mobile, {S}.gbk_text(r.address) AS address,
       {S}.gbk_text(r.postcode) AS postcode, {S}.gbk_text(r.web_site) AS web_site,
       m.first_collected
  FROM {S}.contact_row r
  JOIN {S}.keyword k ON k.id = r.keyword_id
  JOIN {S}.member m ON m.keyword_id = r.keyword_id AND m.position = r.position
 ORDER BY r.keyword_id, r.position;

CREATE VIEW {S}.merged_text AS
SELECT {S}.gbk_text(keyword) AS keyword, position,
       {S}.gbk_text(company) AS company, {S}.gbk_text(person) AS person,
       {S}.gbk_text(login_id) AS login_id, {S}.gbk_text(department) AS department,
       {S}.gbk_text(title) AS title, {S}.gbk_text(salutation) AS salutation,
       {S}.gbk_text(telephone) AS telephone, {S}.gbk_text(fax) AS fax,
       {S}.gbk_text(mobile) AS mobile, {S}.gbk_text(address) AS address,
       {S}.gbk_text(postcode) AS postcode, {S}.gbk_text(web_site) AS web_site
  FROM {S}.merged_contacts;
)SQL";

// Version 6: the people who may sign in to the team's page (collector-web):
// a name and an argon2id hash (libsodium's crypto_pwhash_str). The viewer
// role reads it (the page signs in with it); only the admin writes it.
constexpr const char* kStep6 = R"SQL(
CREATE TABLE {S}.web_user (
    name           text PRIMARY KEY,
    password_hash  text NOT NULL,
    changed_at     timestamptz NOT NULL DEFAULT now()
);
)SQL";

// Version 7: the team's leads, one per login ID across every keyword (the
// keyword tables keep their twelve columns): its owner (NULL: the pool),
// status, note, next date, who changed it last and when (ms since the
// epoch), and when its owner last worked on it (the team's rule). Changes
// are numbered in commit order (seq, under one advisory lock) so a window
// asks for those since its last; each is kept in lead_history by a trigger
// that runs as the schema's owner (no login writes the history by hand) and
// tells the listeners of the schema's channel. A guard lets a login other
// than the team's admin take a lead from the pool and change only its own.
constexpr const char* kStep7 = R"SQL(
CREATE TABLE {S}.lead (
    login_id     bytea PRIMARY KEY,
    owner        text,
    status       smallint NOT NULL DEFAULT 0 CHECK (status BETWEEN 0 AND 6),
    note         text NOT NULL DEFAULT '',
    next_date    date,
    changed_at   bigint NOT NULL DEFAULT 0,
    changed_by   text NOT NULL DEFAULT '',
    touched_at   bigint NOT NULL DEFAULT 0,
    version      bigint NOT NULL DEFAULT 0,
    seq          bigint NOT NULL DEFAULT 0,
    last_action  text NOT NULL DEFAULT ''
);
CREATE INDEX lead_seq ON {S}.lead (seq);
CREATE INDEX lead_owned ON {S}.lead (touched_at) WHERE owner IS NOT NULL;
CREATE TABLE {S}.lead_history (
    id           bigserial PRIMARY KEY,
    login_id     bytea NOT NULL,
    at           bigint NOT NULL,
    who          text NOT NULL,
    action       text NOT NULL,
    from_owner   text,
    to_owner     text,
    from_status  smallint NOT NULL,
    to_status    smallint NOT NULL,
    from_next    date,
    to_next      date,
    note         text NOT NULL
);
CREATE INDEX lead_history_login ON {S}.lead_history (login_id, id);
CREATE TABLE {S}.lead_rule (
    name   text PRIMARY KEY,
    value  integer NOT NULL
);
CREATE FUNCTION {S}.lead_guard() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
    admin boolean;
    ok boolean;
BEGIN
    -- Inside the schema owner's own functions (the rule) the guard stands aside.
    IF current_user <> session_user THEN
        RETURN NEW;
    END IF;
    NEW.changed_by := session_user;
    EXECUTE format('SELECT %I.team_admin($1)', TG_TABLE_SCHEMA) INTO admin USING TG_TABLE_SCHEMA;
    IF admin THEN
        RETURN NEW;
    END IF;
    IF TG_OP = 'INSERT' THEN
        ok := NEW.owner = session_user
           OR (NEW.owner IS NULL AND NEW.status = 0 AND NEW.note = '' AND NEW.next_date IS NULL);
    ELSE
        ok := (OLD.owner IS NULL AND NEW.owner = session_user
               AND NEW.status = OLD.status AND NEW.note = OLD.note
               AND NEW.next_date IS NOT DISTINCT FROM OLD.next_date)
           OR (OLD.owner = session_user AND (NEW.owner IS NULL OR NEW.owner = session_user));
    END IF;
    IF NOT ok THEN
        RAISE EXCEPTION 'only the lead''s owner or the team''s admin changes it' USING ERRCODE = '42501';
    END IF;
    RETURN NEW;
END
$$;
CREATE TRIGGER lead_guard BEFORE INSERT OR UPDATE ON {S}.lead
    FOR EACH ROW EXECUTE FUNCTION {S}.lead_guard();
CREATE FUNCTION {S}.lead_changed() RETURNS trigger LANGUAGE plpgsql
    SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    IF TG_OP = 'INSERT' THEN
        EXECUTE format('INSERT INTO %I.lead_history (login_id, at, who, action, from_owner, to_owner, '
                       'from_status, to_status, from_next, to_next, note) '
                       'VALUES ($1, $2, $3, $4, NULL, $5, 0, $6, NULL, $7, $8)', TG_TABLE_SCHEMA)
            USING NEW.login_id, NEW.changed_at, NEW.changed_by, NEW.last_action, NEW.owner,
                  NEW.status, NEW.next_date, NEW.note;
    ELSE
        EXECUTE format('INSERT INTO %I.lead_history (login_id, at, who, action, from_owner, to_owner, '
                       'from_status, to_status, from_next, to_next, note) '
                       'VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)', TG_TABLE_SCHEMA)
            USING NEW.login_id, NEW.changed_at, NEW.changed_by, NEW.last_action, OLD.owner, NEW.owner,
                  OLD.status, NEW.status, OLD.next_date, NEW.next_date, NEW.note;
    END IF;
    PERFORM pg_notify(TG_TABLE_SCHEMA || '.rows', 'lead');
    RETURN NULL;
END
$$;
CREATE TRIGGER lead_changed AFTER INSERT OR UPDATE ON {S}.lead
    FOR EACH ROW EXECUTE FUNCTION {S}.lead_changed();
-- The team's rule, run by any login's program: leads whose owner has not
-- worked on them for lead-days days go back to the pool. The caller holds
-- the leads' advisory lock. A time later than the server's own is taken
-- only from the team's admin: a worker cannot send others' leads back early.
CREATE FUNCTION {S}.lapse_leads(schema_name text, at bigint) RETURNS integer LANGUAGE plpgsql
    SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    days integer;
    n integer;
    admin boolean;
BEGIN
    EXECUTE format('SELECT %I.team_admin($1)', schema_name) INTO admin USING schema_name;
    IF NOT admin THEN
        at := least(at, (extract(epoch FROM clock_timestamp()) * 1000)::bigint);
    END IF;
    EXECUTE format('SELECT coalesce((SELECT value FROM %I.lead_rule WHERE name = ''lead-days''), 7)',
                   schema_name) INTO days;
    IF days <= 0 THEN
        RETURN 0;
    END IF;
    EXECUTE format('UPDATE %I.lead SET owner = NULL, version = version + 1, changed_at = $1, '
                   'changed_by = '''', last_action = ''lapse'', '
                   'seq = (SELECT coalesce(max(seq), 0) + 1 FROM %I.lead) '
                   'WHERE owner IS NOT NULL AND touched_at < $1 - $2::bigint * 86400000',
                   schema_name, schema_name) USING at, days;
    GET DIAGNOSTICS n = ROW_COUNT;
    RETURN n;
END
$$;
)SQL";

// Version 8: the bookkeeping of logins costs a write next to nothing. A
// session notes its login as seen at most once per minute of the clock (the
// minute it last did is kept in the session's own setting), instead of two
// statements built anew for every member claimed or written; and the note
// is one statement.
constexpr const char* kStep8Functions = R"SQL(
CREATE OR REPLACE FUNCTION {S}.note_login_seen(schema_name text) RETURNS void LANGUAGE plpgsql
    SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    EXECUTE format('INSERT INTO %I.login_seen AS s VALUES (session_user, now()) '
                   'ON CONFLICT (login) DO UPDATE SET last_seen = now() '
                   'WHERE s.last_seen < now() - interval ''1 minute''', schema_name);
END
$$;
-- Notes the login, and that this session did so in this minute (`minute`).
CREATE FUNCTION {S}.note_login_seen_once(schema_name text, minute text) RETURNS void LANGUAGE plpgsql AS $$
BEGIN
    EXECUTE format('SELECT %I.note_login_seen($1)', schema_name) USING schema_name;
    PERFORM set_config('collector.login_noted', minute, false);
END
$$;
)SQL";

// A version-8 trigger function: sets the holder's or claimer's login
// (`column`) and notes the login as seen, unless this session did in this
// minute (checked here, so a row costs no statement of its own then).
std::string loginTrigger(const std::string& function, const std::string& column) {
    return "CREATE OR REPLACE FUNCTION {S}." + function + R"SQL(() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
    minute text := TG_TABLE_SCHEMA || ' ' || to_char(now(), 'YYYYMMDDHH24MI');
BEGIN
    NEW.)SQL" + column + R"SQL( := session_user;
    IF current_setting('collector.login_noted', true) IS DISTINCT FROM minute THEN
        EXECUTE format('SELECT %I.note_login_seen_once($1, $2)', TG_TABLE_SCHEMA) USING TG_TABLE_SCHEMA, minute;
    END IF;
    RETURN NEW;
END
$$;
)SQL";
}

const std::string kStep8 = std::string(kStep8Functions) + loginTrigger("note_holder_login", "holder_login") +
                           loginTrigger("note_claimer_login", "claimed_login");

const std::vector<const char*> kSteps = {kStep1, kStep2, kStep3, kStep4, kStep5, kStep6, kStep7, kStep8.c_str()};


bool usableName(const std::string& name, std::string& why) {
    if (name.find_first_not_of(" \t\r\n\f\v") == std::string::npos) {
        why = "the team store's schema name is empty";
        return false;
    }
    // The server's own schemas: the catalogue and the standard's views.
    std::string lower;
    for (const char c : name) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower.rfind("pg_", 0) == 0 || lower == "information_schema") {
        why = "the team store's schema name \"" + name +
              "\" is reserved for the server's own tables; choose another "
              "(COLLECTOR_STORE_SCHEMA)";
        return false;
    }
    // Longer names would be cut by the server, two settings then meaning one schema.
    if (name.size() > 63) {
        why = "the team store's schema name is longer than 63 bytes";
        return false;
    }
    if (name.find('\0') != std::string::npos) {
        why = "the team store's schema name holds a NUL byte";
        return false;
    }
    return true;
}

// Errors of a step whose change is there already: a column, table, index,
// function or trigger of that name exists.
bool alreadyThere(const std::string& sqlstate) {
    return sqlstate == "42701" || sqlstate == "42P07" || sqlstate == "42710" ||
           sqlstate == "42723" || sqlstate == "42P06";
}

// Whether this login may change the schema's tables (owns them or is a
// superuser): a team's worker or viewer may not.
bool mayChangeSchema(PgConnection& c, const std::string& schemaName) {
    const PgResult r = c.exec(
        "SELECT coalesce((SELECT rolsuper FROM pg_roles WHERE rolname = session_user), false) "
        "OR coalesce((SELECT pg_has_role(session_user, relowner, 'USAGE') FROM pg_class "
        "WHERE oid = to_regclass(format('%I.keyword', $1::text))), true)",
        PgParams().text(schemaName));
    return r.expectShape(1, 1).boolean(0, 0);
}

}  // namespace

std::string withSchemaName(std::string sql, const std::string& quotedSchema) {
    for (std::size_t p = sql.find("{S}"); p != std::string::npos;
         p = sql.find("{S}", p + quotedSchema.size()))
        sql.replace(p, 3, quotedSchema);
    return sql;
}

std::string quotedIdentifier(std::string_view name) {
    std::string out = "\"";
    for (const char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

int schemaVersion(PgConnection& connection, const std::string& schemaName) {
    const PgResult r = connection.exec(
        "SELECT to_regclass(format('%I.schema_version', $1::text)) IS NOT NULL",
        PgParams().text(schemaName));
    if (!r.expectShape(1, 1).boolean(0, 0)) return 0;
    const PgResult v = connection.exec("SELECT coalesce(max(version), 0) FROM " +
                                       quotedIdentifier(schemaName) + ".schema_version");
    return static_cast<int>(v.expectShape(1, 1).int64(0, 0));
}

bool ensureSchema(PgConnection& connection, const std::string& schemaName, std::string& why) {
    if (!usableName(schemaName, why)) return false;
    const std::string s = quotedIdentifier(schemaName);
    try {
        // Up to date already: nothing is asked that a team's worker or
        // viewer login may not do (CREATE SCHEMA IF NOT EXISTS needs the
        // right to create even when the schema is there).
        const int found = connection.retrying([&](PgConnection& c) { return schemaVersion(c, schemaName); });
        if (found == kSchemaVersion) return true;
        if (found > 0 && !mayChangeSchema(connection, schemaName))
            throw PgError(PgErrorKind::Final, {},
                          "the team store's schema " + schemaName + " is version " +
                              std::to_string(found) + (found > kSchemaVersion ? ", newer than this program (" + std::to_string(kSchemaVersion) + "): update the program"
                                 : ", older than this program's (" + std::to_string(kSchemaVersion) +
                                   "), and this login may not bring it up to date: have the team's "
                                   "admin run collector-cli --store ADDRESS --team-setup"));
        connection.retrying([&](PgConnection& c) {
            PgTransaction t(c);
            // One process at a time creates or upgrades this schema.
            c.exec("SELECT pg_advisory_xact_lock(hashtextextended($1::text, 0))",
                   PgParams().text("collector schema " + schemaName));
            c.exec("CREATE SCHEMA IF NOT EXISTS " + s);
            c.exec("CREATE TABLE IF NOT EXISTS " + s +
                   ".schema_version (version integer PRIMARY KEY, "
                   "applied_at timestamptz NOT NULL DEFAULT now())");
            const int current = schemaVersion(c, schemaName);
            if (current > kSchemaVersion)
                throw PgError(PgErrorKind::Final, {},
                              "the team store's schema " + schemaName + " is version " +
                                  std::to_string(current) + ", newer than this program (" +
                                  std::to_string(kSchemaVersion) + "): update the program");
            for (int v = current + 1; v <= kSchemaVersion; ++v) {
                try {
                    c.exec(withSchemaName(kSteps[static_cast<std::size_t>(v - 1)], s));
                } catch (const PgError& e) {
                    if (!alreadyThere(e.sqlstate())) throw;
                    throw PgError(PgErrorKind::Final, e.sqlstate(),
                                  "the team store's schema " + schemaName + " records version " +
                                      std::to_string(current) +
                                      ", but the changes of version " + std::to_string(v) +
                                      " are made already: its version record is inconsistent; "
                                      "nothing was changed (have the team's administrator "
                                      "check the schema)");
                }
                c.exec("INSERT INTO " + s + ".schema_version (version) VALUES ($1::integer)",
                       PgParams().int32(v));
            }
            t.commit();
        });
        return true;
    } catch (const PgError& e) {
        why = e.what();
        return false;
    }
}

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

}  // namespace collector::pg
