// collector-cli and the store it is given: an address that is no team
// server's is refused (never a file made of it), a lease out of its range,
// the resume hint that names the store as the user gave it, the schema's
// name and version record, and --import: only into a team's store, its
// source never written, an older build's keywords taken as complete, a
// keyword being collected into the file not copied. A PostgreSQL server of
// the test's own, the simulator on 127.0.0.1, real children.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "cli_team_fixture.h"
#include "common/gbk_text.h"
#include "signalled_child.h"
#include "store/postgres/pg_connection.h"
#include "store/postgres/pg_schema.h"
#include "store/sqlite/sqlite_store.h"
#include "store_test_support.h"
#include "temp_dir.h"

namespace collector {
namespace {

using namespace std::chrono_literals;
using marketsim::Route;
using testing::ChildResult;
using testing::cluster;
using testing::readFile;
using testing::runChild;
using testing::SignalledChild;
using testing::TempDir;

// Fixture for collector-cli runs against a team's PostgreSQL store, against a database file given
// with --db, or from inside a chosen folder. It also gives the rows the simulator should yield and
// a way to slow its replies. Each test gets a fresh temporary folder in dir_.
class CliStoreFaultsTest : public testing::CliTeamTest {
protected:
    // collector-cli on a database file.
    ChildResult fileCli(const std::string& db, std::vector<std::string> args,
                        std::map<std::string, std::string> extra = {}) {
        // --db and its file go before the caller's arguments. Each entry of extra then overrides
        // or adds to the fixture's environment.
        args.insert(args.begin(), {"--db", db});
        auto e = env();
        for (auto& [k, v] : extra) e[k] = v;
        return runChild(COLLECTOR_CLI_PATH, args, e);
    }
    // collector-cli started in `folder` (what a relative path would name).
    ChildResult cliIn(const std::filesystem::path& folder, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& extra) {
        // The shell gets the folder as $0 and the CLI with its arguments as "$@". It changes into
        // the folder and then execs, so the exit code and output are the CLI's own. A store
        // address taken as a relative file path would therefore land inside that folder.
        std::vector<std::string> shell = {"-c", "cd \"$0\" && exec \"$@\"", folder.string(),
                                          COLLECTOR_CLI_PATH};
        shell.insert(shell.end(), args.begin(), args.end());
        auto e = env();
        for (auto& [k, v] : extra) e[k] = v;
        return runChild("/bin/sh", shell, e);
    }
    // One expected record per id the simulator lists for the keyword, in the simulator's order. An
    // id listed twice yields two rows.
    std::vector<ContactRecord> expected(const std::string& keywordGbk) {
        std::vector<ContactRecord> rows;
        for (const auto& id : sim_->memberIds(keywordGbk)) rows.push_back(sim_->expectedRecord(id));
        return rows;
    }
    // A fresh Faults with delay 1.0 and delayMs set to ms, so every other fault field keeps its
    // default. Tests call setFaults({}) to end it.
    void slowDown(int ms) {
        marketsim::Faults f;
        f.delay = 1.0;
        f.delayMs = ms;
        sim_->setFaults(f);
    }

