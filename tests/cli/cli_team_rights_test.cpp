// A team's logins with collector-cli, as real child processes against a
// throwaway server with TLS (certificates made by the test): --team-setup,
// --team-add's connection files opening the store over verified TLS, what
// each role's login may do through the program, the log of deletes and
// re-collects, --team-remove freeing a running worker's claims at once, and
// the server's text views reading as the program prints.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "common/gbk_text.h"
#include "marketsim/marketsim.h"
#include "pg_test_cluster.h"
#include "store/open_store.h"
#include "store/postgres/pg_connection.h"
#include "store/postgres/pg_schema.h"
#include "store/store.h"
#include "store/team_file.h"
#include "temp_dir.h"
#include "test_environment.h"
#include "tsv_output.h"

namespace collector {
namespace {

using testing::ChildResult;
using testing::PgTestCluster;
using testing::runChild;

// The superuser's password, set once by tlsCluster and handed to every TCP connection by admin();
// the test at 551 checks that an error never repeats it.
const char* const kAdminPassword = "Adm1n-pass";

// One TLS-enabled server for the whole test program, built on the first call; every test here
// shares it, so logins and schemas carry a per-test number to keep them apart.
PgTestCluster& tlsCluster() {
    static PgTestCluster cluster(PgTestCluster::Options{.tls = true});
    // A static local's initializer runs once, on the first call, so the superuser password is set
    // once even though each test's SetUp calls tlsCluster(); it is set only when the cluster came
    // up, and psql's output is dropped.
    static const bool made = [] {
        std::string out;
        if (cluster.ok()) cluster.psql("ALTER ROLE postgres PASSWORD 'Adm1n-pass'", out);
        return true;
    }();
    (void)made;
    return cluster;
}

// Each test gets its own simulator of 12 members with 2 ms latency, its own schema, and a login
// suffix. Roles in PostgreSQL are server-wide, so without the suffix a second test adding "worker"
// would meet the first one's login.
class CliTeamRightsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tlsCluster().ok()) << tlsCluster().error();
        marketsim::Options o;
        o.members = 12;
        o.latencyMs = 2;
        sim_ = std::make_unique<marketsim::Simulator>(o);
        ASSERT_TRUE(sim_->start());
        // One counter for this fixture's tests feeds both names: the third test to run gets schema
        // rights_3 and logins such as worker3, boss3.
        static int n = 0;
        schema_ = "rights_" + std::to_string(++n);
        suffix_ = std::to_string(n);
    }
    // The admin over TCP with the server's certificate checked.
    std::string admin() const {
        // sslmode=verify-full makes libpq check the server's certificate against the test's CA and
        // the host name, so the admin path is the same verified TLS the connection files use.
        return tlsCluster().tcpLocation("postgres", kAdminPassword,
                                        "sslmode=verify-full sslrootcert=" + tlsCluster().caFile());
    }
    // XDG_CACHE_HOME points the child's cache into the test's temporary folder, so runs neither
    // read nor leave files in the user's own cache.
    std::map<std::string, std::string> env() const {
        const Settings s = sim_->settings();
        return {{"COLLECTOR_SEARCH_HOST", s.searchHost},
                {"COLLECTOR_CARD_HOST", s.cardHost},
                {"COLLECTOR_MEMBER_DOMAIN", s.memberDomain},
                {"COLLECTOR_RETRY_BASE_MS", "5"},
                {"COLLECTOR_STORE_SCHEMA", schema_},
                {"XDG_CACHE_HOME", (dir_ / "cache").string()}};
    }
    // `store` is either a connection string (admin()) or the path of a .collector-team file; both
    // go after --store. runChild returns only once the child has ended.
    ChildResult as(const std::string& store, std::vector<std::string> args) {
        args.insert(args.begin(), {"--store", store});
        return runChild(COLLECTOR_CLI_PATH, args, env());
    }
    // Makes the login `name` (role) and returns its connection file.
    std::string addLogin(const std::string& name, const std::string& role) {
        // The login is made by the admin; the returned path is built here from dir_ and the name,
        // and the check only proves the program printed that same path.
        const ChildResult r = as(admin(), {"--team-add", name, "--role", role, "--team-dir", dir_.str()});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const std::string file = (dir_ / (name + ".collector-team")).string();
        EXPECT_NE(r.out.find(file), std::string::npos) << r.out;
        return file;
    }
    // A connection at the cluster's own location, used to look at the schema's tables directly
    // rather than through the program.
    std::unique_ptr<pg::PgConnection> server() {
        return std::make_unique<pg::PgConnection>(tlsCluster().location());
    }

    testing::TempDir dir_;
    std::string schema_, suffix_;
    std::unique_ptr<marketsim::Simulator> sim_;
};

