// collector-cli: collects keywords from the marketplace without a window,
// stores the rows and the tasks' progress like the desktop program and prints
// the rows as TSV lines. This file reads the arguments and hands them to the
// command they name (commands/).

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "common/http_get.h"
#include "common/platform.h"
#include "common/settings.h"
#include "export_files.h"
#include "options.h"
#include "read_only_store.h"
#include "since_time.h"
#include "store/keyword_identity.h"
#include "store/lead_store.h"
#include "store/open_store.h"
#include "store/team_admin.h"

namespace collector::cli {
namespace {

// Takes the stream as a parameter; --help prints it to standard output.
void printUsage(std::FILE* to) {
    std::fputs(
        "usage: collector-cli [OPTIONS] KEYWORD...\n"
        "       collector-cli [OPTIONS] --merge FILE.xlsx [KEYWORD...]\n"
        "       collector-cli [--db FILE] --list | --status\n"
        "       collector-cli [OPTIONS] --resume [KEYWORD...]\n"
        "       collector-cli [OPTIONS] --recollect KEYWORD...\n"
        "       collector-cli [OPTIONS] --refresh KEYWORD...\n"
        "       collector-cli [--db FILE] --delete KEYWORD...\n"
        "       collector-cli [--store URI] --enqueue KEYWORD... | --enqueue-file FILE\n"
        "       collector-cli [--store URI] --work [--jobs N] [--follow]\n"
        "       collector-cli --store URI --import FILE\n"
        "       collector-cli [--store URI] --leads [--mine] [--status S] [--due]\n"
        "       collector-cli [--store URI] --lead LOGINID [--take|--release] [--status S]\n"
        "                     [--note TEXT] [--next YYYY-MM-DD]\n"
        "       collector-cli [--store URI] --team-rule lead-days N\n"
        "       collector-cli [--store URI] --import-customers FILE.csv|FILE.xlsx\n"
        "       collector-cli --store ADMIN_URI --team-setup | --team-list | --team-log\n"
        "       collector-cli --store ADMIN_URI --team-add NAME [--role worker|viewer|admin]\n"
        "                     [--team-dir DIR]\n"
        "       collector-cli --store ADMIN_URI --team-remove NAME\n"
        "\n"
        "Collects each KEYWORD from the marketplace and prints one line per member:\n"
        "the keyword and the twelve contact fields, tab-separated, UTF-8. A keyword\n"
        "that already has a table in the database is printed from it without any\n"
        "request. A failed member (its requests still failed after their retries)\n"
        "is printed with twelve empty fields and kept for --resume.\n"
        "\n"
        "  --jobs N        collect N keywords at once (1..10, default 10)\n"
        "  --db FILE       the database (default: <program folder>/date/lingshishuj.mdb)\n"
        "  --store URI     a team's store: postgresql://USER@HOST/DB, a libpq\n"
        "                  key=value string or a connection file NAME.collector-team\n"
        "                  (COLLECTOR_STORE; --db names a file). A server on another\n"
        "                  machine is reached over TLS (sslmode require, verify-full\n"
        "                  with sslrootcert); sslmode disable, allow or prefer to it is\n"
        "                  refused unless COLLECTOR_STORE_ALLOW_PLAIN=1\n"
        "  --xlsx DIR      also write each keyword's rows to DIR/<keyword>.xlsx\n"
        "  --csv DIR       also write each keyword's rows to DIR/<keyword>.csv\n"
        "  --merge FILE    write every KEYWORD (all stored ones when none is named) to\n"
        "                  one workbook: a sheet with each member once, then a sheet\n"
        "                  per keyword\n"
        "  --since TIME    --xlsx, --csv and --merge hold only the rows first collected\n"
        "                  at or after TIME: YYYY-MM-DD[THH:MM[:SS]], local time (rows\n"
        "                  stored by an older build count as collected before any TIME)\n"
        "  --with-leads    --xlsx, --csv and --merge: the lead columns (跟进人, 跟进状态,\n"
        "                  下次跟进, 备注) after the twelve\n"
        "  --with-suppressed\n"
        "                  exports keep the rows of 勿扰 and 已是客户 leads (left out\n"
        "                  otherwise)\n"
        "  --leads         print the leads, one company a line: the twelve fields, then\n"
        "                  跟进人, 状态, 下次跟进, 备注 (TSV); 勿扰 and 已是客户 only when\n"
        "                  --status names them. --mine: mine; --due: 下次跟进 today or\n"
        "                  earlier, soonest first; --status S: of that status\n"
        "  --lead LOGINID  print one lead and its history, or change it: --take (我来跟进),\n"
        "                  --release (放回公共池), --status S, --note TEXT, --next DATE\n"
        "                  (empty: none). Exit 1 naming the owner when someone else has it\n"
        "  --team-rule lead-days N\n"
        "                  leads untouched by their owner for N days go back to the pool\n"
        "                  (0: never; default 7); the team's admin on a server\n"
        "  --import-customers FILE\n"
        "                  mark the leads of existing customers 已是客户 (a CSV or xlsx\n"
        "                  with 公司名称, 电话 and/or 移动电话 named in its first row)\n"
        "  --retries N     further tries of a request that failed for a transient\n"
        "                  reason (default 3, COLLECTOR_RETRIES)\n"
        "  --max-rate R    at most R requests a second to one host (COLLECTOR_MAX_RATE)\n"
        "  --proxy URL     send requests through this proxy (COLLECTOR_PROXY)\n"
        "  --list          print the stored keywords, one a line\n"
        "  --status        print each stored keyword's task: rows, queued, collected,\n"
        "                  failed, pending and complete / unfinished / failed; then,\n"
        "                  once the team's queue was used, a line \"# queue: ...\"\n"
        "  --resume        continue the named unfinished or failed tasks (all of them\n"
        "                  when none is named): repeat a failed search, collect the\n"
        "                  pending members, retry the failed ones\n"
        "  --recollect     empty the keywords' tables and collect them anew\n"
        "  --refresh       fetch the complete keywords' search pages again and collect\n"
        "                  only the members not stored yet, queued after the others;\n"
        "                  prints only the new rows\n"
        "  --delete        remove the keywords' tables and task state\n"
        "  --enqueue       add the keywords to the team's queue; one queued, being\n"
        "                  collected or stored already is skipped\n"
        "  --enqueue-file FILE\n"
        "                  queue the keywords of a UTF-8 file, one a line (blank lines\n"
        "                  and lines beginning with # are skipped)\n"
        "  --work          take keywords from the queue and collect them, --jobs at a\n"
        "                  time, until the queue is empty; any number of workers share\n"
        "                  one queue, and an interrupted one puts its keywords back\n"
        "  --follow        --work: wait for more keywords instead of ending\n"
        "  --import FILE   copy the keywords and task states of a database file into\n"
        "                  the store; a keyword the store has already is refused\n"
        "  --team-setup    make the schema and the team's roles SCHEMA_admin (everything\n"
        "                  in the schema), SCHEMA_worker (collects, joins, refreshes,\n"
        "                  imports, exports; deletes nothing) and SCHEMA_viewer (reads);\n"
        "                  the login given needs the right to create roles\n"
        "  --team-add NAME make a login for one person (--role, default worker) with a\n"
        "                  generated password and write NAME.collector-team, its\n"
        "                  connection file (into --team-dir DIR, default here)\n"
        "  --team-remove NAME\n"
        "                  take a login away: its sessions end, its holds and claims\n"
        "                  are freed at once\n"
        "  --team-list     the team's logins, their roles and when each last wrote rows\n"
        "  --team-log      the team's deletes and re-collects: when, who, machine,\n"
        "                  keyword, rows removed\n"
        "  --help          this text\n"
        "\n"
        "Exit status: 0 every member collected (a refresh: it ended complete, with or\n"
        "without new members); 1 a search or a member failed, a task to refresh is\n"
        "not complete, rows\n"
        "were not stored, a file could not be written, or another process is\n"
        "collecting a keyword; 2 usage error or refused keyword; 130 interrupted by\n"
        "Ctrl+C or SIGINT, 143 by SIGTERM. --enqueue: 0 every keyword queued or\n"
        "skipped, 2 one refused (the others are queued). --import: 1 a keyword was\n"
        "refused or could not be copied. A viewer login: collecting, refreshing,\n"
        "importing and deleting are refused (2); a worker login: --delete and\n"
        "--recollect are refused (2).\n"
        "Hosts come from COLLECTOR_SEARCH_HOST, COLLECTOR_CARD_HOST and\n"
        "COLLECTOR_MEMBER_DOMAIN; COLLECTOR_RETRY_BASE_MS and COLLECTOR_RETRY_MAX_MS\n"
        "set the first backoff and the longest wait of a retry.\n",
        to);
}

// Accepts only base-10 text that strtol consumes in full and that lies in [low, high]. "3x" fails
// on the trailing 'x', "" fails because nothing was read, and a value that overflows is clamped by
// strtol to LONG_MAX and then fails the range test.
bool parseNumber(const char* text, long low, long high, long& out) {
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    if (!end || end == text || *end || n < low || n > high) return false;
    out = n;
    return true;
}

// The option that only switches something on ("--follow"), if `a` is one.
bool* flagNamed(const std::string& a, Options& o) {
    // Each entry pairs an option name with a pointer to a bool member of Options, so adding a
    // switch takes one entry here and nothing in parseOptions.
    static const std::pair<const char*, bool Options::*> kFlags[] = {
        {"--mine", &Options::leadsMine},       {"--due", &Options::leadsDue},
        {"--take", &Options::leadTake},        {"--release", &Options::leadRelease},
        {"--with-leads", &Options::withLeads}, {"--with-suppressed", &Options::withSuppressed},
        {"--follow", &Options::follow},
    };
    // Returns the address of that member inside `o`; the caller sets it to true.
    for (const auto& [name, field] : kFlags)
        if (a == name) return &(o.*field);
    return nullptr;
}

// Reads the arguments into `o` and `s`; returns what is wrong with them, in
// one line, or an empty text.
std::string parseOptions(int argc, char** argv, Options& o, Settings& s) {
    bool endOfOptions = false;
    // With --leads or --lead, --status names a lead status.
    bool leadsAsked = false;
    // A first pass up to "--" finds --leads, --lead or --lead=ID anywhere on the line, so
    // "--status 跟进中 --leads" reads --status as a lead status even though it comes first.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") break;
        if (a == "--leads" || a == "--lead" || a.rfind("--lead=", 0) == 0) leadsAsked = true;
    }
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        std::string value;
        bool hasValue = false;
        // Only arguments starting with "--" are split at the first '=': "--jobs=4" becomes the
        // option "--jobs" with the value "4". "-j=4" and "--" itself are left whole.
        if (!endOfOptions && a.rfind("--", 0) == 0 && a.size() > 2) {
            if (const auto eq = a.find('='); eq != std::string::npos) {
                value = a.substr(eq + 1);
                a.resize(eq);
                hasValue = true;
            }
        }
        std::string problem;
        // The option's value: the text after '=' or the next argument.
        auto take = [&](std::string& out) {
            if (!hasValue) {
                if (i + 1 >= argc) {
                    problem = a + " needs a value";
                    return false;
                }
                value = argv[++i];
            }
            out = value;
            if (out.empty()) problem = a + " needs a value";
            return !out.empty();
        };
        // A refused number gives, for example, "--jobs takes a whole number from 1 to 10, not
        // "12"".
        auto number = [&](long low, long high, long& n) {
            std::string v;
            if (!take(v)) return false;
            if (parseNumber(v.c_str(), low, high, n)) return true;
            problem = a + " takes a whole number from " + std::to_string(low) + " to " +
                      std::to_string(high) + ", not \"" + v + "\"";
            return false;
        };
        // Collect is the starting mode, so the first mode option sets it and repeating the same
        // one is accepted. Any second, different mode is refused with modeOption's name for the
        // mode already chosen.
        auto mode = [&](Mode m) {
            if (o.mode == Mode::Collect || o.mode == m) {
                o.mode = m;
                return true;
            }
            problem = a + " cannot go with " + modeOption(o.mode);
            return false;
        };
        long n = 0;
        bool ok = true;
        // Words not starting with '-', a lone "-", and everything after "--" are keywords, taken
        // from argv[i] whole.
        if (endOfOptions || a.empty() || a[0] != '-' || a == "-") {
            o.keywords.push_back(argv[i]);
        } else if (a == "--") {
            endOfOptions = true;
        } else if (a == "--jobs" || a == "-j") {
            ok = number(1, 10, n);
            if (ok) o.jobs = static_cast<int>(n);
        } else if (a == "--db") {
            ok = take(o.dbPath);
        } else if (a == "--store") {
            ok = take(o.store);
        } else if (a == "--xlsx") {
            ok = take(o.xlsxDir);
        } else if (a == "--csv") {
            ok = take(o.csvDir);
        } else if (a == "--merge") {
            ok = take(o.mergeFile);
        } else if (a == "--since") {
            std::string v;
            ok = take(v);
            if (ok) {
                // parseLocalTime gives no value for text it cannot read, and that case becomes the
                // usage error below.
                o.sinceMs = parseLocalTime(v);
                ok = o.sinceMs.has_value();
                if (!ok)
                    problem = "--since takes a local date and time YYYY-MM-DD[THH:MM[:SS]], not \"" +
                              v + "\"";
            }
        } else if (a == "--retries") {
            ok = number(0, 100, n);
            if (ok) s.retries = static_cast<int>(n);
        } else if (a == "--max-rate") {
            std::string v;
            ok = take(v);
            if (ok) {
                char* end = nullptr;
                const double r = std::strtod(v.c_str(), &end);
                // Accepts only text strtod consumes in full, within 0..1e9. NaN fails both
                // comparisons and infinity exceeds 1e9, so both are refused.
                ok = end && end != v.c_str() && !*end && r >= 0 && r <= 1e9;
                if (ok)
                    s.maxRatePerHost = r;
                else
                    problem = "--max-rate takes a number of requests a second (0 for no cap), "
                              "not \"" + v + "\"";
            }
        } else if (a == "--proxy") {
            ok = take(s.proxy);
        } else if (bool* flag = flagNamed(a, o)) {
            *flag = true;
        } else if (a == "--status" && leadsAsked) {
            ok = take(o.leadStatus);
            if (ok && !parseLeadStatus(o.leadStatus)) {
                ok = false;
                problem = "--status takes a lead status (新线索, 跟进中, 有意向, 已成交, 无效, 勿扰, "
                          "已是客户, or 1-7, or new, working, interested, won, invalid, donotcall, "
                          "customer), not \"" + o.leadStatus + "\"";
            }
        } else if (a == "--status") {
            ok = mode(Mode::Status);
        } else if (a == "--leads") {
            ok = mode(Mode::Leads);
        } else if (a == "--lead") {
            ok = mode(Mode::Lead) && take(o.leadId);
        } else if (a == "--note" || a == "--next") {
            // May be empty: clears the note or the date.
            if (!hasValue) {
                if (i + 1 >= argc) {
                    ok = false;
                    problem = a + " needs a value";
                } else {
                    value = argv[++i];
                }
            }
            if (ok) (a == "--note" ? o.leadNote : o.leadNext) = value;
            if (ok && a == "--next" && !validLeadDate(value)) {
                ok = false;
                problem = "--next takes a date YYYY-MM-DD, not \"" + value + "\"";
            }
        } else if (a == "--team-rule") {
            // The rule name comes first and its day count second, as in "--team-rule lead-days 7".
            // Only lead-days is known, and its count must be from 0 to 3650.
            ok = mode(Mode::TeamRule) && take(o.teamRule);
            if (ok && o.teamRule != "lead-days") {
                ok = false;
                problem = "--team-rule knows the rule lead-days N, not \"" + o.teamRule + "\"";
            }
            if (ok) ok = number(0, 3650, o.teamRuleValue);
        } else if (a == "--import-customers") {
            ok = mode(Mode::ImportCustomers) && take(o.customersFile);
        } else if (const std::optional<Mode> named = modeNamed(a)) {
            ok = mode(*named);
            // The modes that name something: the file to copy, the person's login.
            if (ok && *named == Mode::Import) ok = take(o.importFile);
            if (ok && (*named == Mode::TeamAdd || *named == Mode::TeamRemove))
                ok = take(o.teamName);
        } else if (a == "--enqueue-file") {
            ok = mode(Mode::Enqueue) && take(o.enqueueFile);
        } else if (a == "--role") {
            ok = take(o.teamRole);
        } else if (a == "--team-dir") {
            ok = take(o.teamDir);
        } else if (a == "--help" || a == "-h") {
            o.help = true;
        } else {
            ok = false;
            problem = "unknown option " + a;
        }
        // Parsing stops at the first problem, so only one line is ever reported.
        if (!ok) return problem;
    }
    // --help skips all the checks between options below, so it works with any other options.
    if (o.help) return {};
    // These checks run after every argument is read, so the order of options on the command line
    // does not change the outcome.
    if (!o.store.empty() && !o.dbPath.empty()) return "--store cannot go with --db";
    if (std::string why; !o.store.empty() && !isStoreAddress(o.store, why))
        return "--store is no team server's address: " + why;
    // --since, --with-leads and --with-suppressed only shape exports, so each needs at least one
    // of these three.
    const bool exports = !o.xlsxDir.empty() || !o.csvDir.empty() || !o.mergeFile.empty();
    if (o.sinceMs && !exports) return "--since limits --csv, --xlsx or --merge; none is given";
    if ((o.withLeads || o.withSuppressed) && !exports)
        return std::string(o.withLeads ? "--with-leads" : "--with-suppressed") +
               " goes with --csv, --xlsx or --merge; none is given";
    if ((o.leadsMine || o.leadsDue) && o.mode != Mode::Leads)
        return std::string(o.leadsMine ? "--mine" : "--due") + " goes with --leads";
    if ((o.leadTake || o.leadRelease || o.leadNote || o.leadNext) && o.mode != Mode::Lead)
        return "--take, --release, --note and --next go with --lead LOGINID";
    if (o.leadTake && o.leadRelease) return "--take cannot go with --release";
    if (o.leadRelease && (o.leadNote || o.leadNext || !o.leadStatus.empty()))
        return "--release gives the lead back: it changes nothing else";
    if (o.follow && o.mode != Mode::Work) return "--follow goes with --work";
    if (!o.teamRole.empty() && o.mode != Mode::TeamAdd) return "--role goes with --team-add";
    if (!o.teamDir.empty() && o.mode != Mode::TeamAdd) return "--team-dir goes with --team-add";
    // The login name is checked here only when one was given.
    if ((o.mode == Mode::TeamAdd || o.mode == Mode::TeamRemove) && !o.teamName.empty()) {
        if (std::string why; !collector::team::usableLoginName(o.teamName, why))
            return std::string(modeOption(o.mode)) + " \"" + o.teamName + "\": " + why;
    }
    switch (o.mode) {
    case Mode::List:
    case Mode::Status:
        if (!o.keywords.empty()) return std::string(modeOption(o.mode)) + " takes no keyword";
        if (exports) return std::string(modeOption(o.mode)) + " writes no files";
        return {};
    case Mode::Delete:
        if (o.keywords.empty()) return "--delete needs the keywords to delete";
        if (exports) return "--delete writes no files";
        return {};
    case Mode::Resume: return {};
    case Mode::Collect:
        // Collect with no keyword is allowed only with --merge, which then merges every stored
        // keyword.
        if (o.keywords.empty() && o.mergeFile.empty()) return "no keyword given";
        return {};
    case Mode::Recollect:
        if (o.keywords.empty()) return "--recollect needs the keywords to collect anew";
        return {};
    case Mode::Refresh:
        if (o.keywords.empty()) return "--refresh needs the keywords to refresh";
        return {};
    case Mode::Enqueue:
        if (o.keywords.empty() && o.enqueueFile.empty())
            return "--enqueue needs the keywords to queue (or --enqueue-file FILE)";
        if (exports) return "--enqueue writes no files";
        return {};
    case Mode::TeamSetup:
    case Mode::TeamAdd:
    case Mode::TeamRemove:
    case Mode::TeamList:
    case Mode::TeamLog:
        // Team administration never uses a database file. After this check these modes share the
        // no-keyword and no-files rules of the modes below.
        if (!o.dbPath.empty()) return std::string(modeOption(o.mode)) + " works on a team's server, not --db";
        [[fallthrough]];
    case Mode::Leads:
    case Mode::Lead:
    case Mode::TeamRule:
    case Mode::ImportCustomers:
    case Mode::Work:
    case Mode::Import:
        if (!o.keywords.empty())
            return std::string(modeOption(o.mode)) + " takes no keyword";
        if (exports) return std::string(modeOption(o.mode)) + " writes no files";
        return {};
    }
    return {};
}

