// The window and other workers on one keyword, on the database file and on a
// team's PostgreSQL server (a throwaway one): a real collector-cli child
// collects while the window shows the keyword's page; the window joins the
// child's collection and claims members like any worker; 停止采集 hands the
// window's members to the child at once; the task list names the child as a
// worker. Real children, the simulator over HTTP, the real stores.

#include <gtest/gtest.h>

#include <QProcess>
#include <QRegularExpression>
#include <QProcessEnvironment>
#include <QSignalSpy>
#include <QTest>
#include <QTableView>

#include <cstdlib>
#include <functional>
#include <set>

#include "collect/task_runner.h"
#include "common/gbk_text.h"
#include "common/settings.h"
#include "postgres/pg_test_support.h"
#include "export_test_support.h"
#include "shell/contact_table_model.h"
#include "shell/export_command.h"
#include "store/postgres/postgres_store.h"
#include "shell/live_rows.h"
#include "shell/shell_texts.h"
#include "shell/status_texts_bar.h"
#include "shell/task_commands.h"
#include "shell/task_creator.h"
#include "shell/task_event_relay.h"
#include "shell/task_list_model.h"
#include "shell_test_support.h"
#include "store/open_store.h"
#include "test_environment.h"
#include "tools/marketsim/marketsim.h"

namespace collector {
namespace {

using marketsim::Simulator;
using testing::Program;

enum class Backend { File, Server };

std::string nameOf(Backend b) { return b == Backend::File ? "File" : "Server"; }

std::vector<std::size_t> positionsOfPage(const ContactTableModel& m) {
    std::vector<std::size_t> out;
    for (int r = 0; r < m.rowCount(); ++r) out.push_back(m.positionOf(static_cast<std::size_t>(r)));
    return out;
}

class LiveRowsTest : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        marketsim::Options o;
        o.members = 80;
        o.latencyMs = 40;  // the child works for seconds: the window sees it at work
        sim = std::make_unique<Simulator>(o);
        ASSERT_TRUE(sim->start());
        Settings s = sim->settings();
        // A lease far longer than any case: nothing is handed over by a
        // lease running out, only by a worker letting go.
        s.leaseSeconds = 300;
        setSettings(s);
        if (GetParam() == Backend::Server) {
            REQUIRE_PG_CLUSTER();
            location = testing::sharedCluster().location();
            schema = testing::freshSchema("window");
            testing::setEnvironment("COLLECTOR_STORE", location);
            testing::setEnvironment("COLLECTOR_STORE_SCHEMA", schema);
        } else {
            testing::unsetEnvironment("COLLECTOR_STORE");
            testing::unsetEnvironment("COLLECTOR_STORE_SCHEMA");
        }
        p = std::make_unique<Program>();
        p->window->onMainWindowCreated();
        ASSERT_TRUE(p->state->databaseUsable()) << p->state->storeError();
    }
    void TearDown() override {
        p.reset();
        testing::unsetEnvironment("COLLECTOR_STORE");
        testing::unsetEnvironment("COLLECTOR_STORE_SCHEMA");
    }

