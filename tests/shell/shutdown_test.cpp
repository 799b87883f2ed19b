// Closing the main window while ten tasks collect: every thread is stopped
// and joined before anything is torn down, the exit code is 0, and the
// database file is intact with every row whose INSERT returned.

#include <gtest/gtest.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <filesystem>

#include "collect/task_runner.h"
#include "common/gbk_text.h"
#include "common/settings.h"
#include "shell/contact_table_model.h"
#include "shell_test_support.h"
#include "store/sqlite/task_database.h"
#include "shell/task_event_relay.h"
#include "tools/marketsim/marketsim.h"

namespace collector {
namespace {

using testing::Program;

std::vector<QString> tenKeywords() {
    std::vector<QString> k;
    for (int i = 1; i <= 10; ++i) k.push_back(QStringLiteral("任务%1").arg(i));
    return k;
}

// Ten new searches of 400 members each, answered slowly enough that all of
// them are still collecting when the window closes.
std::unique_ptr<marketsim::Simulator> slowSimulator() {
    marketsim::Options o;
    o.members = 400;
    o.latencyMs = 2;
    auto sim = std::make_unique<marketsim::Simulator>(o);
    if (sim->start()) setSettings(sim->settings());
    return sim;
}

bool everyTaskHasRows(const ProgramState& state) {
    for (const auto& t : state.tasks)
        if (t->model->rowCount() < 3) return false;
    return true;
}

TEST(Shutdown, ClosingTheWindowStopsAndJoinsTenRunningTasks) {
    auto sim = slowSimulator();
    ASSERT_GT(sim->port(), 0);
    Program p;
    p.window->onMainWindowCreated();
    p.window->show();
    testing::submitKeywords(*p.window, tenKeywords());
    ASSERT_EQ(p.state->tasks.size(), 10u);
    testing::waitUntil([&] { return everyTaskHasRows(*p.state); });
    for (const auto& t : p.state->tasks) ASSERT_FALSE(t->runner->finished());

    QTest::keyClick(p.window->noticeBox(), Qt::Key_Escape);  // Esc closes the main window
    EXPECT_FALSE(p.window->isVisible());
    // close() has returned: every thread has ended (stopped, not finished).
    std::size_t stored = 0;
    for (const auto& t : p.state->tasks) {
        EXPECT_TRUE(t->runner->finished());
        EXPECT_LT(t->model->rowCount(), 400);
        stored += t->events->storedRows();
        EXPECT_EQ(t->events->failedInserts(), 0u);
    }
    QCoreApplication::processEvents();  // late reports reach a closed window harmlessly
    p.window.reset();
    p.state.reset();

    EXPECT_EQ(testing::integrityCheck(p.databaseFile()), "ok");
    std::size_t inFile = 0;
    for (const QString& k : tenKeywords())
        inFile += testing::tableRowsUtf8(p.databaseFile(), k.toStdString()).size();
    EXPECT_EQ(inFile, stored) << "every row whose INSERT returned is in the file";
    EXPECT_GT(inFile, 30u);
}

// The program's own shape (window shown, event loop, last window closed by
// Esc) in a child process: its exit code is the program's.
[[noreturn]] void runProgramAndCloseWhileCollecting(const std::string& runDirectory) {
    QApplication& app = testing::qtApp();
    app.setQuitOnLastWindowClosed(true);
    int code = 99;
    {
        auto sim = slowSimulator();  // stopped before the process exits
        ProgramState state(runDirectory);
        {
            MainWindow window(state);
            window.show();
            window.onMainWindowCreated();
            QTimer::singleShot(0, [&] {
                testing::submitKeywords(window, tenKeywords());
                testing::waitUntil([&] { return everyTaskHasRows(state); });
                QTest::keyClick(&window, Qt::Key_Escape);
            });
            code = QApplication::exec();
        }
        for (const auto& t : state.tasks)
            if (!t->runner->finished()) code = 98;  // a thread outlived the window
    }
    std::exit(code);
}

TEST(Shutdown, ChildProgramClosedWhileCollectingExitsWithZero) {
    // The child re-runs this test from the start: it finds the parent's run
    // directory in the environment instead of making one of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* kRunDirVariable = "SHELL_TEST_CHILD_RUN_DIRECTORY";
    std::unique_ptr<testing::TempDir> own;
    std::string run;
    if (const char* inherited = std::getenv(kRunDirVariable)) {
        run = inherited;
    } else {
        own = std::make_unique<testing::TempDir>();
        run = own->str();
        std::filesystem::create_directories(own->path() / "date");
        qputenv(kRunDirVariable, QByteArray::fromStdString(run));
    }
    EXPECT_EXIT(runProgramAndCloseWhileCollecting(run), ::testing::ExitedWithCode(0), "");
    qunsetenv(kRunDirVariable);
    const std::string file = run + "/date/lingshishuj.mdb";
    EXPECT_EQ(testing::integrityCheck(file), "ok");
    TaskDatabase db;
    ASSERT_TRUE(db.prepareTemporaryDatabase(file));
    const auto names = db.loadStoredTableNames();
    EXPECT_EQ(names.size(), 11u);  // "123" and the ten keywords
    std::size_t rows = 0;
    for (const QString& k : tenKeywords()) rows += db.reloadTaskRows(toGbk(k)).size();
    EXPECT_GE(rows, 30u);
    EXPECT_LT(rows, 4000u) << "the tasks were stopped, not run to the end";
}

}  // namespace
}  // namespace collector