// The store named by COLLECTOR_STORE when neither --store nor --db names one:
// it must be a team server's address. Empty when it is (or none is set).
std::string environmentStoreProblem(const Options& o) {
    // Returns nothing when --store or --db already names the store, or when the variable is unset
    // or empty. Only a non-empty COLLECTOR_STORE that would actually be used is checked.
    const char* env = std::getenv("COLLECTOR_STORE");
    if (!o.store.empty() || !o.dbPath.empty() || !env || !*env) return {};
    std::string why;
    if (isStoreAddress(env, why)) return {};
    return "COLLECTOR_STORE is no team server's address: " + why;
}

// Whether the run's store is a team's server (--store, or COLLECTOR_STORE
// without --db).
bool teamStoreNamed(const Options& o) {
    // --db takes precedence over COLLECTOR_STORE, but --store always counts.
    const char* env = std::getenv("COLLECTOR_STORE");
    return !o.store.empty() || (o.dbPath.empty() && env && *env);
}

// --team-setup, --team-add, --team-remove, --team-list, --team-log: on the
// server --store or COLLECTOR_STORE names, as the login it names.
int teamCommand(const Options& o) {
    // --store is used before COLLECTOR_STORE. --db cannot reach here, because parseOptions refuses
    // it for these modes.
    const char* env = std::getenv("COLLECTOR_STORE");
    const std::string location = !o.store.empty() ? o.store : env ? env : "";
    if (location.empty()) {
        std::fprintf(stderr, "collector-cli: %s works on a team's server: name it with --store "
                             "ADDRESS or COLLECTOR_STORE (an admin's login)\n",
                     modeOption(o.mode));
        return kUsageError;
    }
    team::Answer a;
    std::vector<team::Login> logins;
    std::vector<OperationRecord> log;
    std::string file;
    switch (o.mode) {
    case Mode::TeamSetup: a = team::setup(location, {}); break;
    case Mode::TeamAdd:
        a = team::addLogin(location, {}, o.teamName, o.teamRole.empty() ? "worker" : o.teamRole,
                           o.teamDir, file);
        break;
    case Mode::TeamRemove: a = team::removeLogin(location, {}, o.teamName); break;
    case Mode::TeamList: a = team::listLogins(location, {}, logins); break;
    case Mode::TeamLog: a = team::operationLog(location, {}, log); break;
    default: return kUsageError;
    }
    if (!a.ok) {
        // The server's reason may span lines; it is folded to one line so the message stays a
        // single stderr line.
        std::string line = a.why;
        for (char& ch : line)
            if (ch == '\n' || ch == '\r') ch = ' ';
        std::fprintf(stderr, "collector-cli: %s\n", line.c_str());
        return kIncomplete;
    }
    for (const std::string& line : a.lines) std::printf("%s\n", line.c_str());
    // One tab-separated line per login: name, role, activity and an empty field or "may not log
    // in". For example, sessions=1 gives "working now (1 session)" and sessions=2 gives "(2
    // sessions)". The temporaries whose c_str() is passed last until printf returns.
    for (const team::Login& l : logins)
        std::printf("%s\t%s\t%s\t%s\n", l.name.c_str(), l.role.c_str(),
                    l.sessions > 0 ? ("working now (" + std::to_string(l.sessions) + " session" +
                                      (l.sessions == 1 ? "" : "s") + ")").c_str()
                    : l.lastSeen.empty() ? "never seen working"
                                         : ("last seen " + l.lastSeen).c_str(),
                    l.canLogin ? "" : "may not log in");
    for (const OperationRecord& r : log) {
        // atMs is in milliseconds and is cut to whole seconds. If localtime fails, the time field
        // stays empty rather than ending the listing.
        const std::time_t t = static_cast<std::time_t>(r.atMs / 1000);
        char when[32] = "";
        if (const std::tm* local = std::localtime(&t)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", local);
        std::printf("%s\t%s\t%s\t%s\t%s\t%zu\n", when, r.who.c_str(), r.machine.c_str(),
                    r.action.c_str(), utf8(r.keyword).c_str(), r.rowsRemoved);
    }
    return 0;
}

int run(const Options& options, const std::vector<std::string>& keywords) {
    // Context carries the options and the checked GBK keywords to every command below.
    Context c(options, keywords);
    if (!c.openStore()) {
        // An unreachable server is treated as a usage error. Other failures to open the store end
        // every mode with kIncomplete except Collect, which goes on without the store.
        if (c.serverUnreachable()) return kUsageError;
        if (options.mode != Mode::Collect) return kIncomplete;
    }
    // A file that is only read: what would write into it is refused.
    if (c.state_ && c.state_->readOnly()) {
        // writingPart names what in this run would write into the store, or is empty when the run
        // only reads. A read-only file refuses only runs that would write.
        const std::string what = writingPart(options, keywords, c.storedKeywordNames());
        if (!what.empty()) {
            std::fprintf(stderr, "collector-cli: %s\n", readOnlyRefusal(what, *c.state_).c_str());
            return kUsageError;
        }
    }
    // What this login may do with a team's store (the server refuses the
    // rest too): refused before anything is fetched or changed.
    if (c.state_ && c.state_->access() != StoreAccess::Full) {
        // Checked before anything is fetched, so a refused run changes nothing. A viewer login may
        // only run modes that do not write.
        const std::string what = writingPart(options, keywords, c.storedKeywordNames());
        const std::string login = c.state_->login();
        if (c.state_->access() == StoreAccess::Viewer && !what.empty()) {
            std::fprintf(stderr,
                         "collector-cli: %s is refused: the login %s only reads the team store "
                         "(a viewer login); ask the team's admin for a worker login to collect\n",
                         what.c_str(), login.c_str());
            return kUsageError;
        }
        // Any login short of full access, for example a worker login, is refused deleting and
        // emptying tables, whatever writingPart says.
        if (options.mode == Mode::Delete || options.mode == Mode::Recollect) {
            std::fprintf(stderr,
                         "collector-cli: %s needs the team's admin login: %s is a worker login, "
                         "which may not delete or empty the team's keywords\n",
                         modeOption(options.mode), login.c_str());
            return kUsageError;
        }
    }
    // main() returns earlier for the team-administration modes, so they never reach this switch.
    // They are listed with Collect only so that every mode is handled.
    switch (options.mode) {
    case Mode::List: return listCommand(c);
    case Mode::Status: return statusCommand(c);
    case Mode::Delete: return deleteCommand(c);
    case Mode::Resume: return resumeCommand(c);
    case Mode::Recollect: return recollectCommand(c);
    case Mode::Refresh: return refreshCommand(c);
    case Mode::Enqueue: return enqueueCommand(c);
    case Mode::Work: return workCommand(c);
    case Mode::Import: return importCommand(c);
    case Mode::Leads: return leadsCommand(c);
    case Mode::Lead: return leadCommand(c);
    case Mode::TeamRule: return teamRuleCommand(c);
    case Mode::ImportCustomers: return importCustomersCommand(c);
    case Mode::TeamSetup:
    case Mode::TeamAdd:
    case Mode::TeamRemove:
    case Mode::TeamList:
    case Mode::TeamLog:
    case Mode::Collect: break;
    }
    return collectCommand(c);
}

}  // namespace
}  // namespace collector::cli