    // The child collects `keyword` into the window's store.
    void startCli(QProcess& cli, const QStringList& arguments) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const QString host = QStringLiteral("127.0.0.1:%1").arg(sim->port());
        env.insert(QStringLiteral("COLLECTOR_SEARCH_HOST"), host);
        env.insert(QStringLiteral("COLLECTOR_CARD_HOST"), host);
        env.insert(QStringLiteral("COLLECTOR_MEMBER_DOMAIN"),
                   QStringLiteral("localhost:%1").arg(sim->port()));
        env.insert(QStringLiteral("COLLECTOR_LEASE_S"), QStringLiteral("300"));
        cli.setProcessEnvironment(env);
        cli.setStandardOutputFile(QProcess::nullDevice());
        cli.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        const QStringList where =
            GetParam() == Backend::Server
                ? QStringList{QStringLiteral("--store"), QString::fromStdString(location)}
                : QStringList{QStringLiteral("--db"), QString::fromStdString(p->databaseFile())};
        cli.start(QStringLiteral(COLLECTOR_CLI), where + arguments);
        ASSERT_TRUE(cli.waitForStarted(-1));
    }

    // A store of the test's own on the same place (another identity).
    std::unique_ptr<Store> reader() {
        std::string why;
        auto store = openStore(GetParam() == Backend::Server ? location : std::string(),
                               p->databaseFile(), why);
        EXPECT_TRUE(store) << why;
        return store;
    }

    void waitForQueue(const std::string& keyword) {
        auto store = reader();
        testing::waitUntil([&] {
            const TaskStatus st = store->status(keyword);
            return st.tracked && st.search == SearchState::Done && st.queued > 0;
        });
    }

    // Every row of the page is the simulator's record of the member at its
    // queue position, in queue order.
    void expectRowsInTheirPlaces(const ContactTableModel& model, const std::string& keyword) {
        const std::vector<std::string> ids = sim->memberIds(keyword);
        std::size_t last = 0;
        for (int r = 0; r < model.rowCount(); ++r) {
            const std::size_t position = model.positionOf(static_cast<std::size_t>(r));
            ASSERT_GT(position, last) << "row " << r;
            ASSERT_LE(position, ids.size());
            EXPECT_EQ(model.record(static_cast<std::size_t>(r)), sim->expectedRecord(ids[position - 1]))
                << "row " << r << " (position " << position << ")";
            last = position;
        }
    }

    // The page ends as the store's table and the simulator's list: every
    // member once, in queue order.
    void expectPageIsTheTable(const ContactTableModel& model, const std::string& keyword) {
        const std::vector<std::string> ids = sim->memberIds(keyword);
        auto store = reader();
        const std::vector<ContactRecord> table = store->rows(keyword);
        ASSERT_EQ(table.size(), ids.size());
        for (std::size_t i = 0; i < ids.size(); ++i)
            EXPECT_EQ(table[i], sim->expectedRecord(ids[i])) << "row " << i;
        testing::waitUntil([&] { return model.rowCount() == static_cast<int>(ids.size()); });
        EXPECT_EQ(model.records(), table);
        expectRowsInTheirPlaces(model, keyword);
    }

    // The task list's 工作者 tooltip of `keyword`.
    QString workersTip(const std::string& keyword) {
        TaskListModel* list = p->window->taskListModel();
        const int row = list->rowOf(keyword);
        if (row < 0) return {};
        return list->data(list->index(row, TaskListModel::kWorkers), Qt::ToolTipRole).toString();
    }

    std::unique_ptr<Simulator> sim;
    std::unique_ptr<Program> p;
    std::string location, schema;
};