    TempDir dir_;
};

// Reads the whole file as raw bytes, to show later that a file was never written. A file that
// cannot be opened reads as an empty string.
std::string bytesOf(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(CliStoreFaultsTest, AnythingButAServerAddressIsRefusedAndNothingIsCreated) {
    // None of these names a server in the form the CLI accepts. The fourth one carries a password
    // that must never be echoed back.
    const char* const notAddresses[] = {
        "garbage",
        "127.0.0.1:55991",
        "http://127.0.0.1:55991/postgres",
        "postgresql//postgres:s3cretPW@127.0.0.1:55991/postgres",
        "host=127.0.0.1 no_such_key=1",
    };
    for (const char* address : notAddresses) {
        // Each address is given both by --store and by COLLECTOR_STORE, for both --list and a
        // collection. That makes 5 × 2 × 2 = 20 runs, each in its own empty folder.
        for (const bool fromEnvironment : {false, true}) {
            for (const std::vector<std::string>& command :
                 {std::vector<std::string>{"--list"}, {"灯具"}}) {
                SCOPED_TRACE(std::string(address) + (fromEnvironment ? " (COLLECTOR_STORE) " : " ") +
                             command[0]);
                TempDir folder;
                std::vector<std::string> args = command;
                std::map<std::string, std::string> extra;
                if (fromEnvironment)
                    extra["COLLECTOR_STORE"] = address;
                else
                    args.insert(args.begin(), {"--store", address});
                const ChildResult r = cliIn(folder.path(), args, extra);
                EXPECT_EQ(r.exitCode, 2) << r.err;
                // A refusal is exactly one line on stderr with exit code 2. It names where the
                // address came from and shows both accepted forms.
                EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
                EXPECT_NE(r.err.find(fromEnvironment ? "COLLECTOR_STORE" : "--store"),
                          std::string::npos)
                    << r.err;
                EXPECT_NE(r.err.find("postgresql://USER@HOST"), std::string::npos) << r.err;
                EXPECT_NE(r.err.find("--db FILE"), std::string::npos) << r.err;
                EXPECT_EQ(r.err.find("s3cretPW"), std::string::npos) << r.err;
                EXPECT_EQ(r.out, "");
                // The folder stays empty, so no address was turned into a database file there.
                EXPECT_TRUE(std::filesystem::is_empty(folder.path())) << "nothing is created";
            }
        }
    }
    // No run sent a request to the simulator, so each refusal came before any search.
    EXPECT_EQ(sim_->totalRequestCount(), 0u);
}

TEST_F(CliStoreFaultsTest, AnAddressWhoseSchemeIsInCapitalsReachesTheServer) {
    const std::string uri = "PostgreSQL:///postgres?host=" + cluster().socketDir() +
                            "&user=postgres";
    // The empty map stands for the --store run. The second run takes the same address from
    // COLLECTOR_STORE instead.
    for (const auto& store : {std::map<std::string, std::string>{},
                              std::map<std::string, std::string>{{"COLLECTOR_STORE", uri}}}) {
        std::vector<std::string> args = {"lamp"};
        if (store.empty()) args = {"--store", uri, "lamp"};
        // The immediately invoked lambda builds the child's environment from the fixture's plus
        // the store entry. std::map::insert leaves any key already present unchanged.
        const ChildResult r = runChild(COLLECTOR_CLI_PATH, args, [&] {
            auto e = env();
            e.insert(store.begin(), store.end());
            return e;
        }());
        EXPECT_EQ(r.exitCode, 0) << r.err;
    }
    auto s = store();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->rows("lamp"), expected("lamp"));
    // Both runs collected lamp, yet only one search reached the simulator. This shows both
    // spellings of the address reached the same server and store.
    EXPECT_EQ(sim_->requestCount(Route::Search), 1u) << "the second run printed it from the server";
}

TEST_F(CliStoreFaultsTest, ALeaseOutsideItsRangeIsSaidAndTheDefaultKept) {
    const std::string db = (dir_ / "lease.mdb").string();
    // Refused values cover zero, a negative, a non-number and 86401, one past the top. They also
    // cover the largest signed 64-bit value, one past it, and 2^64, one past the largest unsigned
    // 64-bit value. The two ends of the range, 1 and 86400, are accepted.
    struct Case {
        const char* value;
        bool refused;
    } cases[] = {
        {"0", true},
        {"-1", true},
        {"abc", true},
        {"86401", true},
        {"9223372036854775807", true},
        {"9223372036854775808", true},
        {"18446744073709551616", true},
        {"1", false},
        {"86400", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // --list still succeeds with exit code 0 for every value. A bad lease only adds a warning
        // and falls back to the default.
        const ChildResult r = fileCli(db, {"--list"}, {{"COLLECTOR_LEASE_S", c.value}});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const std::string line = std::string("COLLECTOR_LEASE_S=") + c.value +
                                 " is not a whole number from 1 to 86400; the default is used";
        // The warning appears exactly for the refused values and never for the accepted ones.
        EXPECT_EQ(r.err.find(line) != std::string::npos, c.refused) << r.err;
    }
}

TEST_F(CliStoreFaultsTest, TheResumeHintNamesTheStoreTheWayItWasGiven) {
    // The password in the address (the test server lets the socket in
    // without one: any password is as good).
    const std::string base = "postgresql:///postgres?host=" + cluster().socketDir() + "&user=postgres";
    const std::string withPassword = base + "&password=s3cretPW";
    // Every first try fails and none is repeated: the search fails, and the
    // hint is said.
    marketsim::Faults f;
    // With failFirst 1 the first request to each URL answers HTTP 500. With COLLECTOR_RETRIES=0
    // that first failure is final, so each search below fails.
    f.failFirst = 1;
    f.failKind = marketsim::FailKind::Status500;
    sim_->setFaults(f);
    // Given by --store, the hint repeats the address without its password. Given by
    // COLLECTOR_STORE, the hint leaves the store out, since the environment will supply it again.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string hint;
    } cases[] = {
        {"--store with a password", {"--store", withPassword, "rug"}, {},
         "collector-cli --store '" + base + "' --resume 'rug'"},
        {"COLLECTOR_STORE", {"desk"}, {{"COLLECTOR_STORE", withPassword}},
         "collector-cli --resume 'desk'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto e = env();
        e["COLLECTOR_RETRIES"] = "0";
        e.insert(c.env.begin(), c.env.end());
        const ChildResult r = runChild(COLLECTOR_CLI_PATH, c.args, e);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        // The hint follows "; " in the failure message.
        EXPECT_NE(r.err.find("; " + c.hint), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("s3cretPW"), std::string::npos) << r.err;
        // No "***" appears either, so the password is dropped from the hint rather than masked.
        EXPECT_EQ(r.err.find("***"), std::string::npos) << r.err;
    }
    // The hint works as it is given.
    sim_->setFaults({});
    const ChildResult again =
        runChild(COLLECTOR_CLI_PATH, {"--store", base, "--resume", "rug"}, env());
    EXPECT_EQ(again.exitCode, 0) << again.err;
    auto s = store();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->rows("rug"), expected("rug"));
}

TEST_F(CliStoreFaultsTest, ASchemaNameThatIsBlankOrTheServersOwnIsRefusedInWords) {
    // A single blank, the server's two own schemas, and a mixed-case name with the pg_ prefix.
    // Each is refused as empty or as reserved.
    for (const char* schema : {" ", "information_schema", "pg_catalog", "PG_team"}) {
        SCOPED_TRACE(std::string("\"") + schema + "\"");
        auto e = env();
        e["COLLECTOR_STORE_SCHEMA"] = schema;
        const ChildResult r =
            runChild(COLLECTOR_CLI_PATH, {"--store", cluster().location(), "--list"}, e);
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(r.err.find("is empty") != std::string::npos ||
                    r.err.find("reserved for the server's own tables") != std::string::npos)
            << r.err;
        // The refusal is the CLI's own sentence, not a server error passed through.
        EXPECT_EQ(r.err.find("ERROR"), std::string::npos) << r.err;
    }
    pg::PgConnection admin(cluster().location());
    // An admin connection checks that no schema named by a blank was created.
    EXPECT_EQ(admin.exec("SELECT count(*) FROM pg_namespace WHERE nspname = ' '")
                  .expectShape(1, 1)
                  .int64(0, 0),
              0);
    // Neither of the store's tables appears in the server's own schemas.
    EXPECT_EQ(admin.exec("SELECT count(*) FROM information_schema.tables WHERE "
                         "table_schema IN ('information_schema', 'pg_catalog') AND "
                         "table_name IN ('keyword', 'schema_version')")
                  .expectShape(1, 1)
                  .int64(0, 0),
              0);
}

TEST_F(CliStoreFaultsTest, AVersionRecordLoweredByHandIsSaidInWordsAndNothingChanged) {
    // The first run creates the schema and its version record in the team store.
    ASSERT_EQ(cli({"lamp"}).exitCode, 0);
    pg::PgConnection admin(cluster().location());
    const std::string s = pg::quotedIdentifier(schema_);
    // Deleting the highest version row leaves the record at kSchemaVersion - 1, as if lowered by
    // hand.
    admin.exec("DELETE FROM " + s + ".schema_version WHERE version = (SELECT max(version) FROM " +
               s + ".schema_version)");
    const ChildResult r = cli({"--list"});
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find("version record is inconsistent"), std::string::npos) << r.err;
    // The message must not be a table "already exists" error, which would mean the CLI tried to
    // build the schema again. It also stays on one line.
    EXPECT_EQ(r.err.find("already exists"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // The record still reads kSchemaVersion - 1, so the failed run did not upgrade or rewrite it.
    EXPECT_EQ(pg::schemaVersion(admin, schema_), pg::kSchemaVersion - 1) << "nothing was changed";
}

TEST_F(CliStoreFaultsTest, ImportNeedsATeamStore) {
    const std::string source = (dir_ / "laptop.mdb").string();
    ASSERT_EQ(fileCli(source, {"lamp"}).exitCode, 0);
    const std::string before = bytesOf(source);
    // Import is tried once with no store and once with only --db. Both must be refused with exit
    // code 2.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--import", source},
          {"--db", (dir_ / "other.mdb").string(), "--import", source}}) {
        // The argument count, 2 or 4, tells the two runs apart in a failure.
        SCOPED_TRACE(args.size());
        const ChildResult r = runChild(COLLECTOR_CLI_PATH, args, env());
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_NE(r.err.find("--import copies a database file into a team's store"),
                  std::string::npos)
            << r.err;
    }
    // The --db file of the refused run was not created, and the source's bytes are unchanged.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "other.mdb"));
    EXPECT_EQ(bytesOf(source), before);
}

TEST_F(CliStoreFaultsTest, ImportCopiesEachKeywordWholeAndRefusesOnesTheStoreHas) {
    // The fixture's simulator is replaced by one with 40 members per keyword, started before any
    // run.
    marketsim::Options o;
    o.members = 40;
    sim_ = std::make_unique<marketsim::Simulator>(o);
    ASSERT_TRUE(sim_->start());
    const std::string source = (dir_ / "laptop.mdb").string();
    // lamp and desk end complete in the source file, collected one at a time.
    ASSERT_EQ(fileCli(source, {"--jobs", "1", "lamp", "desk"}).exitCode, 0);
    {
        // A third keyword cut short: pending members and their states travel too.
        slowDown(20);
        SignalledChild run({"--db", source, "chair"}, env(), dir_ / "c.out", dir_ / "c.err");
        ASSERT_TRUE(run.started());
        // The threshold counts from the current card total, so the run is stopped after 8 more
        // cards. SIGTERM must then end it with 143, which is 128 + 15.
        const std::size_t cards = sim_->requestCount(Route::Card) + 8;
        while (sim_->requestCount(Route::Card) < cards) std::this_thread::sleep_for(2ms);
        ASSERT_TRUE(run.signal(SIGTERM));
        EXPECT_EQ(run.wait().exitCode, 143);
        sim_->setFaults({});
    }
    {
        // Every URL fails its first try, and no try is repeated: a failed
        // search (rug), and a task of failed members with their errors (stool).
        marketsim::Faults f;
        // The stool search fails on its first run. Its resume gets the search's second try, while
        // each card still fails its first try. rug's search fails outright. All three runs exit
        // with code 1.
        f.failFirst = 1;
        f.failKind = marketsim::FailKind::Status500;
        sim_->setFaults(f);
        const std::map<std::string, std::string> noRetry = {{"COLLECTOR_RETRIES", "0"}};
        EXPECT_EQ(fileCli(source, {"stool"}, noRetry).exitCode, 1);
        EXPECT_EQ(fileCli(source, {"--resume", "stool"}, noRetry).exitCode, 1);
        EXPECT_EQ(fileCli(source, {"rug"}, noRetry).exitCode, 1);
        sim_->setFaults({});
    }
    // desk is collected into the team store first, so the import must refuse it.
    ASSERT_EQ(cli({"desk"}).exitCode, 0);  // the team's store has desk already
    auto team = store();
    ASSERT_TRUE(team);
    const std::vector<ContactRecord> deskBefore = team->rows("desk");
    const std::string sourceBefore = bytesOf(source);

    // Four keywords are copied (lamp, chair, stool, rug) and desk is refused, so the import exits
    // with code 1.
    const ChildResult r = cli({"--import", source});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("\"desk\" is in the store already"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("copied 4, refused 1: desk\n"), std::string::npos) << r.err;
    EXPECT_EQ(bytesOf(source), sourceBefore) << "the source is read, never written";
    EXPECT_EQ(team->rows("desk"), deskBefore);
    SqliteStore from(source);
    ASSERT_TRUE(from.ok());
    // For each copied keyword, the team store must match the source in every respect. That means
    // rows, status counts and word, search state and error, each row's state, and the loaded
    // task's search, queue, states and tries.
    for (const std::string k : {"lamp", "chair", "stool", "rug"}) {
        SCOPED_TRACE(k);
        EXPECT_EQ(team->rows(k), from.rows(k));
        const TaskStatus a = team->status(k), b = from.status(k);
        EXPECT_EQ(std::make_tuple(a.rows, a.queued, a.collected, a.failed, a.pending,
                                  std::string(a.word()), a.search, a.searchError),
                  std::make_tuple(b.rows, b.queued, b.collected, b.failed, b.pending,
                                  std::string(b.word()), b.search, b.searchError));
        const auto sa = team->rowStates(k), sb = from.rowStates(k);
        ASSERT_EQ(sa.size(), sb.size());
        for (std::size_t i = 0; i < sa.size(); ++i) {
            EXPECT_EQ(sa[i].failed, sb[i].failed);
            EXPECT_EQ(sa[i].error, sb[i].error);
            EXPECT_EQ(sa[i].collectedAtMs, sb[i].collectedAtMs);
        }
        const auto ta = team->load(k), tb = from.load(k);
        ASSERT_TRUE(ta && tb);
        EXPECT_EQ(ta->search, tb->search);
        EXPECT_EQ(ta->queue, tb->queue);
        EXPECT_EQ(ta->states, tb->states);
        EXPECT_EQ(ta->tries, tb->tries);
    }
    // The copied task goes on where it stopped.
    sim_->resetCounts();
    // chair resumes from the copied queue. It asks only for the cards the source had not
    // collected, 40 minus its collected count, and ends with every expected row.
    EXPECT_EQ(cli({"--resume", "chair"}).exitCode, 0);
    EXPECT_EQ(team->rows("chair"), expected("chair"));
    EXPECT_EQ(sim_->requestCount(Route::Card), 40 - from.status("chair").collected);

    // Once more: everything is there now.
    const ChildResult again = cli({"--import", source});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.err.find("copied 0, refused 5: lamp, desk, chair, stool, rug\n"),
              std::string::npos)
        << again.err;
}

