// The real program `collector`, copied into a run directory of its own and
// started as a child process on the simulator: the first start creates the
// date folder and the database with the table "123", a second start only
// opens it, and a termination request ends the program with exit code 0 and
// the database intact.

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <csignal>
#include <filesystem>

#include "common/gbk_text.h"
#include "shell_test_support.h"
#include "store/task_database.h"
#include "tools/marketsim/marketsim.h"

namespace collector {
namespace {

namespace fs = std::filesystem;
using marketsim::Route;

// Starts the copied program, waits until its start-up has asked the update
// server (the last step before the event loop), sends `signal`, and returns
// its exit code (-1 when it did not exit normally).
int runAndSignal(const fs::path& program, marketsim::Simulator& sim, int signal) {
    const std::size_t asked = sim.requestCount(Route::Descriptor);
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString host = QStringLiteral("127.0.0.1:%1").arg(sim.port());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("COLLECTOR_SEARCH_HOST"), host);
    env.insert(QStringLiteral("COLLECTOR_CARD_HOST"), host);
    env.insert(QStringLiteral("COLLECTOR_UPDATE_HOST"), host);
    env.insert(QStringLiteral("COLLECTOR_MEMBER_DOMAIN"), QStringLiteral("localhost:%1").arg(sim.port()));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QString::fromStdString(program.string()), {});
    if (!child.waitForStarted(-1)) return -2;
    testing::waitUntil([&] {
        return sim.requestCount(Route::Descriptor) > asked || child.state() == QProcess::NotRunning;
    });
    ::kill(static_cast<pid_t>(child.processId()), signal);
    child.waitForFinished(-1);
    return child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
}

TEST(ProgramBinary, StartsCreatesTheDatabaseAndEndsWithZeroOnATerminationRequest) {
    marketsim::Simulator sim;
    ASSERT_TRUE(sim.start());
    testing::TempDir run;
    const fs::path program = run / "collector";
    // A copy, not a link: the program finds its files beside its own path.
    fs::copy_file(COLLECTOR_PROGRAM, program);
    const fs::path database = run / "date" / "lingshishuj.mdb";

    struct Case {
        int signal;
        bool databaseBefore;
    };
    const Case cases[] = {{SIGTERM, false}, {SIGINT, true}, {SIGHUP, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.signal);
        EXPECT_EQ(fs::exists(database), c.databaseBefore);
        EXPECT_EQ(runAndSignal(program, sim, c.signal), 0);
        EXPECT_EQ(testing::integrityCheck(database.string()), "ok");
        TaskDatabase db;
        ASSERT_TRUE(db.prepareTemporaryDatabase(database.string()));
        EXPECT_EQ(db.loadStoredTableNames(), std::vector<std::string>{"123"});
    }
    EXPECT_EQ(sim.requestCount(Route::Search), 0u);
}

}  // namespace
}  // namespace collector