TEST_P(LiveRowsTest, TheWindowJoinsAChildsKeywordAndEachMemberIsCollectedOnce) {
    const std::string keyword = gbk::fromUtf8("灯具");
    QProcess cli;
    startCli(cli, {QStringLiteral("灯具")});
    waitForQueue(keyword);

    // Held by the child: the window joins instead of refusing.
    testing::MessageBoxAnswerer answerer;
    EXPECT_EQ(p->window->taskCreator().submitSearch(keyword), SubmitOutcome::Joined);
    EXPECT_TRUE(answerer.seen.empty());
    ASSERT_EQ(p->state->tasks.size(), 1u);
    CollectionTask& task = *p->state->tasks[0];
    // Every time rows arrive they are in their places.
    int checks = 0;
    QObject::connect(task.model, &QAbstractItemModel::rowsInserted, [&] {
        ++checks;
        expectRowsInTheirPlaces(*task.model, keyword);
    });

    // The child is named among the workers while it runs.
    const QString childPid = QStringLiteral("进程 %1").arg(cli.processId());
    testing::waitUntil([&] { return workersTip(keyword).contains(childPid); });
    TaskListModel* list = p->window->taskListModel();
    EXPECT_EQ(list->cellText(list->rowOf(keyword), TaskListModel::kState), texts::stateCollecting());
    // One line per worker: the child, and this window while it holds claims.
    EXPECT_EQ(list->cellText(list->rowOf(keyword), TaskListModel::kWorkers).toInt(),
              workersTip(keyword).count(QLatin1Char('\n')) + 1);

    testing::waitUntil([&] { return cli.state() == QProcess::NotRunning; });
    EXPECT_EQ(cli.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(cli.exitCode(), 0);
    testing::waitUntil([&] { return testing::allTasksDone(*p->state); });
    ASSERT_TRUE(task.runner->completed());
    expectPageIsTheTable(*task.model, keyword);
    EXPECT_GT(checks, 0);
    // Split between the two: each card asked for once.
    const std::size_t members = sim->memberIds(keyword).size();
    EXPECT_EQ(sim->requestCount(marketsim::Route::Card), members);
    EXPECT_GT(task.events->storedRows(), 0u) << "the window collected members too";
    EXPECT_LT(task.events->storedRows(), members) << "the child collected members too";
    // Done: the row says so, without workers.
    testing::waitUntil([&] {
        return list->cellText(list->rowOf(keyword), TaskListModel::kState) == texts::stateComplete() &&
               list->cellText(list->rowOf(keyword), TaskListModel::kWorkers).isEmpty();
    });
    EXPECT_EQ(list->cellText(list->rowOf(keyword), TaskListModel::kDone),
              QString::number(members));
}

TEST_P(LiveRowsTest, AKeywordAJoinerGoesOnWithAloneIsJoinedFromTheSearchWindow) {
    const std::string keyword = gbk::fromUtf8("灯具");
    QProcess first, second;
    startCli(first, {QStringLiteral("灯具")});
    waitForQueue(keyword);
    startCli(second, {QStringLiteral("灯具")});
    auto store = reader();
    const auto secondClaims = [&] {
        for (const KeywordWorker& w : store->workers(keyword))
            if (w.who.pid == second.processId() && w.claimed > 0) return true;
        return false;
    };
    testing::waitUntil(secondClaims);
    // The task's holder ends (as a window closed mid-keyword does): the
    // joiner goes on alone, holding only the members it claims.
    first.kill();
    ASSERT_TRUE(first.waitForFinished(-1));
    ASSERT_FALSE(store->holder(keyword));

    testing::MessageBoxAnswerer answerer;
    EXPECT_EQ(p->window->taskCreator().submitSearch(keyword), SubmitOutcome::Joined);
    EXPECT_TRUE(answerer.seen.empty());
    ASSERT_EQ(p->state->tasks.size(), 1u);
    CollectionTask& task = *p->state->tasks[0];
    testing::waitUntil([&] { return second.state() == QProcess::NotRunning; });
    EXPECT_EQ(second.exitCode(), 0);
    testing::waitUntil([&] { return testing::allTasksDone(*p->state); });
    EXPECT_GT(task.events->storedRows(), 0u) << "the window collected members too";
    expectPageIsTheTable(*task.model, keyword);
    EXPECT_TRUE(store->status(keyword).complete());
}

TEST_P(LiveRowsTest, StoppingHandsTheWindowsMembersToTheChildAtOnce) {
    const std::string keyword = gbk::fromUtf8("灯具");
    // The window searches and collects; the child joins.
    ASSERT_EQ(p->window->taskCreator().submitSearch(keyword), SubmitOutcome::Started);
    CollectionTask& task = *p->state->tasks[0];
    waitForQueue(keyword);
    QProcess cli;
    startCli(cli, {QStringLiteral("灯具")});
    const QString childPid = QStringLiteral("进程 %1").arg(cli.processId());
    testing::waitUntil([&] { return workersTip(keyword).contains(childPid); });
    testing::waitUntil([&] { return task.events->storedRows() >= 3; });

    // 停止采集: the window's claims go with its hold, so the child takes them
    // now, not after the 300 s lease.
    EXPECT_EQ(p->window->taskCommands().stop(keyword), TaskCommands::Result::Done);
    testing::waitUntil([&] { return !task.running(); });
    testing::waitUntil([&] { return cli.state() == QProcess::NotRunning; });
    EXPECT_EQ(cli.exitCode(), 0);
    // The child's rows reached the stopped page, each in its place.
    expectPageIsTheTable(*task.model, keyword);
    auto store = reader();
    EXPECT_TRUE(store->status(keyword).complete());
    EXPECT_TRUE(store->workers(keyword).empty());
}

TEST_P(LiveRowsTest, APageFollowsAChildThatCollectsAlone) {
    const std::string keyword = gbk::fromUtf8("台灯");
    // The window's search is stopped as soon as it has its queue: the page
    // stays open, the window collects nothing more.
    ASSERT_EQ(p->window->taskCreator().submitSearch(keyword), SubmitOutcome::Started);
    CollectionTask& task = *p->state->tasks[0];
    waitForQueue(keyword);
    EXPECT_EQ(p->window->taskCommands().stop(keyword), TaskCommands::Result::Done);
    TaskListModel* list = p->window->taskListModel();
    testing::waitUntil([&] {
        return list->cellText(list->rowOf(keyword), TaskListModel::kState) == texts::stateStopped();
    });
    const int before = task.model->rowCount();

    // The child finishes it alone; its rows come into the open page.
    QProcess cli;
    startCli(cli, {QStringLiteral("--resume"), QStringLiteral("台灯")});
    testing::waitUntil([&] { return cli.state() == QProcess::NotRunning; });
    EXPECT_EQ(cli.exitCode(), 0);
    expectPageIsTheTable(*task.model, keyword);
    EXPECT_GT(task.model->rowCount(), before);
    testing::waitUntil([&] {
        return list->cellText(list->rowOf(keyword), TaskListModel::kDone) ==
               QString::number(sim->memberIds(keyword).size());
    });
}

TEST_P(LiveRowsTest, ClosingTheWindowHandsItsMembersToTheChildAtOnce) {
    const std::string keyword = gbk::fromUtf8("灯具");
    QProcess cli;
    startCli(cli, {QStringLiteral("灯具")});
    waitForQueue(keyword);
    EXPECT_EQ(p->window->taskCreator().submitSearch(keyword), SubmitOutcome::Joined);
    CollectionTask& task = *p->state->tasks[0];
    testing::waitUntil([&] { return task.events->storedRows() >= 1; });
    // The window goes while it holds claims: the child takes them at once
    // (the lease is 300 s, and this process lives on).
    p->window->close();
    testing::waitUntil([&] { return cli.state() == QProcess::NotRunning; });
    EXPECT_EQ(cli.exitCode(), 0);
    auto store = reader();
    EXPECT_TRUE(store->status(keyword).complete());
    EXPECT_EQ(store->rows(keyword).size(), sim->memberIds(keyword).size());
}

// Cases of a team's server only: the file's 导出全部 writes the window's
// pages, and a file does not go away.
class TeamServerLiveRowsTest : public LiveRowsTest {};

TEST_P(TeamServerLiveRowsTest, ExportAllOnATeamStoreHasEveryWorkersKeywordsEachMemberOnce) {
    // Two keywords of two other workers, sharing two login IDs; no page open.
    const ProcessIdentity a{"machine-a", 11, 1}, b{"machine-b", 12, 1};
    PostgresStore first(location, schema, a), second(location, schema, b);
    auto collect = [](Store& s, const std::string& k, const std::vector<std::string>& logins) {
        ASSERT_TRUE(s.claimTask(k, ClaimMode::NewSearch));
        ASSERT_TRUE(s.recordQueue(k, logins));
        for (std::size_t i = 0; i < logins.size(); ++i)
            ASSERT_TRUE(s.recordMember(k, i + 1, testing::pgRecord(k, logins[i]),
                                       MemberState::Collected, 2));
        ASSERT_TRUE(s.release(k));
    };
    collect(first, gbk::fromUtf8("灯具"), {"u1", "u2", "u3"});
    collect(second, gbk::fromUtf8("台灯"), {"u3", "u4", "u1", "u5"});
    ASSERT_TRUE(p->state->taskViews.empty());

    testing::MessageBoxAnswerer answerer;
    QSignalSpy done(&p->window->exporter(), &ExportCommand::finished);
    const std::filesystem::path file = p->dir / "全部.xlsx";
    p->window->exporter().startMergedExport(QString::fromStdString(file.string()));
    testing::waitUntil([&] { return done.count() == 1; });
    ASSERT_TRUE(done.at(0).at(0).toBool()) << done.at(0).at(1).toString().toStdString();
    const auto sheets = testing::readSheets(p->dir, file);
    ASSERT_EQ(sheets.size(), 3u);
    EXPECT_EQ(sheets[0].name, "全部");
    // Heading row, then u1 u2 u3 of 灯具 and u4 u5 of 台灯: each member once.
    std::vector<std::pair<std::string, std::string>> all;
    for (std::size_t r = 1; r < sheets[0].rows.size(); ++r)
        all.emplace_back(sheets[0].rows[r][0], sheets[0].rows[r][1 + kLoginId]);
    EXPECT_EQ(all, (std::vector<std::pair<std::string, std::string>>{
                       {"灯具", "u1"}, {"灯具", "u2"}, {"灯具", "u3"}, {"台灯", "u4"}, {"台灯", "u5"}}));
    EXPECT_EQ(sheets[1].rows.size(), 4u);
    EXPECT_EQ(sheets[2].rows.size(), 5u);
}

TEST_P(TeamServerLiveRowsTest, APageKeepsItsRowsWhileTheServerIsGoneAndGoesOnWhenItIsBack) {
    const std::string keyword = gbk::fromUtf8("灯具");
    const std::vector<std::string> logins = {"u1", "u2", "u3", "u4", "u5", "u6", "u7", "u8"};
    const ProcessIdentity worker{"machine-a", 11, 1};
    {
        PostgresStore other(location, schema, worker);
        ASSERT_TRUE(other.claimTask(keyword, ClaimMode::NewSearch));
        ASSERT_TRUE(other.recordQueue(keyword, logins));
        // It holds the task and every member: the window that joins waits
        // for them, collecting nothing itself.
        ASSERT_EQ(other.claimMembers(keyword, 8).size(), 8u);
        for (std::size_t i : {1u, 3u})
            ASSERT_TRUE(other.recordMember(keyword, i, testing::pgRecord("a", logins[i - 1]),
                                           MemberState::Collected, 2));
    }
    p->state->loadStoredTableNames();
    ASSERT_EQ(p->window->taskCreator().submitSearch(keyword), SubmitOutcome::Joined);
    ContactTableModel& page = *p->state->tasks[0]->model;
    ASSERT_EQ(page.rowCount(), 2);
    auto write = [&](std::size_t position) {
        PostgresStore other(location, schema, worker);
        ASSERT_TRUE(other.recordMember(keyword, position,
                                       testing::pgRecord("a", logins[position - 1]),
                                       MemberState::Collected, 2));
    };
    write(2);
    testing::waitUntil([&] { return page.rowCount() == 3; });

    // The server goes away: the status bar says so, the page keeps what it
    // shows.
    StatusTextsBar& bar = *p->window->statusBar();
    EXPECT_TRUE(bar.storeText().isEmpty());
    ASSERT_TRUE(testing::sharedCluster().stop());
    testing::waitUntil([&] { return !bar.storeText().isEmpty(); });
    EXPECT_TRUE(bar.storeText().startsWith(QStringLiteral("数据库连接中断，任务在等待：")))
        << bar.storeText().toStdString();
    // In plain words, without libpq's English.
    EXPECT_FALSE(bar.storeText().contains(QRegularExpression(QStringLiteral("[A-Za-z]{4,}"))))
        << bar.storeText().toStdString();
    QTest::qWait(1000);
    EXPECT_EQ(page.rowCount(), 3);
    // Back again: the rows written since come in, each in its place, and
    // the status bar no longer says it is gone.
    ASSERT_TRUE(testing::sharedCluster().start());
    for (std::size_t position : {8u, 5u, 4u}) write(position);
    testing::waitUntil([&] { return page.rowCount() == 6; });
    EXPECT_EQ(positionsOfPage(page), (std::vector<std::size_t>{1, 2, 3, 4, 5, 8}));
    testing::waitUntil([&] { return bar.storeText().isEmpty(); });
    for (int r = 0; r < page.rowCount(); ++r)
        EXPECT_EQ(page.record(static_cast<std::size_t>(r)),
                  testing::pgRecord("a", logins[page.positionOf(static_cast<std::size_t>(r)) - 1]));
}

INSTANTIATE_TEST_SUITE_P(Stores, LiveRowsTest, ::testing::Values(Backend::File, Backend::Server),
                         [](const auto& info) { return nameOf(info.param); });
INSTANTIATE_TEST_SUITE_P(Stores, TeamServerLiveRowsTest, ::testing::Values(Backend::Server),
                         [](const auto& info) { return nameOf(info.param); });

}  // namespace
}  // namespace collector
