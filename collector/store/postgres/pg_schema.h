#pragma once
// The team store's tables on the server, inside one schema named by a setting
// (COLLECTOR_STORE_SCHEMA, default "collector"), created on first use.
//
// A table schema_version records the steps applied; each version has one
// step, run in one transaction under an advisory lock, so many workers
// starting at once create the schema once. A server whose schema is newer
// than this program knows is refused rather than written with old rules.
//
// Keywords and every collected text are values (bytea, the engine's GBK
// bytes as they are), never identifiers: a keyword of any length or content
// is stored. The tables (version 1):
//   keyword      one row per keyword: its name, its key (ASCII letters
//                folded, unique through its SHA-256), the search's state and
//                error, who holds the search and until when, the queue size
//   member       one row per (keyword, queue position): login ID, state
//                (0 pending, 1 collected, 2 failed), tries, error, who claimed
//                it and until when; a partial index on pending rows
//   contact_row  one row per (keyword, queue position): the twelve fields
//   work_queue   keywords a team asked for: queued, running, done
//   host_pace    per marketplace host, when its next request may go
//   merged_contacts (view) every collected row of every keyword, each login
//                ID once (first in keyword, then queue order), rows without
//                a login ID all kept
// Version 2 adds to keyword: refresh_base (the queue's length before the
// last refresh) and state_kept (false once the keyword was emptied).
// Version 3 keeps with each row the transaction that wrote it (live rows).
// Version 4 adds the process space of each holder and claimer (keyword,
// member, work_queue).
// Version 5: the login of each holder and claimer (set by the server), the
// guard that lets only the team's admin delete collected rows, the
// operation_log of deletes and re-collects, and text views of the GBK bytes
// (gbk_text(), keywords_text, rows_text, merged_text); see pg_team.h for
// the roles.
// Version 6: web_user, the people who may sign in to the team's page.
// Version 7: the team's leads (lead, lead_history, lead_rule; see
// pg_leads.h).
// Version 8: a login noted as seen once a minute per session, not per row.

#include <string>
#include <string_view>

namespace collector::pg {

class PgConnection;

inline constexpr int kSchemaVersion = 8;
inline constexpr const char* kDefaultSchemaName = "collector";

// `name` as an SQL identifier in double quotes.
std::string quotedIdentifier(std::string_view name);

// `sql` with each "{S}" replaced by `quotedSchema` (the schema is a setting,
// an identifier; values are never put into SQL text).
std::string withSchemaName(std::string sql, const std::string& quotedSchema);

// The keyword's key: ASCII letters folded to lower case, GBK trail bytes kept
// (as the file store compares keywords).
std::string keywordKey(const std::string& gbk);

// Creates the schema and its tables when missing and brings an older version
// up to date. False with `why` when that cannot be done (no right to create,
// a newer version, an unusable name, the server unreachable).
bool ensureSchema(PgConnection& connection, const std::string& schemaName, std::string& why);

// The version recorded in `schemaName` (0: no schema or no version table).
int schemaVersion(PgConnection& connection, const std::string& schemaName);

}  // namespace collector::pg
