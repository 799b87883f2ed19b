// The window on a database file on a network share (the network detection's
// seam takes the run folder for an SMB mount; everything else is real): it
// says once why the file is only read and where the team's rows belong, its
// title says 只读, stored keywords are shown and exported, every command
// that would write is refused with the same reason, nothing is fetched, and
// the file stays byte for byte as it was.

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/gbk_text.h"
#include "common/network_path.h"
#include "common/platform.h"
#include "common/settings.h"
#include "shell/contact_table_model.h"
#include "shell/export_command.h"
#include "shell/read_only_store.h"
#include "shell/store_commands.h"
#include "shell/task_commands.h"
#include "shell/task_tabs.h"
#include "shell_test_support.h"
#include "store/sqlite/sqlite_store.h"
#include "tools/marketsim/marketsim.h"

namespace collector {
namespace {

namespace fs = std::filesystem;
using marketsim::Route;
using testing::MessageBoxAnswerer;
using testing::Program;
using Result = TaskCommands::Result;

// Reads the whole file in binary mode, so the before-and-after comparison sees every byte
// unchanged by newline translation.
std::string bytesOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

#ifdef _WIN32
// The file-system type the faked source reports for every path under the share's root; kShareName
// is the share name the expected reason texts are built with.
constexpr std::uint64_t kShareType = 4;  // DRIVE_REMOTE
const QString kShareName = QStringLiteral("网络驱动器");
#else
constexpr std::uint64_t kShareType = 0xFF534D42;  // CIFS
const QString kShareName = QStringLiteral("CIFS");
#endif

// Every path inside `root` lies on the share while it lives.
class FakedShare {
public:
    // Installs a file-system-type source that compares paths component by component after lexical
    // normalisation. A path is on the share when all of root's components prefix it. A trailing
    // empty component of root still counts: root "/tmp/run/" against "/tmp/run/db" stops at ""
    // versus "db", which is taken as inside. Any other path gets no type.
    explicit FakedShare(const fs::path& root) {
        platform::testing::setFileSystemTypeSource(
            [root = root.lexically_normal()](const std::string& path) -> std::optional<std::uint64_t> {
                const fs::path p = platform::toPath(path).lexically_normal();
                const auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
                if (r != root.end() && !r->empty()) return std::nullopt;
                return kShareType;
            });
    }
    // Clearing the source on destruction confines the fake to this object's scope, so the file can
    // be written before the share is faked.
    ~FakedShare() { platform::testing::setFileSystemTypeSource({}); }
};

// Each field is tagged with its index and converted to GBK, and the login ID is replaced by a
// plain "<tag>-id". For example, record("a") has login "a-id", which is the value the queues below
// are built from.
ContactRecord record(const std::string& tag) {
    ContactRecord r;
    for (std::size_t f = 0; f < kContactFieldCount; ++f)
        r[f] = gbk::fromUtf8((tag + "·" + std::to_string(f)).c_str());
    r[kLoginId] = tag + "-id";
    return r;
}

// A ten-member simulator whose request counts show later whether the window fetched anything.
class NetworkFileWindow : public ::testing::Test {
protected:
    void SetUp() override {
        marketsim::Options o;
        o.members = 10;
        sim = std::make_unique<marketsim::Simulator>(o);
        ASSERT_TRUE(sim->start());
        setSettings(sim->settings());
    }
    std::unique_ptr<marketsim::Simulator> sim;
};

// The file is written locally first and only then put on the faked share, so every later change to
// its bytes would come from the window.
TEST_F(NetworkFileWindow, OpensTheFileReadOnlyAndRefusesEveryWriteWithTheReason) {
    Program p;
    const std::string lamp = gbk::fromUtf8("灯具"), cloth = gbk::fromUtf8("服装");
    // Three rows: 灯具 gets all three and is complete, while 服装 queues two logins but collects one,
    // leaving it unfinished.
    const std::vector<ContactRecord> rows{record("a"), record("b"), record("c")};
    {
        // Made on this machine: one keyword complete, one unfinished.
        SqliteStore local(p.databaseFile());
        ASSERT_TRUE(local.ok()) << local.error();
        ASSERT_TRUE(local.claimTask(lamp, ClaimMode::NewSearch));
        ASSERT_TRUE(local.recordQueue(lamp, {rows[0][kLoginId], rows[1][kLoginId], rows[2][kLoginId]}));
        for (std::size_t i = 0; i < rows.size(); ++i)
            ASSERT_TRUE(local.recordMember(lamp, i + 1, rows[i], MemberState::Collected, 1));
        ASSERT_TRUE(local.release(lamp));
        ASSERT_TRUE(local.claimTask(cloth, ClaimMode::NewSearch));
        ASSERT_TRUE(local.recordQueue(cloth, {"x-id", "y-id"}));
        ASSERT_TRUE(local.recordMember(cloth, 1, rows[0], MemberState::Collected, 1));
        ASSERT_TRUE(local.release(cloth));
    }
    // Snapshot taken after the local store is closed, before the window opens the file.
    const std::string before = bytesOf(p.databaseFile());
    FakedShare share(p.dir.path());
    const QString path = QString::fromStdString(p.databaseFile());
    const QString reason = texts::readOnlyStoreText(path, kShareName);

    // Said once at start: why, and the way to the team's store.
    {
        // The answerer records the boxes shown while it lives; exactly one, the reason, is
        // expected from start-up.
        MessageBoxAnswerer boxes;
        p.window->onMainWindowCreated();
        ASSERT_TRUE(p.state->databaseUsable()) << p.state->storeError();
        ASSERT_EQ(boxes.seen.size(), 1u);
        const QString said = boxes.seen[0].text;
        EXPECT_EQ(said, reason);
        for (const QString& part : {path, kShareName, QStringLiteral("只能只读打开"), QStringLiteral("WAL"),
                                    QStringLiteral("共享内存"), QStringLiteral("文件可能损坏"),
                                    QStringLiteral("数据库设置…"), QStringLiteral("导入本地文件…")})
            EXPECT_TRUE(said.contains(part)) << part.toStdString() << " in " << said.toStdString();
    }
    // The title ends with the file's path followed by the read-only mark.
    EXPECT_TRUE(p.window->windowTitle().endsWith(path + QStringLiteral("（只读）")))
        << p.window->windowTitle().toStdString();

    // Stored keywords are shown, the unfinished one as it stands.
    {
        MessageBoxAnswerer boxes;
        // Opening stored keywords is not a write, so no box is expected.
        testing::submitKeywords(*p.window, {QStringLiteral("灯具"), QStringLiteral("服装")});
        EXPECT_TRUE(boxes.seen.empty()) << boxes.seen.front().text.toStdString();
    }
    ASSERT_EQ(p.state->tasks.size(), 2u);
    // Pages show the stored rows as they stand: 3 for the complete keyword, 1 for the unfinished
    // one, and neither task runs.
    EXPECT_EQ(TaskTabs::modelOf(p.state->taskViews[0])->rowCount(), 3);
    EXPECT_EQ(TaskTabs::modelOf(p.state->taskViews[1])->rowCount(), 1);
    EXPECT_FALSE(p.state->tasks[0]->running());
    EXPECT_FALSE(p.state->tasks[1]->running());

    // ... and exported.
    {
        MessageBoxAnswerer boxes;
        QSignalSpy done(&p.window->exporter(), &ExportCommand::finished);
        // Exporting only reads the store, so it must succeed on the read-only file.
        p.window->exporter().startExport(1, QString::fromStdString((p.dir / "灯具.csv").string()));
        testing::waitUntil([&] { return done.count() == 1; });
        EXPECT_TRUE(done.at(0).at(0).toBool()) << done.at(0).at(1).toString().toStdString();
    }
    EXPECT_TRUE(fs::exists(p.dir / "灯具.csv"));

    // Every command that would write: refused with the reason, nothing asked.
    TaskCommands& commands = p.window->taskCommands();
    // Each case pairs a label for the trace, the command call, and the command name that the
    // refusal text must quote.
    struct Case {
        const char* what;
        std::function<Result()> run;
        QString command;
    } cases[] = {
        {"继续采集", [&] { return commands.resume(cloth); }, QStringLiteral("继续采集")},
        {"重新采集", [&] { return commands.recollect(lamp); }, QStringLiteral("重新采集")},
        {"刷新", [&] { return commands.refresh(lamp); }, QStringLiteral("刷新")},
        {"删除任务", [&] { return commands.remove(lamp); }, QStringLiteral("删除任务")},
    };
    // A fresh answerer per case makes the single-box check apply to each command alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MessageBoxAnswerer boxes;
        EXPECT_EQ(c.run(), Result::Refused);
        ASSERT_EQ(boxes.seen.size(), 1u);
        EXPECT_EQ(boxes.seen[0].text, texts::readOnlyRefusedText(c.command, path, kShareName));
    }
    {
        // A new search.
        MessageBoxAnswerer boxes;
        // A new search is refused with its own command phrase, naming the keyword.
        testing::submitKeywords(*p.window, {QStringLiteral("五金")});
        ASSERT_EQ(boxes.seen.size(), 1u);
        EXPECT_EQ(boxes.seen[0].text,
                  texts::readOnlyRefusedText(QStringLiteral("采集“五金”"), path, kShareName));
    }
    // Refused commands leave the task and page counts unchanged, and the simulator saw no search
    // or card request.
    EXPECT_EQ(p.state->tasks.size(), 2u);
    EXPECT_EQ(p.state->taskViews.size(), 2u);
    EXPECT_TRUE(testing::allTasksDone(*p.state));
    EXPECT_EQ(sim->requestCount(Route::Search), 0u);
    EXPECT_EQ(sim->requestCount(Route::Card), 0u);