// The whole file as raw bytes; a file that cannot be opened gives an empty string.
std::string bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Unlike the faults test's helper this returns one string: lines sorted, each ended by a newline,
// so "lamp\nchair" becomes "chair\nlamp\n". It makes output whose order the program does not fix
// comparable.
std::string sortedLines(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

TEST_F(CliTeamRightsTest, ConnectionFilesOpenTheStoreAndEachRoleDoesWhatItMay) {
    ChildResult r = as(admin(), {"--team-setup"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("made the role " + schema_ + "_worker"), std::string::npos) << r.out;
    // Setup is meant to be repeatable: the second run must succeed and report that it changed
    // nothing.
    r = as(admin(), {"--team-setup"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("nothing changed"), std::string::npos) << r.out;

    // One login per role; the role argument decides what each file's holder may do below.
    const std::string worker = addLogin("worker" + suffix_, "worker");
    const std::string viewer = addLogin("viewer" + suffix_, "viewer");
    const std::string boss = addLogin("boss" + suffix_, "admin");
    // The file: the server as the admin reached it, verified with its CA,
    // readable by its owner only, and never made twice over.
    TeamConnection file;
    std::string why;
    ASSERT_TRUE(readTeamFile(worker, file, why)) << why;
    EXPECT_EQ(file.user, "worker" + suffix_);
    EXPECT_EQ(file.host, "127.0.0.1");
    EXPECT_EQ(file.port, std::to_string(tlsCluster().tcpPort()));
    EXPECT_EQ(file.schema, schema_);
    EXPECT_EQ(file.sslmode, "verify-full");
    // The generated password is 24 characters long.
    EXPECT_EQ(file.password.size(), 24u);
    EXPECT_EQ(file.caPem, bytesOf(tlsCluster().caFile()));
    // Masking with 0777 drops the file-type bits, so 0600 means read and write for the owner and
    // nothing for group or others.
    struct stat st {};
    ASSERT_EQ(stat(worker.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    // Adding an existing login again fails with exit 1 and "there already".
    r = as(admin(), {"--team-add", "worker" + suffix_, "--team-dir", dir_.str()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("there already"), std::string::npos) << r.err;
    // A name holding a quote, parenthesis, semicolon and comment marker is rejected with exit 2,
    // and the message must not echo the admin password carried in the --store string.
    r = as(admin(), {"--team-add", "Robert'); DROP TABLE x;--"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("a login name is"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(kAdminPassword), std::string::npos);

    // The worker collects over verified TLS with nothing but its file.
    std::map<std::string, std::string> noSchema = env();
    // The environment names a wrong schema ("elsewhere"); the count at 563 proves the rows went to
    // the file's schema instead. No admin details are passed, only the file.
    r = runChild(COLLECTOR_CLI_PATH, {"--store", worker, "lamp"},
                 {{"COLLECTOR_STORE_SCHEMA", "elsewhere"}, {"COLLECTOR_SEARCH_HOST", noSchema["COLLECTOR_SEARCH_HOST"]},
                  {"COLLECTOR_CARD_HOST", noSchema["COLLECTOR_CARD_HOST"]},
                  {"COLLECTOR_MEMBER_DOMAIN", noSchema["COLLECTOR_MEMBER_DOMAIN"]},
                  {"XDG_CACHE_HOME", (dir_ / "cache").string()}});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // 12 lines, one per simulator member.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 12);
    // The file's schema was used, not the environment's.
    EXPECT_EQ(server()->exec("SELECT count(*) FROM " + pg::quotedIdentifier(schema_) + ".contact_row")
                  .int64(0, 0),
              12);
    EXPECT_EQ(as(worker, {"--status"}).exitCode, 0);
    // A worker may read status and refresh, but delete and recollect are refused with exit 2 and a
    // message naming the admin login.
    r = as(worker, {"--delete", "lamp"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("--delete needs the team's admin login"), std::string::npos) << r.err;
    r = as(worker, {"--recollect", "lamp"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("--recollect needs the team's admin login"), std::string::npos) << r.err;
    EXPECT_EQ(as(worker, {"--refresh", "lamp"}).exitCode, 0);
    // The team's queue and an import: the worker's other writing paths.
    r = as(worker, {"--enqueue", "desk", "chair"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // --work drains the queue filled just above, desk and chair, with two jobs: 12 rows each, 24
    // lines in all.
    r = as(worker, {"--work", "--jobs", "2"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 24);
    // A local --db file is collected on its own first, so the worker's --import has a fourth
    // keyword, sofa, to bring in.
    const std::string laptop = (dir_ / "laptop.mdb").string();
    r = runChild(COLLECTOR_CLI_PATH, {"--db", laptop, "sofa"}, env());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = as(worker, {"--import", laptop});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    r = as(worker, {"--list"});
    EXPECT_EQ(sortedLines(r.out), "chair\ndesk\nlamp\nsofa\n") << r.err;
    // The team log stays empty here: nothing the worker was allowed to do is logged.
    r = as(worker, {"--team-log"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "");

    // The viewer reads everything and writes nothing.
    r = as(viewer, {"--list"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(sortedLines(r.out), "chair\ndesk\nlamp\nsofa\n");
    r = as(viewer, {"--status"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // rfind at 0 is a prefix test. In the column order keywords_text uses at 767 this line is
    // lamp, 12 rows, 12 queued, 12 collected, 0 failed, 0 pending, complete.
    EXPECT_EQ(r.out.rfind("lamp\t12\t12\t12\t0\t0\tcomplete", 0), 0u) << r.out;
    // Reading a stored keyword is allowed: 12 rows are printed and lamp.csv is written to the
    // folder given.
    r = as(viewer, {"lamp", "--csv", (dir_ / "csv").string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 12);
    EXPECT_TRUE(std::filesystem::exists(dir_ / "csv" / "lamp.csv"));
    // Searches so far; every refused command below must stop before it makes one, checked at 612.
    const std::size_t searches = sim_->requestCount(marketsim::Route::Search);
    // Each of these writes, fetches or imports. The import names a file that does not exist, yet
    // the expected answer is the read-only refusal, so the role check must come first.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"table"}, {"--refresh", "lamp"}, {"--resume"}, {"--delete", "lamp"},
          {"--recollect", "lamp"}, {"--enqueue", "table"}, {"--work"},
          {"--import", (dir_ / "none.mdb").string()}}) {
        SCOPED_TRACE(args.front());
        r = as(viewer, args);
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_NE(r.err.find("only reads the team store"), std::string::npos) << r.err;
    }
    EXPECT_EQ(sim_->requestCount(marketsim::Route::Search), searches) << "nothing was fetched";

    // The admin deletes; the log says who, from where, and how many rows.
    r = as(boss, {"--recollect", "lamp"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    r = as(boss, {"--delete", "lamp"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The superuser and the viewer read the same log; each line must name boss's login, this
    // machine's host name, the keyword lamp and its 12 rows.
    for (const std::string& who : {admin(), viewer}) {
        r = as(who, {"--team-log"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        std::istringstream lines(r.out);
        std::string line;
        std::vector<std::string> actions;
        while (std::getline(lines, line)) {
            EXPECT_NE(line.find("\tboss" + suffix_ + "\t" + hostName() + "\t"), std::string::npos) << line;
            EXPECT_NE(line.find("\tlamp\t12"), std::string::npos) << line;
            // A line that is neither action is kept whole, so a failure shows it.
            actions.push_back(line.find("\trecollect\t") != std::string::npos ? "recollect"
                              : line.find("\tdelete\t") != std::string::npos  ? "delete"
                                                                               : line);
        }
        EXPECT_EQ(actions, (std::vector<std::string>{"recollect", "delete"}));
    }

    // The expectations: worker and boss, who collected, are "last seen"; the viewer, who only
    // read, is "never seen working".
    r = as(admin(), {"--team-list"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("worker" + suffix_ + "\tworker\tlast seen "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("viewer" + suffix_ + "\tviewer\tnever seen working"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("boss" + suffix_ + "\tadmin\tlast seen "), std::string::npos) << r.out;
}

TEST_F(CliTeamRightsTest, ARemovedLoginIsRefusedAtOnceAndAnotherWorkerTakesItsMembers) {
    // A slower, larger simulator than the fixture's, so the leaving worker is still collecting
    // when its login is removed.
    marketsim::Options o;
    o.members = 60;
    o.latencyMs = 40;
    sim_ = std::make_unique<marketsim::Simulator>(o);
    ASSERT_TRUE(sim_->start());
    ASSERT_EQ(as(admin(), {"--team-setup"}).exitCode, 0);
    const std::string leaving = addLogin("leaving" + suffix_, "worker");
    const std::string staying = addLogin("staying" + suffix_, "worker");
    std::map<std::string, std::string> e = env();
    e["COLLECTOR_LEASE_S"] = "300";  // a claim left to run out would hold for minutes

    ChildResult first;
    // runChild blocks until the child ends, so the leaving worker runs on its own thread; `first`
    // is written there and read only after join at 679.
    std::thread run([&] { first = runChild(COLLECTOR_CLI_PATH, {"--store", leaving, "lamp"}, e); });
    // Until the leaving worker holds the task and has claimed members.
    auto db = server();
    const std::string s = pg::quotedIdentifier(schema_);
    // Members still in state 0 with a process and this login recorded as claimer; at the end all
    // 60 are in state 1.
    const std::string claimedBy = "SELECT count(*) FROM " + s +
                                  ".member WHERE state = 0 AND claimed_pid IS NOT NULL AND "
                                  "claimed_login = 'leaving" + suffix_ + "'";
    // Polls up to 2000 times at 10 ms, about 20 s. A query that throws counts as "not yet" and is
    // tried again.
    for (int i = 0; i < 2000; ++i) {
        try {
            if (db->exec(claimedBy).int64(0, 0) > 0) break;
        } catch (const pg::PgError&) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Asserted again after the loop, so running out of polls fails here rather than going on.
    ASSERT_GT(db->exec(claimedBy).int64(0, 0), 0);

    // The removal must end the login's one session and then drop the login.
    ChildResult r = as(admin(), {"--team-remove", "leaving" + suffix_});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("ended 1 of its sessions"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("dropped the login leaving" + suffix_), std::string::npos) << r.out;
    // Free at once: no claim or hold of it is left to run out.
    EXPECT_EQ(db->exec(claimedBy).int64(0, 0), 0);
    EXPECT_EQ(db->exec("SELECT count(*) FROM " + s + ".keyword WHERE holder_pid IS NOT NULL").int64(0, 0), 0);

    run.join();
    // The removed worker ends with an error: the server now refuses its login, with "password
    // authentication failed" in the message.
    EXPECT_NE(first.exitCode, 0);
    EXPECT_NE(first.err.find("refused this login"), std::string::npos) << first.err;
    EXPECT_NE(first.err.find("password authentication failed"), std::string::npos) << first.err;

    // The other worker resumes; 60 members in state 1 out of 60 rows means none was lost and none
    // added twice.
    r = runChild(COLLECTOR_CLI_PATH, {"--store", staying, "--resume", "lamp"}, e);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    auto st = db->exec("SELECT count(*) FILTER (WHERE state = 1), count(*) FROM " + s + ".member");
    EXPECT_EQ(st.int64(0, 0), 60);
    EXPECT_EQ(st.int64(0, 1), 60);
    r = as(admin(), {"--team-list"});
    EXPECT_EQ(r.out.find("leaving" + suffix_), std::string::npos) << r.out;
}

TEST_F(CliTeamRightsTest, TheTextViewsReadAsTheProgramPrintsEvenBytesThatAreNotGbk) {
    ASSERT_EQ(as(admin(), {"--team-setup"}).exitCode, 0);
    const std::string viewer = addLogin("reader" + suffix_, "viewer");
    // A keyword collected, and one whose rows hold bytes that are not GBK,
    // written through the store as the engine writes them.
    ASSERT_EQ(as(admin(), {"lamp"}).exitCode, 0);
    // The stored keyword is in GBK bytes; the views and the CLI are both asked for it as UTF-8
    // text, at 743.
    const std::string keyword = gbk::fromUtf8("批量测试");
    {
        // openStore takes the schema from the environment, so it is set before the call.
        testing::setEnvironment("COLLECTOR_STORE_SCHEMA", schema_);
        std::string why;
        auto store = openStore(tlsCluster().location(), {}, why);
        ASSERT_TRUE(store) << why;
        // The task is claimed as a new search before any write, as the engine does before storing
        // a keyword.
        ASSERT_EQ(store->claimTask(keyword, ClaimMode::NewSearch).outcome, TaskClaim::Claimed);
        // The first record takes these values in order and the second takes them shifted by one,
        // wrapping with the modulo: field 0 of `second` is odd[1]. So the same bytes land in
        // different fields of the two records.
        const std::vector<std::string> odd = {
            gbk::fromUtf8("批量测试贸易有限公司0"), "\x81", "a\x80" "b", "\xff\xfe", "x\x81\x30y",
            "tab\there", "\xc5\xfa\xc1", "plain", "\xa1", "back\\slash", "\x81\x7f", "", "\xd6\xd0"};
        ContactRecord first, second;
        for (std::size_t i = 0; i < kContactFieldCount; ++i) {
            first[i] = odd[i];
            second[i] = odd[(i + 1) % odd.size()];
        }
        // The login ids are set after the loop; the second one carries a non-GBK byte as well.
        first[kLoginId] = "id1";
        second[kLoginId] = "id\xfe";
        // One batch: a queue write listing both ids, then the members at positions 1 and 2 in that
        // queue order, each marked collected with its record.
        std::vector<StateWrite> writes;
        StateWrite q;
        q.kind = StateWrite::Queue;
        q.keyword = keyword;
        q.queue = {"id1", "id\xfe"};
        writes.push_back(q);
        for (std::size_t p : {1u, 2u}) {
            StateWrite m;
            m.kind = StateWrite::Member;
            m.keyword = keyword;
            m.position = p;
            m.state = MemberState::Collected;
            m.record = p == 1 ? first : second;
            writes.push_back(m);
        }
        // Every write must come back Stored; release then ends this store's hold on the keyword.
        for (const WriteOutcome w : store->write(writes)) EXPECT_EQ(w, WriteOutcome::Stored);
        store->release(keyword);
    }
    // Each keyword's rows: the view's text, field by field, is the program's.
    auto db = std::make_unique<pg::PgConnection>(tlsCluster().tcpLocation(
        "reader" + suffix_, [&] {
            TeamConnection t;
            std::string why;
            readTeamFile(viewer, t, why);
            return t.password;
        }()));
    const std::string s = pg::quotedIdentifier(schema_);
    for (const std::string& k : {std::string("lamp"), std::string("批量测试")}) {
        SCOPED_TRACE(k);
        const ChildResult printed = as(viewer, {k});
        ASSERT_EQ(printed.exitCode, 0) << printed.err;
        // Rows ordered by position, the order the program prints them; $1 carries the UTF-8
        // keyword.
        const pg::PgResult rows = db->exec(
            "SELECT keyword, company, person, login_id, department, title, salutation, telephone, "
            "fax, mobile, address, postcode, web_site FROM " + s +
                ".rows_text WHERE keyword = $1::text ORDER BY position",
            pg::PgParams().text(k));
        std::string fromView;
        for (int i = 0; i < rows.rows(); ++i) {
            // The 13 columns, each passed through the CLI's own escapeField and joined by tabs, so
            // the view's text must equal the printed output byte for byte.
            for (int f = 0; f < 13; ++f) fromView += (f ? "\t" : "") + cli::escapeField(rows.text(i, f));
            fromView += "\n";
        }
        EXPECT_GT(rows.rows(), 0);
        EXPECT_EQ(fromView, printed.out);
    }
    // The first member's company was written as GBK bytes; the view must show it as this UTF-8
    // text.
    EXPECT_NE(db->exec("SELECT company FROM " + s + ".rows_text WHERE position = 1 AND keyword = '批量测试'")
                  .text(0, 0)
                  .find("批量测试贸易有限公司0"),
              std::string::npos);
    // Keywords with their counts and states, as --status says them.
    const ChildResult status = as(viewer, {"--status"});
    ASSERT_EQ(status.exitCode, 0) << status.err;
    // The same seven columns as a --status line, in that order, and with no escaping, as --status
    // prints them.
    const pg::PgResult kw = db->exec("SELECT keyword, rows, queued, collected, failed, pending, state FROM " +
                                     s + ".keywords_text");
    std::string fromView;
    for (int i = 0; i < kw.rows(); ++i) {
        for (int f = 0; f < 7; ++f) fromView += (f ? "\t" : "") + kw.text(i, f);
        fromView += "\n";
    }
    EXPECT_EQ(fromView, status.out);
    // The merged list: every member once.
    EXPECT_EQ(db->exec("SELECT count(*) FROM " + s + ".merged_text").int64(0, 0),
              db->exec("SELECT count(DISTINCT login_id) FROM " + s + ".contact_row").int64(0, 0));
    // Exactly one merged row has this person text.
    EXPECT_EQ(db->exec("SELECT count(*) FROM " + s + ".merged_text WHERE person = '" +
                       std::string("\xef\xbf\xbd") + "'").int64(0, 0), 1);
    // The bytes are kept as they were.
    EXPECT_EQ(db->exec("SELECT count(*) FROM " + s + ".contact_row WHERE person = '\\x81'::bytea").int64(0, 0), 1);
}

}  // namespace
}  // namespace collector

namespace collector {
namespace {

// scripts/team-server.sh lan on this machine only (127.0.0.2), stopped at the end.
class LanServer {
public:
    LanServer(const std::string& folder, int port, const std::map<std::string, std::string>& env)
        : env_(env) {
        // The folder the script is given to work in, and the path of the program under test.
        env_["COLLECTOR_TEAM_DIR"] = folder;
        env_["COLLECTOR_CLI"] = COLLECTOR_CLI_PATH;
        made_ = testing::runChild("/bin/bash", {TEAM_SERVER_SCRIPT, "lan", "127.0.0.2", std::to_string(port)}, env_);
    }
    ~LanServer() { testing::runChild("/bin/bash", {TEAM_SERVER_SCRIPT, "lan-stop"}, env_); }
    const testing::ChildResult& made() const { return made_; }

private:
    std::map<std::string, std::string> env_;
    testing::ChildResult made_;
};

TEST_F(CliTeamRightsTest, AnOfficeServerTakesTlsAndPasswordsOnly) {
    // The server's programs run as the user postgres: it must reach the folder.
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all |
                                                  std::filesystem::perms::group_read |
                                                  std::filesystem::perms::group_exec |
                                                  std::filesystem::perms::others_read |
                                                  std::filesystem::perms::others_exec);
    // A free port, so the office server does not collide with the shared test cluster.
    const int port = PgTestCluster::unusedTcpPort();
    const std::string folder = (dir_ / "office").string();
    LanServer lan(folder, port, env());
    ASSERT_EQ(lan.made().exitCode, 0) << lan.made().out << lan.made().err;
    EXPECT_NE(lan.made().out.find("--team-add NAME"), std::string::npos) << lan.made().out;
    // The admin's connection file that the script writes into its folder; it is then used as
    // --store.
    const std::string adminFile = folder + "/admin.collector-team";

    // A worker added with the admin's file collects over verified TLS.
    ChildResult r = as(adminFile, {"--team-add", "ann" + suffix_, "--team-dir", dir_.str()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string ann = (dir_ / ("ann" + suffix_ + ".collector-team")).string();
    TeamConnection file;
    std::string why;
    ASSERT_TRUE(readTeamFile(ann, file, why)) << why;
    // The file names the office server's address, and its CA is the one the script made under
    // tls/.
    EXPECT_EQ(file.host, "127.0.0.2");
    EXPECT_EQ(file.sslmode, "verify-full");
    EXPECT_EQ(file.caPem, bytesOf(folder + "/tls/ca.crt"));
    r = as(ann, {"lamp"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 12);

    // The server itself refuses a plain connection and any login without a
    // password (nothing is trusted).
    const std::string where = "host=127.0.0.2 port=" + std::to_string(port) + " dbname=collector ";
    struct Case {
        const char* what;
        std::string location;
        const char* said;
    } cases[] = {
        {"plain, with the right password",
         where + "user=ann" + suffix_ + " password=" + file.password + " sslmode=disable",
         "no encryption"},
        {"the superuser without a password", where + "user=postgres sslmode=require passfile=/nonexistent",
         "no password supplied"},
        {"the admin without a password", where + "user=team_admin sslmode=require passfile=/nonexistent",
         "no password supplied"},
        {"a wrong password", where + "user=ann" + suffix_ + " password=guess sslmode=require",
         "password authentication failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // connect() must throw PgError; a connection that succeeds is a failure ("let in"), and
        // the error's text must contain the expected phrase.
        pg::PgConnection conn(c.location, pg::PgReconnectPolicy{1});
        try {
            conn.connect();
            ADD_FAILURE() << "let in";
        } catch (const pg::PgError& e) {
            EXPECT_NE(std::string(e.what()).find(c.said), std::string::npos) << e.what();
        }
    }
    // The generated pg_hba.conf must hold no "trust" entry and at least one hostssl line.
    const std::string hba = bytesOf(folder + "/pgdata/pg_hba.conf");
    EXPECT_EQ(hba.find("trust"), std::string::npos) << hba;
    EXPECT_NE(hba.find("hostssl"), std::string::npos) << hba;

    // Run again: the same server, nothing changed.
    LanServer again(folder, port, env());
    EXPECT_EQ(again.made().exitCode, 0) << again.made().err;
    EXPECT_NE(again.made().out.find("nothing changed"), std::string::npos) << again.made().out;
}

}  // namespace
}  // namespace collector
