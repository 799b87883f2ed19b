// The task state is shared with collector-cli through the database file,
// both ways: a task cut short in the window is finished by
// `collector-cli --resume`, and one cut short in collector-cli (killed) is
// shown as unfinished by the window and finished from it. Real child
// processes, the real file.

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

#include "collect/task_runner.h"
#include "store/sqlite/task_database.h"
#include "common/gbk_text.h"
#include "common/settings.h"
#include "shell/contact_table_model.h"
#include "shell/shell_texts.h"
#include "shell/task_commands.h"
#include "shell/task_event_relay.h"
#include "shell/task_list_model.h"
#include "shell_test_support.h"
#include "store/sqlite/task_state.h"
#include "tools/marketsim/marketsim.h"

namespace collector {
namespace {

using marketsim::Simulator;
using testing::Program;

std::vector<std::string> utf8Fields(const ContactRecord& r) {
    std::vector<std::string> out;
    for (const auto& f : r.fields) out.push_back(gbk::toUtf8(f));
    return out;
}

class SharedState : public ::testing::Test {
protected:
    void SetUp() override {
        marketsim::Options o;
        o.members = 60;
        o.latencyMs = 30;  // the window is closed before the last member, also on slow machines
        sim = std::make_unique<Simulator>(o);
        ASSERT_TRUE(sim->start());
        setSettings(sim->settings());
    }

    void startCli(QProcess& cli, const std::string& database, const QStringList& arguments) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const QString host = QStringLiteral("127.0.0.1:%1").arg(sim->port());
        env.insert(QStringLiteral("COLLECTOR_SEARCH_HOST"), host);
        env.insert(QStringLiteral("COLLECTOR_CARD_HOST"), host);
        env.insert(QStringLiteral("COLLECTOR_MEMBER_DOMAIN"),
                   QStringLiteral("localhost:%1").arg(sim->port()));
        cli.setProcessEnvironment(env);
        cli.setStandardOutputFile(QProcess::nullDevice());
        cli.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        cli.start(
            QStringLiteral(COLLECTOR_CLI),
            QStringList{QStringLiteral("--db"), QString::fromStdString(database)} + arguments);
        ASSERT_TRUE(cli.waitForStarted(-1));
    }

    // The table holds one row per queued member, as the pages give it.
    void expectTableComplete(const std::string& file, const char* keywordUtf8) {
        const std::vector<std::string> ids = sim->memberIds(gbk::fromUtf8(keywordUtf8));
        const auto stored = testing::tableRowsUtf8(file, keywordUtf8);
        ASSERT_EQ(stored.size(), ids.size());
        for (std::size_t i = 0; i < ids.size(); ++i)
            EXPECT_EQ(stored[i], utf8Fields(sim->expectedRecord(ids[i]))) << "row " << i;
    }

    std::unique_ptr<Simulator> sim;
};

TEST_F(SharedState, TaskCutShortInTheWindowIsFinishedByTheCli) {
    Program p;
    p.window->onMainWindowCreated();
    testing::submitKeywords(*p.window, {QStringLiteral("灯具")});
    CollectionTask& task = *p.state->tasks[0];
    testing::waitUntil([&] { return task.model->rowCount() >= 5; });
    // Closing the window mid-collection: the run ends, the task stays
    // unfinished and resumable.
    p.window->close();
    const std::string kw = gbk::fromUtf8("灯具");
    const TaskStatus cut = p.state->store().status(kw);
    EXPECT_FALSE(cut.complete());
    EXPECT_GT(cut.pending, 0u);
    EXPECT_EQ(cut.collected + cut.failed, cut.rows);
    const std::string file = p.databaseFile();
    p.window.reset();
    p.state.reset();  // the file is closed, as when the program has ended

    QProcess cli;
    startCli(cli, file, {QStringLiteral("--resume"), QStringLiteral("灯具")});
    cli.waitForFinished(-1);
    EXPECT_EQ(cli.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(cli.exitCode(), 0);
    expectTableComplete(file, "灯具");
    TaskDatabase db;
    ASSERT_TRUE(db.prepareTemporaryDatabase(file));
    EXPECT_TRUE(TaskStateStore(db).status(kw).complete());
}

TEST_F(SharedState, TaskKilledInTheCliIsShownUnfinishedAndFinishedInTheWindow) {
    Program p;
    const std::string file = p.databaseFile();
    {
        QProcess cli;
        startCli(cli, file, {QStringLiteral("水泵")});
        testing::waitUntil([&] {
            return testing::tableRowsUtf8(file, "水泵").size() >= 5 ||
                   cli.state() == QProcess::NotRunning;
        });
        cli.kill();  // SIGKILL; TerminateProcess on Windows
        cli.waitForFinished(-1);
    }
    const std::size_t before = testing::tableRowsUtf8(file, "水泵").size();
    ASSERT_GE(before, 5u);
    ASSERT_LT(before, 60u) << "killed before the end";

    p.window->onMainWindowCreated();
    EXPECT_EQ(p.window->unfinishedAtStart(), 1);
    testing::submitKeywords(*p.window, {QStringLiteral("水泵")});
    ASSERT_EQ(p.state->tasks.size(), 1u);
    CollectionTask& task = *p.state->tasks[0];
    EXPECT_TRUE(task.reloaded);
    EXPECT_EQ(static_cast<std::size_t>(task.model->rowCount()), before);
    const TaskListModel& list = *p.window->taskListModel();
    ASSERT_EQ(list.rowCount(), 1);
    EXPECT_EQ(list.cellText(0, TaskListModel::kState), texts::stateUnfinished());
    EXPECT_EQ(list.cellText(0, TaskListModel::kTotal), QStringLiteral("60"));

    EXPECT_EQ(p.window->taskCommands().resume(task.keyword), TaskCommands::Result::Done);
    testing::waitUntil([&] { return testing::allTasksDone(*p.state); });
    EXPECT_EQ(list.cellText(0, TaskListModel::kState), texts::stateComplete());
    expectTableComplete(file, "水泵");
    const std::vector<std::string> ids = sim->memberIds(task.keyword);
    ASSERT_EQ(static_cast<std::size_t>(task.model->rowCount()), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(task.model->record(i), sim->expectedRecord(ids[i])) << i;
}

}  // namespace
}  // namespace collector