int main(int argc, char** argv) {
    using namespace collector::cli;
    // Before any thread starts: only the interrupt watcher takes SIGINT and
    // SIGTERM.
    collector::platform::blockTerminationSignals();
    // The arguments as UTF-8 (on Windows from the wide-character command line).
    std::vector<std::string> args = collector::platform::commandLineArguments(argc, argv);
    // Rebuilds a C-style argv whose pointers point into `args`, so `args` must outlive the parse.
    // The first entry keeps the program's own name, and args.size() + 1 below counts it.
    std::vector<char*> utf8Argv{argv[0]};
    for (std::string& a : args) utf8Argv.push_back(a.data());
    utf8Argv.push_back(nullptr);
    // Switched before any output is written.
    collector::platform::useBinaryStandardStreams();
    Options options;
    // Settings come from the environment first, and parseOptions then overwrites them. For
    // example, --retries 5 wins over COLLECTOR_RETRIES.
    collector::Settings settings = collector::settingsFromEnvironment();
    const std::string problem =
        parseOptions(static_cast<int>(args.size()) + 1, utf8Argv.data(), options, settings);
    if (!problem.empty()) {
        std::fprintf(stderr, "collector-cli: %s; see collector-cli --help\n", problem.c_str());
        return kUsageError;
    }
    if (options.help) {
        printUsage(stdout);
        return 0;
    }
    // The environment is checked only after parsing, because --store or --db decides whether
    // COLLECTOR_STORE is used at all.
    if (const std::string why = environmentStoreProblem(options); !why.empty()) {
        std::fprintf(stderr, "collector-cli: %s\n", why.c_str());
        return kUsageError;
    }
    if (options.mode == Mode::Import && !teamStoreNamed(options)) {
        std::fprintf(stderr,
                     "collector-cli: --import copies a database file into a team's store: name "
                     "the server with --store ADDRESS or COLLECTOR_STORE\n");
        return kUsageError;
    }
    // Every Mode from TeamSetup onward in the enum is handled by teamCommand, which needs neither
    // the keywords nor the export checks below.
    if (options.mode >= Mode::TeamSetup) return teamCommand(options);
    // Only the export targets and the --since time are passed. The merged workbook's name is
    // checked before any store is opened or any keyword fetched.
    if (std::string why; !ExportFiles::checkTargets(
            {options.xlsxDir, options.csvDir, options.mergeFile, options.sinceMs}, why)) {
        std::fprintf(stderr, "collector-cli: %s\n", why.c_str());
        return kUsageError;
    }
    // Settings that could not be read are reported as warnings only; the run goes on.
    for (const std::string& line : collector::unreadableSettings())
        std::fprintf(stderr, "collector-cli: %s\n", line.c_str());
    // Every keyword is checked before anything is fetched (--enqueue checks
    // each as it queues it: a refused one does not stop the others).
    std::vector<std::string> keywords;
    for (const std::string& k : options.keywords) {
        // For --enqueue this loop converts nothing and leaves `keywords` empty.
        if (options.mode == Mode::Enqueue) break;
        std::string gbkKeyword, why;
        // Each keyword must convert to a GBK search keyword. The first one refused ends the run
        // with exit status 2 before any request is made.
        if (!toSearchKeyword(k, gbkKeyword, why)) {
            std::fprintf(stderr, "collector-cli: cannot search for \"%s\": %s\n", k.c_str(),
                         why.c_str());
            return kUsageError;
        }
        // A keyword named twice is one task: its rows are stored once. The
        // file does not tell LED from led, so neither does the run.
        if (std::none_of(keywords.begin(), keywords.end(), [&](const std::string& o) {
                return collector::sameKeyword(o, gbkKeyword);
            }))
            keywords.push_back(std::move(gbkKeyword));
    }
    // The parsed settings take effect only after every check has passed. The HttpGlobal object
    // stays alive for the whole of run().
    collector::setSettings(settings);
    collector::HttpGlobal http;
    return run(options, keywords);
}
