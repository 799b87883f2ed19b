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

#ifdef _WIN32
#include <windows.h>

#include <chrono>
#include <thread>
#endif

#include "common/gbk_text.h"
#include "common/platform.h"
#include "shell_test_support.h"
#include "store/sqlite/task_database.h"
#include "tools/marketsim/marketsim.h"

namespace collector {
namespace {

namespace fs = std::filesystem;
using marketsim::Route;

#ifdef _WIN32
// Windows has no signals: the requests are the messages Windows sends, a
// WM_CLOSE to the window, or at log-off WM_QUERYENDSESSION and then
// WM_ENDSESSION to every top-level window of the program (after which
// Windows may end the process at once).
enum Request { kClose = 1, kEndSession = 2 };

std::vector<HWND> topLevelWindowsOf(DWORD pid) {
    struct Search {
        DWORD pid;
        std::vector<HWND> found;
    } search{pid, {}};
    EnumWindows(
        [](HWND h, LPARAM p) -> BOOL {
            auto* s = reinterpret_cast<Search*>(p);
            DWORD owner = 0;
            GetWindowThreadProcessId(h, &owner);
            if (owner == s->pid) s->found.push_back(h);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

void sendRequest(DWORD pid, int request) {
    std::vector<HWND> windows;
    for (int i = 0; i < 200; ++i) {  // the main window may still be on its way
        windows = topLevelWindowsOf(pid);
        bool visible = false;
        for (HWND h : windows) visible |= IsWindowVisible(h) != FALSE;
        if (visible) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    DWORD_PTR answer = 0;
    if (request == kClose) {
        for (HWND h : windows)
            if (IsWindowVisible(h)) PostMessageW(h, WM_CLOSE, 0, 0);
        return;
    }
    for (HWND h : windows)
        SendMessageTimeoutW(h, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 5000,
                            &answer);
    for (HWND h : windows)
        SendMessageTimeoutW(h, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 10000,
                            &answer);
}
#endif

// Starts the copied program, waits until its start-up has asked the update
// server (the last step before the event loop), sends `signal`, and returns
// its exit code (-1 when it did not exit normally).
int runAndSignal(const fs::path& program, marketsim::Simulator& sim, int signal) {
    const std::size_t asked = sim.requestCount(Route::Descriptor);
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString host = QStringLiteral("127.0.0.1:%1").arg(sim.port());
#ifdef _WIN32
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));  // real windows, to send messages to
#else
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
#endif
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
#ifdef _WIN32
    sendRequest(static_cast<DWORD>(child.processId()), signal);
#else
    ::kill(static_cast<pid_t>(child.processId()), signal);
#endif
    child.waitForFinished(-1);
    return child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
}

TEST(ProgramBinary, StartsCreatesTheDatabaseAndEndsWithZeroOnATerminationRequest) {
    marketsim::Simulator sim;
    ASSERT_TRUE(sim.start());
    testing::TempDir run;
    const fs::path program = run / ("collector" + std::string(platform::executableSuffix()));
    // A copy, not a link: the program finds its files beside its own path.
    fs::copy_file(COLLECTOR_PROGRAM, program);
    const fs::path database = run / "date" / "lingshishuj.mdb";

    struct Case {
        int signal;
        bool databaseBefore;
    };
#ifdef _WIN32
    const Case cases[] = {{kClose, false}, {kEndSession, true}, {kClose, true}};
#else
    const Case cases[] = {{SIGTERM, false}, {SIGINT, true}, {SIGHUP, true}};
#endif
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