TEST_F(CliStoreFaultsTest, ImportTakesAnOlderBuildsFileAsCompleteAndRefusesOtherFiles) {
    const auto old = dir_ / "old.mdb";
    // Opening the stream creates the file empty, as the database it becomes below.
    std::ofstream(old, std::ios::binary).flush();  // an empty file: an empty database
    {
        testing::RawDatabase raw(old.string(), true);
        ASSERT_TRUE(raw.ok());
        // The older layout is a table named by the keyword with one column per field. It has no
        // task tables beside it.
        ASSERT_TRUE(raw.execute(
            "CREATE TABLE lamp (编号 TEXT, 公司名称 TEXT, 联系人 TEXT, 用户账号 TEXT, 部门 TEXT, "
            "职位 TEXT, 称呼 TEXT, 电话 TEXT, 传真 TEXT, 移动电话 TEXT, 地址 TEXT, 邮编 TEXT, "
            "网站 TEXT);"
            "INSERT INTO lamp (公司名称, 用户账号, 移动电话) VALUES ('A', 'alpha', '13800138000'), "
            "('B', '张三', '');"))
            << raw.lastError();
    }
    const std::string before = bytesOf(old);
    const ChildResult r = cli({"--import", old.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The old file is imported as one keyword, exit code 0, and its bytes are left unchanged.
    EXPECT_NE(r.err.find("copied 1, refused 0\n"), std::string::npos) << r.err;
    EXPECT_EQ(bytesOf(old), before);
    auto team = store();
    ASSERT_TRUE(team);
    // The copied keyword counts as complete, and its two rows keep their inserted order and
    // values.
    EXPECT_TRUE(team->status("lamp").complete());
    const auto rows = team->rows("lamp");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][kMobile], "13800138000");
    // The task's queue is rebuilt from the account column. The second account is compared in GBK,
    // converted from its UTF-8 literal.
    EXPECT_EQ(team->load("lamp")->queue, (std::vector<std::string>{"alpha", gbk::fromUtf8("张三")}));
    // A keyword imported so is printed from the team's store, asking nothing.
    const ChildResult printed = cli({"lamp"});
    EXPECT_EQ(printed.exitCode, 0) << printed.err;
    EXPECT_EQ(sim_->totalRequestCount(), 0u);

    // An empty file here and a file of plain text are both refused with exit code 2 and left as
    // they were.
    for (const std::string& content : {std::string(), std::string("plain text\n")}) {
        SCOPED_TRACE(content.size());
        const auto path = dir_ / ("other" + std::to_string(content.size()) + ".mdb");
        std::ofstream(path, std::ios::binary) << content;
        const ChildResult refused = cli({"--import", path.string()});
        EXPECT_EQ(refused.exitCode, 2) << refused.err;
        EXPECT_NE(refused.err.find("no database file of this program"), std::string::npos)
            << refused.err;
        EXPECT_EQ(bytesOf(path), content);
    }
}

