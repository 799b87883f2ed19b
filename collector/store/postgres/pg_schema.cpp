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

const std::vector<const char*> kSteps = {kStep1, kStep2, kStep3, kStep4};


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

}  // namespace collector::pg