    // Window and state are destroyed before the byte comparison, so anything they would write on
    // closing is counted.
    p.window.reset();
    p.state.reset();
    EXPECT_EQ(bytesOf(p.databaseFile()), before) << "the file on the share is not written";
}

// With no file at the path, the share's read-only rule still applies and no new file may be
// created there.
TEST_F(NetworkFileWindow, AFileTheShareDoesNotHaveIsNotMadeThere) {
    Program p;
    FakedShare share(p.dir.path());
    MessageBoxAnswerer boxes;
    p.window->onMainWindowCreated();
    ASSERT_TRUE(p.state->databaseUsable()) << p.state->storeError();
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].text,
              texts::readOnlyStoreText(QString::fromStdString(p.databaseFile()), kShareName));
    // Reloading the stored names from the absent file yields none.
    p.state->loadStoredTableNames();
    EXPECT_TRUE(p.state->storedTableNames.empty());
    // Clearing the start-up box leaves only the search's refusal to check.
    boxes.seen.clear();
    testing::submitKeywords(*p.window, {QStringLiteral("灯具")});
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_TRUE(boxes.seen[0].text.startsWith(QStringLiteral("不能采集“灯具”：")))
        << boxes.seen[0].text.toStdString();
    // The refused search created no file and sent no search request.
    EXPECT_FALSE(fs::exists(p.databaseFile()));
    EXPECT_EQ(sim->requestCount(Route::Search), 0u);
}

}  // namespace
}  // namespace collector
