// The task database when things go wrong: a path that cannot hold the file,
// and a writer killed in the middle of its inserts.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "store/sqlite/task_database.h"
#include "store_test_support.h"
#include "temp_dir.h"

// The parent's environment is handed unchanged to the spawned writer.
extern char** environ;

namespace collector {
namespace {

namespace fs = std::filesystem;
using testing::numberedRecord;
using testing::RawDatabase;
using testing::TempDir;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Everything the store offers on an unusable path; "" when it all fails
// cleanly, otherwise what went wrong.
std::string checkUnusable(const std::string& runDir) {
    // Every operation is tried on the unusable path, and each one that succeeds, or any error that
    // fails to name the path, adds a note; an empty result means everything failed as expected.
    std::ostringstream problems;
    const std::string path = databasePath(runDir);
    TaskDatabase db;
    if (db.prepareTemporaryDatabase(path)) problems << "prepareTemporaryDatabase succeeded; ";
    if (db.isOpen()) problems << "isOpen; ";
    const std::string error = db.error();
    // The error must contain both the full path and the phrase "cannot be created or opened: ".
    if (error.find(path) == std::string::npos ||
        error.find("cannot be created or opened: ") == std::string::npos)
        problems << "unclear error: '" << error << "'; ";
    const int created = db.createTaskTable(runDir + "/date/", "lingshishuj.mdb", "kw",
                                           taskTableColumns());
    // createTaskTable signals failure with a negative result; zero or more counts as a problem
    // here.
    if (created >= 0) problems << "createTaskTable gave " << created << "; ";
    if (db.insertContactRow("123", numberedRecord("x"))) problems << "insert into 123 succeeded; ";
    if (db.insertContactRow("kw", numberedRecord("x"))) problems << "insert into kw succeeded; ";
    if (!db.reloadTaskRows("123").empty()) problems << "reload gave rows; ";
    if (!db.loadStoredTableNames().empty()) problems << "listing gave names; ";
    return problems.str();
}

struct UnusableCase {
    const char* what;
    std::function<void(const TempDir&)> setUp;
    bool asUnprivilegedUser;  // root writes into read-only folders anyway
};

TEST(TaskDatabaseFailureTest, AnUnusablePathFailsCleanlyWithAClearError) {
    const std::string garbage = [] {
        std::string bytes;
        // 8192 bytes come from a fixed formula, so the same content can be rebuilt and compared
        // after the check.
        for (int i = 0; i < 8192; ++i) bytes += static_cast<char>((i * 7919 + 13) % 251);
        return bytes;
    }();
    const std::vector<UnusableCase> cases = {
        {"a file of garbage bytes at the path",
         [&](const TempDir& d) {
             fs::create_directory(d / "date");
             std::ofstream(d / "date" / "lingshishuj.mdb", std::ios::binary) << garbage;
         },
         false},
        {"a text file at the path",
         [](const TempDir& d) {
             fs::create_directory(d / "date");
             std::ofstream(d / "date" / "lingshishuj.mdb") << "not a database, just some text\n";
         },
         false},
        {"a folder at the path",
         [](const TempDir& d) { fs::create_directories(d / "date" / "lingshishuj.mdb"); }, false},
        {"a file where the date folder should be",
         [](const TempDir& d) { std::ofstream(d / "date") << "x"; }, false},
        {"a read-only date folder",
         [](const TempDir& d) {
             // The run folder stays enterable for the unprivileged child, while the date folder's
             // 0555 mode stops it from creating the file.
             fs::permissions(d.path(), fs::perms(0755));
             fs::create_directory(d / "date");
             fs::permissions(d / "date", fs::perms(0555));
         },
         true},
        {"a read-only file in a writable folder",
         [](const TempDir& d) {
             {
                 TaskDatabase maker;
                 // A real database is made first, so this case is a valid file that only its 0444
                 // mode keeps from being written.
                 maker.prepareTemporaryDatabase(databasePath(d.str()));
             }
             fs::permissions(d.path(), fs::perms(0755));
             // The date folder is opened to everyone, so that only the file's own mode stands in
             // the way.
             fs::permissions(d / "date", fs::perms(0777));
             fs::permissions(d / "date" / "lingshishuj.mdb", fs::perms(0444));
         },
         true},
        {"a read-only run folder without a date folder",
         [](const TempDir& d) { fs::permissions(d.path(), fs::perms(0555)); }, true},
    };
    // Every case runs in a child, so a crash inside the store comes back as a signal description
    // rather than ending the test run. The read-only cases run as an unprivileged user, because
    // root would write anyway.
    for (const auto& c : cases) {
        TempDir dir;
        c.setUp(dir);
        const std::string problems =
            c.asUnprivilegedUser
                ? testing::runInChild([&] { return checkUnusable(dir.str()); }, true)
                : testing::runInChild([&] { return checkUnusable(dir.str()); }, false);
        EXPECT_EQ(problems, "") << c.what;
    }
    // The garbage file is left exactly as it was.
    TempDir dir;
    // The garbage case is repeated in this process so that its file can be compared byte for byte
    // afterwards.
    cases[0].setUp(dir);
    EXPECT_EQ(checkUnusable(dir.str()), "");
    EXPECT_EQ(readFile(databasePath(dir.str())), garbage);
}

TEST(TaskDatabaseFailureTest, ARowWhoseInsertReturnedSurvivesSigkillOfTheWriter) {
    TempDir dir;
    const std::string path = databasePath(dir.str());
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The writer's standard output goes into the pipe; both original pipe ends are then closed in
    // the writer.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    std::string program = STORE_INSERT_CHILD;
    std::string table = "killed";
    // The writer is given the database path and the table name.
    char* argv[] = {program.data(), const_cast<char*>(path.c_str()), table.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Closing the parent's copy of the write end lets the reads return end of file once the killed
    // writer's end is gone.
    close(out[1]);

    // Let it write a few thousand rows, then kill it wherever it is.
    std::string text;
    char buf[4096];
    std::size_t lines = 0;
    // Reading continues until at least 3000 newline-ended lines have arrived, or the pipe ends.
    while (lines < 3000) {
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the writer ended before it was killed; output: " << text.substr(0, 200);

    // Row numbers whose INSERT had returned (only complete lines count).
    std::vector<long> confirmed;
    std::istringstream lineStream(text.substr(0, text.rfind('\n') + 1));
    for (std::string line; std::getline(lineStream, line);) confirmed.push_back(std::stol(line));
    ASSERT_GE(confirmed.size(), 3000u);

    {
        RawDatabase raw(path);
        ASSERT_TRUE(raw.ok()) << raw.lastError();
        // A sound file answers integrity_check with exactly one row holding ok.
        EXPECT_EQ(raw.query("PRAGMA integrity_check"),
                  std::vector<RawDatabase::Row>{{std::string("ok")}});
    }
    TaskDatabase db;
    ASSERT_TRUE(db.prepareTemporaryDatabase(path)) << db.error();
    const auto rows = db.reloadTaskRows(table);
    // Every confirmed row is there; at most the one in flight beyond them.
    ASSERT_GE(rows.size(), confirmed.size());
    // The file may hold one more row than was confirmed, the insert that finished just before its
    // line could be written.
    ASSERT_LE(rows.size(), confirmed.size() + 1);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        ContactRecord expected;
        for (std::size_t k = 0; k < kContactFieldCount; ++k)
            expected[k] = "row-" + std::to_string(i) + "-" + std::to_string(k);
        // Row i must hold row-i-k in each field k, and confirmed[i] must equal i, so the rows
        // survive in the order they were written.
        ASSERT_EQ(rows[i], expected) << "row " << i;
        if (i < confirmed.size()) {
            ASSERT_EQ(confirmed[i], static_cast<long>(i));
        }
    }
    // The file takes new rows after the crash.
    EXPECT_TRUE(db.insertContactRow(table, numberedRecord("after")));
}

}  // namespace
}  // namespace collector