TEST_F(CliStoreFaultsTest, AKeywordBeingCollectedIntoTheFileIsNotCopied) {
    marketsim::Options o;
    // With 100 members and 20 ms replies, the bulk run is surely still collecting when the import
    // starts.
    o.members = 100;
    sim_ = std::make_unique<marketsim::Simulator>(o);
    ASSERT_TRUE(sim_->start());
    const std::string source = (dir_ / "k2.mdb").string();
    ASSERT_EQ(fileCli(source, {"desk"}).exitCode, 0);
    slowDown(20);
    SignalledChild run({"--db", source, "bulk"}, env(), dir_ / "b.out", dir_ / "b.err");
    ASSERT_TRUE(run.started());
    // Waits for 10 more cards than the current total, so bulk has rows in the file before the
    // import runs.
    const std::size_t cards = sim_->requestCount(Route::Card) + 10;
    while (sim_->requestCount(Route::Card) < cards) std::this_thread::sleep_for(2ms);

    // desk is copied while bulk, still being collected into the file, is skipped. Exit code 1
    // reports the skip.
    const ChildResult r = cli({"--import", source});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("\"bulk\" is being collected into"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("copied 1, refused 0; being collected 1: bulk\n"), std::string::npos)
        << r.err;
    auto team = store();
    ASSERT_TRUE(team);
    // Nothing of bulk reached the team store: it does not exist there.
    EXPECT_FALSE(team->status("bulk").exists);
    EXPECT_TRUE(team->status("desk").complete());

    // Done, it is copied whole.
    sim_->setFaults({});
    EXPECT_EQ(run.wait().exitCode, 0);
    const ChildResult later = cli({"--import", source});
    // The later import copies bulk whole and refuses desk, which is now present.
    EXPECT_EQ(later.exitCode, 1) << later.err;  // desk is there already
    EXPECT_NE(later.err.find("copied 1, refused 1: desk\n"), std::string::npos) << later.err;
    EXPECT_EQ(team->rows("bulk"), expected("bulk"));
    EXPECT_TRUE(team->status("bulk").complete());
}

}  // namespace
}  // namespace collector
