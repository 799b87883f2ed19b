// Managing tasks in the window against the simulator and the real database
// file: failed members shown as such, 停止采集, 继续采集, 重新采集 and 删除任务
// with their effect on the view, the task list, the table and the kept state,
// their refusals, the context menu and its shortcuts, and the state of an
// earlier run shown at start-up and on reload.

#include "shell/task_commands.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QColor>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QFont>
#include <QMenu>
#include <QMessageBox>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include "collect/task_runner.h"
#include "store/sqlite/task_database.h"
#include "common/gbk_text.h"
#include "common/settings.h"
#include "shell/contact_table_model.h"
#include "shell/shell_texts.h"
#include "shell/store_texts.h"
#include "shell/status_texts_bar.h"
#include "shell/task_creator.h"
#include "shell/task_event_relay.h"
#include "shell/task_list_model.h"
#include "shell/task_tabs.h"
#include "shell_test_support.h"
#include "store/sqlite/task_state.h"
#include "tools/marketsim/marketsim.h"

namespace collector {
namespace {

using marketsim::Route;
using marketsim::Simulator;
using testing::MessageBoxAnswerer;
using testing::Program;
using Result = TaskCommands::Result;

std::vector<std::string> utf8Fields(const ContactRecord& r) {
    std::vector<std::string> out;
    for (const auto& f : r.fields) out.push_back(gbk::toUtf8(f));
    return out;
}

class TaskCommandsTest : public ::testing::Test {
protected:
    void SetUp() override { startSimulator(20, 0); }

    void startSimulator(int members, int latencyMs, double drop = 0) {
        marketsim::Options o;
        o.members = members;
        o.latencyMs = latencyMs;
        o.seed = 7;
        o.faults.drop = drop;
        sim = std::make_unique<Simulator>(o);
        ASSERT_TRUE(sim->start());
        Settings s = sim->settings();
        // A dropped request fails at once: failed members without waiting.
        s.retries = 0;
        s.retryBaseMs = 1;
        setSettings(s);
    }

    void start(Program& p) { p.window->onMainWindowCreated(); }

    // Submits `keyword` and waits for its run to end.
    CollectionTask& collect(Program& p, const char* keywordUtf8) {
        testing::submitKeywords(*p.window, {QString::fromUtf8(keywordUtf8)});
        testing::waitUntil([&] { return testing::allTasksDone(*p.state); });
        CollectionTask* t = p.state->findTask(gbk::fromUtf8(keywordUtf8));
        EXPECT_NE(t, nullptr);
        return *t;
    }

    void waitForRun(Program& p) {
        testing::waitUntil([&] { return testing::allTasksDone(*p.state); });
    }

    QString listCell(Program& p, const char* keywordUtf8, int column) {
        const TaskListModel* m = p.window->taskListModel();
        return m->cellText(m->rowOf(gbk::fromUtf8(keywordUtf8)), column);
    }

    // The view, the table and the kept state hold one row per queued member,
    // each as the simulator's pages give it.
    void expectComplete(Program& p, const CollectionTask& task, const char* keywordUtf8) {
        const std::vector<std::string> ids = sim->memberIds(task.keyword);
        ASSERT_EQ(static_cast<std::size_t>(task.model->rowCount()), ids.size());
        const auto stored = testing::tableRowsUtf8(p.databaseFile(), keywordUtf8);
        ASSERT_EQ(stored.size(), ids.size());
        for (std::size_t i = 0; i < ids.size(); ++i) {
            EXPECT_EQ(task.model->record(i), sim->expectedRecord(ids[i])) << "row " << i;
            EXPECT_EQ(stored[i], utf8Fields(sim->expectedRecord(ids[i]))) << "stored row " << i;
        }
        EXPECT_EQ(task.model->failedRowCount(), 0u);
        const TaskStatus s = p.state->store().status(task.keyword);
        EXPECT_TRUE(s.complete());
        EXPECT_EQ(s.rows, ids.size());
        EXPECT_EQ(listCell(p, keywordUtf8, TaskListModel::kState), texts::stateComplete());
        EXPECT_EQ(listCell(p, keywordUtf8, TaskListModel::kFailed), QStringLiteral("0"));
        EXPECT_EQ(listCell(p, keywordUtf8, TaskListModel::kDone),
                  QString::number(static_cast<int>(ids.size())));
    }

    std::unique_ptr<Simulator> sim;
};

TEST_F(TaskCommandsTest, FailedMembersAreMarkedAndResumeRetriesThemInPlace) {
    startSimulator(30, 60);  // slow enough to switch the faults on before the cards
    Program p;
    start(p);
    testing::submitKeywords(*p.window, {QStringLiteral("灯具")});
    // The search page is fetched; then a third of the requests are dropped.
    testing::waitUntil([&] { return p.window->taskListModel()->rowCount() == 1; });
    marketsim::Faults drops;
    drops.drop = 0.3;
    sim->setFaults(drops);
    waitForRun(p);
    CollectionTask& task = *p.state->tasks[0];
    ASSERT_EQ(task.model->rowCount(), 30) << "one row per queued member, failed or not";

    // Failed rows: greyed, with a tooltip saying why; the others plain.
    const std::size_t failed = task.model->failedRowCount();
    ASSERT_GT(failed, 0u) << "the drop rate fails some members";
    ASSERT_LT(failed, 30u);
    for (int r = 0; r < task.model->rowCount(); ++r) {
        const QModelIndex cell = task.model->index(r, 0);
        const bool isFailed = task.model->rowFailed(static_cast<std::size_t>(r));
        EXPECT_EQ(task.model->data(cell, Qt::ForegroundRole).isValid(), isFailed) << r;
        const QString tip = task.model->data(cell, Qt::ToolTipRole).toString();
        if (isFailed) {
            EXPECT_TRUE(tip.contains(QStringLiteral("没有采集成功"))) << tip.toStdString();
            // Which request failed, said in Chinese.
            EXPECT_TRUE(tip.contains(QStringLiteral("会员名片：")) ||
                        tip.contains(QStringLiteral("联系方式页面：")))
                << tip.toStdString();
        } else {
            EXPECT_TRUE(tip.isEmpty());
        }
    }
    // The task list and the kept state agree.
    const TaskStatus before = p.state->store().status(task.keyword);
    EXPECT_EQ(before.failed, failed);
    EXPECT_EQ(before.pending, 0u);
    EXPECT_EQ(listCell(p, "灯具", TaskListModel::kState), texts::stateUnfinished());
    EXPECT_EQ(listCell(p, "灯具", TaskListModel::kFailed), QString::number(failed));
    EXPECT_EQ(listCell(p, "灯具", TaskListModel::kDone), QStringLiteral("30"));

    // Resume without faults: only the failed members are asked for again.
    sim->setFaults({});
    sim->resetCounts();
    EXPECT_EQ(p.window->taskCommands().resume(task.keyword), Result::Done);
    waitForRun(p);
    EXPECT_EQ(sim->requestCount(Route::Search), 0u);
    EXPECT_EQ(sim->requestCount(Route::Card), failed);
    expectComplete(p, task, "灯具");
    EXPECT_EQ(p.window->taskListModel()->rowCount(), 1) << "the task keeps its one row";
    EXPECT_EQ(p.state->newSearchCount(), 2) << "the resumed run counts as a new search";
}

TEST_F(TaskCommandsTest, StopKeepsRowsResumeCollectsTheRestRefusalsSayWhy) {
    startSimulator(80, 15);
    Program p;
    start(p);
    testing::submitKeywords(*p.window, {QStringLiteral("水泵")});
    CollectionTask& task = *p.state->tasks[0];
    const std::string kw = task.keyword;
    testing::waitUntil([&] { return task.model->rowCount() >= 5; });
    // The run is held: from now on every answer waits (until the stop below
    // ends the request), however long the refusal boxes take to come and go.
    marketsim::Faults hold;
    hold.delay = 1.0;
    hold.delayMs = 25'000;
    sim->setFaults(hold);
    {
        // Running: 继续采集, 重新采集 and 删除任务 are refused, nothing changes.
        MessageBoxAnswerer answerer;
        TaskCommands& c = p.window->taskCommands();
        EXPECT_EQ(c.resume(kw), Result::Refused);
        EXPECT_EQ(c.recollect(kw), Result::Refused);
        EXPECT_EQ(c.remove(kw), Result::Refused);
        ASSERT_EQ(answerer.seen.size(), 3u);
        EXPECT_EQ(answerer.seen[0].text, texts::alreadyRunningText(QStringLiteral("水泵")));
        EXPECT_EQ(answerer.seen[1].text,
                  texts::stopFirstText(QStringLiteral("水泵"), texts::recollectCommand()));
        EXPECT_EQ(answerer.seen[2].text,
                  texts::stopFirstText(QStringLiteral("水泵"), texts::deleteCommand()));
        EXPECT_EQ(p.window->tabControl()->count(), 2);
    }
    EXPECT_EQ(p.window->taskCommands().stop(kw), Result::Done);
    testing::waitUntil(
        [&] { return listCell(p, "水泵", TaskListModel::kState) == texts::stateStopped(); });
    waitForRun(p);
    const int shown = task.model->rowCount();
    EXPECT_LT(shown, 80) << "stopped before the end";
    EXPECT_EQ(testing::tableRowsUtf8(p.databaseFile(), "水泵").size(),
              static_cast<std::size_t>(shown))
        << "every row shown is stored";
    const TaskStatus stopped = p.state->store().status(kw);
    EXPECT_EQ(stopped.pending, 80u - static_cast<std::size_t>(shown));
    sim->setFaults({});
    {
        MessageBoxAnswerer answerer;
        EXPECT_EQ(p.window->taskCommands().stop(kw), Result::Refused);
        ASSERT_EQ(answerer.seen.size(), 1u);
        EXPECT_EQ(answerer.seen[0].text, texts::notRunningText(QStringLiteral("水泵")));
    }
    EXPECT_EQ(p.window->taskCommands().resume(kw), Result::Done);
    EXPECT_EQ(listCell(p, "水泵", TaskListModel::kState), texts::stateCollecting());
    waitForRun(p);
    expectComplete(p, task, "水泵");
    {
        MessageBoxAnswerer answerer;
        EXPECT_EQ(p.window->taskCommands().resume(kw), Result::Refused);
        ASSERT_EQ(answerer.seen.size(), 1u);
        EXPECT_EQ(answerer.seen[0].text, texts::alreadyCompleteText(QStringLiteral("水泵")));
    }
}

TEST_F(TaskCommandsTest, RecollectAsksFirstThenEmptiesTheTableAndCollectsAnew) {
    Program p;
    start(p);
    CollectionTask& task = collect(p, "led lamp");
    expectComplete(p, task, "led lamp");
    sim->resetCounts();
    {
        MessageBoxAnswerer no(false);
        EXPECT_EQ(p.window->taskCommands().recollect(task.keyword), Result::Cancelled);
        ASSERT_EQ(no.seen.size(), 1u);
        EXPECT_EQ(no.seen[0].text, texts::recollectQuestion(QStringLiteral("led lamp"), 20));
        EXPECT_EQ(no.seen[0].icon, static_cast<int>(QMessageBox::Question));
    }
    EXPECT_EQ(sim->requestCount(Route::Search), 0u) << "answered No: nothing happens";
    EXPECT_EQ(testing::tableRowsUtf8(p.databaseFile(), "led lamp").size(), 20u);
    {
        MessageBoxAnswerer yes;
        EXPECT_EQ(p.window->taskCommands().recollect(task.keyword), Result::Done);
        EXPECT_EQ(task.model->rowCount(), 0) << "the view is emptied at once";
        waitForRun(p);
    }
    EXPECT_EQ(sim->requestCount(Route::Search), 1u);
    EXPECT_EQ(sim->requestCount(Route::Card), 20u);
    expectComplete(p, task, "led lamp");  // 20 rows, not 40
    EXPECT_EQ(p.state->newSearchCount(), 2);
}

TEST_F(TaskCommandsTest, DeleteAsksFirstClosesThePageAndRemovesTableAndState) {
    Program p;
    start(p);
    collect(p, "甲");
    collect(p, "乙");
    const std::string first = gbk::fromUtf8("甲");
    QTabWidget* tabs = p.window->tabControl();
    tabs->setCurrentIndex(2);  // the page of 乙 shows its view
    {
        MessageBoxAnswerer no(false);
        EXPECT_EQ(p.window->taskCommands().remove(first), Result::Cancelled);
    }
    EXPECT_EQ(tabs->count(), 3);
    {
        MessageBoxAnswerer yes;
        EXPECT_EQ(p.window->taskCommands().remove(first), Result::Done);
        ASSERT_EQ(yes.seen.size(), 1u);
        EXPECT_EQ(yes.seen[0].text, texts::deleteQuestion(QStringLiteral("甲"), 20));
    }
    ASSERT_EQ(tabs->count(), 2);
    EXPECT_EQ(tabs->tabText(1), QStringLiteral("乙"));
    EXPECT_EQ(tabs->currentIndex(), 1);
    ASSERT_EQ(p.state->taskViews.size(), 1u);
    EXPECT_TRUE(p.state->taskViews[0]->isVisibleTo(p.window.get()))
        << "the page left current shows its own view";
    EXPECT_EQ(p.state->tasks.size(), 1u);
    EXPECT_EQ(p.window->taskListModel()->rowCount(), 1);
    EXPECT_EQ(p.window->taskListModel()->rowOf(first), -1);
    EXPECT_FALSE(p.state->store().status(first).exists);
    TaskDatabase db;
    ASSERT_TRUE(db.prepareTemporaryDatabase(p.databaseFile()));
    const auto names = db.loadStoredTableNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), first), 0);

    // Deleted, the keyword is a new search again.
    sim->resetCounts();
    CollectionTask& again = collect(p, "甲");
    EXPECT_FALSE(again.reloaded);
    EXPECT_EQ(sim->requestCount(Route::Search), 1u);
    expectComplete(p, again, "甲");
}

TEST_F(TaskCommandsTest, StateOfAnEarlierRunShowsAtStartAndOnReloadAndResumes) {
    Program p;
    // An earlier run left 灯具 with two members collected, one failed and
    // three pending, and 完成 complete.
    const std::string kw = gbk::fromUtf8("灯具");
    const std::vector<std::string> ids = sim->memberIds(kw);
    {
        TaskDatabase db;
        ASSERT_TRUE(db.prepareTemporaryDatabase(p.databaseFile()));
        TaskStateStore store(db);
        for (const std::string& k : {kw, gbk::fromUtf8("完成")}) {
            ASSERT_EQ(db.createTaskTable(p.dir.str() + "/date/", "lingshishuj.mdb", k,
                                         taskTableColumns()),
                      0);
            ASSERT_TRUE(store.beginSearch(k));
        }
        const std::vector<std::string> queue(ids.begin(), ids.begin() + 6);
        ASSERT_TRUE(store.recordQueue(kw, queue));
        ASSERT_TRUE(
            store.recordMember(kw, 1, sim->expectedRecord(ids[0]), MemberState::Collected, 1));
        ASSERT_TRUE(store.recordMember(kw, 2, ContactRecord{}, MemberState::Failed, 4,
                                       "member card: connection dropped"));
        ASSERT_TRUE(
            store.recordMember(kw, 3, sim->expectedRecord(ids[2]), MemberState::Collected, 1));
        ASSERT_TRUE(store.recordQueue(gbk::fromUtf8("完成"), {}));
    }
    start(p);
    EXPECT_EQ(p.window->unfinishedAtStart(), 1);
    EXPECT_EQ(p.window->statusBar()->partText(1), texts::unfinishedAtStartText(1));
    EXPECT_EQ(p.window->statusBar()->partText(0), texts::statusAtStart());

    testing::submitKeywords(*p.window, {QStringLiteral("灯具"), QStringLiteral("完成")});
    // 客服信息 wrote the start texts as it always does.
    EXPECT_EQ(p.window->statusBar()->partText(0), texts::statusReadyToSearch());
    ASSERT_EQ(p.state->tasks.size(), 2u);
    CollectionTask& task = *p.state->tasks[0];
    EXPECT_TRUE(task.reloaded);
    ASSERT_EQ(task.model->rowCount(), 3);
    EXPECT_FALSE(task.model->rowFailed(0));
    EXPECT_TRUE(task.model->rowFailed(1));
    EXPECT_TRUE(task.model->failedReason(1).contains(QStringLiteral("connection dropped")));
    // Only the unfinished one gets a task-list row, saying so.
    ASSERT_EQ(p.window->taskListModel()->rowCount(), 1);
    EXPECT_EQ(listCell(p, "灯具", TaskListModel::kState), texts::stateUnfinished());
    EXPECT_EQ(listCell(p, "灯具", TaskListModel::kTotal), QStringLiteral("6"));
    EXPECT_EQ(listCell(p, "灯具", TaskListModel::kDone), QStringLiteral("3"));
    EXPECT_EQ(listCell(p, "灯具", TaskListModel::kFailed), QStringLiteral("1"));

    sim->resetCounts();
    EXPECT_EQ(p.window->taskCommands().resume(kw), Result::Done);
    waitForRun(p);
    EXPECT_EQ(sim->requestCount(Route::Card), 4u) << "three pending, then the failed one";
    ASSERT_EQ(task.model->rowCount(), 6);
    const auto stored = testing::tableRowsUtf8(p.databaseFile(), "灯具");
    ASSERT_EQ(stored.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(task.model->record(i), sim->expectedRecord(ids[i])) << i;
        EXPECT_EQ(stored[i], utf8Fields(sim->expectedRecord(ids[i]))) << i;
    }
    EXPECT_FALSE(task.model->rowFailed(1)) << "the retried row is plain now";
    EXPECT_EQ(listCell(p, "灯具", TaskListModel::kState), texts::stateComplete());
}

TEST_F(TaskCommandsTest, ResumedAndRecollectedRunsCountTowardTenNewSearches) {
    startSimulator(3, 0, 1.0);  // every request dropped: a failed search
    Program p;
    start(p);
    CollectionTask& failedSearch = collect(p, "断网");
    EXPECT_EQ(listCell(p, "断网", TaskListModel::kState), texts::stateSearchFailed());
    EXPECT_EQ(p.state->store().status(failedSearch.keyword).search, SearchState::Failed);
    sim->setFaults({});
    std::vector<QString> nine;
    for (int i = 1; i <= 9; ++i) nine.push_back(QStringLiteral("k%1").arg(i));
    testing::submitKeywords(*p.window, nine);
    waitForRun(p);
    EXPECT_EQ(p.state->newSearchCount(), 10);
    MessageBoxAnswerer answerer;
    EXPECT_EQ(p.window->taskCommands().resume(failedSearch.keyword), Result::Refused);
    EXPECT_EQ(p.window->taskCommands().recollect(gbk::fromUtf8("k1")), Result::Refused);
    ASSERT_EQ(answerer.seen.size(), 2u);
    EXPECT_EQ(answerer.seen[0].text, texts::searchLimitText(10));
    EXPECT_EQ(answerer.seen[1].text, texts::searchLimitText(10));
    EXPECT_EQ(p.state->store().status(failedSearch.keyword).search, SearchState::Failed);
}

TEST_F(TaskCommandsTest, FailedSearchIsResumedBySearchingAgain) {
    startSimulator(20, 0, 1.0);
    Program p;
    start(p);
    CollectionTask& task = collect(p, "断网");
    EXPECT_EQ(task.model->rowCount(), 0);
    EXPECT_EQ(listCell(p, "断网", TaskListModel::kState), texts::stateSearchFailed());
    sim->setFaults({});
    EXPECT_EQ(p.window->taskCommands().resume(task.keyword), Result::Done);
    waitForRun(p);
    expectComplete(p, task, "断网");
}

// 刷新 from the tab's menu: only the members the search page names anew are
// collected, their rows added after the others, shown bold with the time they
// were first collected, and counted in the task list's 新增 until the next
// refresh; refused while the task runs and while it is not complete; a
// search page that fails leaves everything as it was.
TEST_F(TaskCommandsTest, RefreshAddsOnlyTheNewMembersAndMarksThem) {
    startSimulator(20, 30);  // answers take a moment: a refresh is seen running
    Program p;
    start(p);
    p.window->show();
    CollectionTask& task = collect(p, "灯具");
    expectComplete(p, task, "灯具");
    const std::string kw = task.keyword;
    std::vector<std::string> queue = sim->memberIds(kw);

    // Picks 刷新 from the menu of the task's tab.
    QStringList entries;
    auto refreshFromTab = [&] {
        QTabBar* bar = p.window->tabControl()->tabBar();
        const QPoint onTab = bar->tabRect(1).center();
        const bool shown = testing::actWhenUp(
            [&] {
                QContextMenuEvent e(QContextMenuEvent::Mouse, onTab, bar->mapToGlobal(onTab));
                QApplication::sendEvent(bar, &e);
            },
            [] { return qobject_cast<QMenu*>(QApplication::activePopupWidget()); },
            [&](QWidget& w) {
                auto* popup = static_cast<QMenu*>(&w);
                entries.clear();
                for (QAction* a : popup->actions())
                    if (!a->isSeparator()) entries << a->text();
                for (QAction* a : popup->actions()) {
                    if (a->isSeparator()) continue;
                    QTest::keyClick(popup, Qt::Key_Down);
                    if (popup->activeAction() &&
                        popup->activeAction()->text() == texts::refreshCommand())
                        break;
                }
                QTest::keyClick(popup, Qt::Key_Return);
            });
        EXPECT_TRUE(shown) << "no menu came up";
    };
    auto added = [&] { return listCell(p, "灯具", TaskListModel::kAdded); };
    auto newRows = [&] {
        std::vector<int> rows;
        for (int r = 0; r < task.model->rowCount(); ++r) {
            const QVariant font = task.model->data(task.model->index(r, 0), Qt::FontRole);
            if (font.isValid() && font.value<QFont>().bold()) rows.push_back(r);
            EXPECT_EQ(task.model->rowNew(static_cast<std::size_t>(r)), font.isValid()) << r;
        }
        return rows;
    };

    sim->setGeneration(1);
    std::vector<std::string> fresh;
    for (const std::string& id : sim->memberIds(kw))
        if (std::find(queue.begin(), queue.end(), id) == queue.end() &&
            std::find(fresh.begin(), fresh.end(), id) == fresh.end())
            fresh.push_back(id);
    ASSERT_EQ(fresh.size(), 3u);
    sim->resetCounts();
    // Each new member comes on its own: 新增 counts them as they arrive. The
    // answers are slow enough for each to be shown before the next, and for
    // the refresh to be still running when it is asked for again, on a slow
    // platform too (under Wine a window's events take their time).
    marketsim::Faults slow;
    slow.delay = 1.0;
    slow.delayMs = 400;
    sim->setFaults(slow);
    QStringList addedSeen;
    TaskListModel* list = p.window->taskListModel();
    const QMetaObject::Connection watch =
        QObject::connect(list, &QAbstractItemModel::dataChanged, [&] {
            const QString now = added();
            if (addedSeen.isEmpty() || addedSeen.back() != now) addedSeen << now;
        });
    refreshFromTab();
    EXPECT_TRUE(entries.contains(texts::refreshCommand()));
    {
        // Running: a second 刷新 is refused.
        MessageBoxAnswerer answerer;
        EXPECT_EQ(p.window->taskCommands().refresh(kw), Result::Refused);
        ASSERT_EQ(answerer.seen.size(), 1u);
        EXPECT_EQ(answerer.seen[0].text, texts::refreshWhileRunningText(QStringLiteral("灯具")));
    }
    testing::waitUntil([&] { return added() == QStringLiteral("3"); });
    waitForRun(p);
    // 新增 reaches 3 as the last row arrives; the marks come when the run is settled.
    testing::waitUntil([&] { return task.model->rowCount() == 23 && task.model->rowNew(22); });
    QObject::disconnect(watch);
    sim->setFaults({});
    EXPECT_TRUE(addedSeen.contains(QStringLiteral("1")) && addedSeen.contains(QStringLiteral("2")))
        << addedSeen.join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(sim->requestCount(Route::Search), 1u);
    EXPECT_EQ(sim->requestCount(Route::Card), 3u) << "no stored member is fetched again";
    queue.insert(queue.end(), fresh.begin(), fresh.end());
    // 23 rows in queue order, in the view and the table.
    ASSERT_EQ(task.model->rowCount(), 23);
    const auto stored = testing::tableRowsUtf8(p.databaseFile(), "灯具");
    ASSERT_EQ(stored.size(), 23u);
    for (std::size_t i = 0; i < queue.size(); ++i) {
        EXPECT_EQ(task.model->record(i), sim->expectedRecord(queue[i])) << i;
        EXPECT_EQ(stored[i], utf8Fields(sim->expectedRecord(queue[i]))) << i;
    }
    EXPECT_TRUE(p.state->store().status(kw).complete());
    EXPECT_EQ(listCell(p, "灯具", TaskListModel::kState), texts::stateComplete());
    EXPECT_EQ(listCell(p, "灯具", TaskListModel::kTotal), QStringLiteral("23"));
    EXPECT_EQ(newRows(), (std::vector<int>{20, 21, 22}));
    const QString tip = task.model->data(task.model->index(21, 3), Qt::ToolTipRole).toString();
    EXPECT_TRUE(tip.contains(QStringLiteral("首次采集于") +
                             QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd"))))
        << tip.toStdString();
    EXPECT_TRUE(task.model->data(task.model->index(3, 0), Qt::ToolTipRole).toString().isEmpty());

    // The search page fails: the task, its marks and its count stay.
    sim->setGeneration(2);
    marketsim::Faults firstTryFails;
    firstTryFails.failFirst = 1;
    firstTryFails.failKind = marketsim::FailKind::Status500;
    sim->setFaults(firstTryFails);
    EXPECT_EQ(p.window->taskCommands().refresh(kw), Result::Done);
    testing::waitUntil(
        [&] { return listCell(p, "灯具", TaskListModel::kState) == texts::stateRefreshFailed(); });
    waitForRun(p);
    testing::waitUntil([&] { return added() == QStringLiteral("3"); });
    EXPECT_EQ(task.model->rowCount(), 23);
    EXPECT_EQ(newRows(), (std::vector<int>{20, 21, 22}));
    EXPECT_TRUE(p.state->store().status(kw).complete());

    // Again: the page comes, the new members' cards fail. Not complete, the
    // task is not refreshed before it is resumed.
    EXPECT_EQ(p.window->taskCommands().refresh(kw), Result::Done);
    waitForRun(p);
    testing::waitUntil(
        [&] { return listCell(p, "灯具", TaskListModel::kState) == texts::stateUnfinished(); });
    ASSERT_EQ(task.model->rowCount(), 26);
    EXPECT_EQ(task.model->failedRowCount(), 3u);
    EXPECT_TRUE(newRows().empty()) << "failed rows show as failed";
    {
        MessageBoxAnswerer answerer;
        EXPECT_EQ(p.window->taskCommands().refresh(kw), Result::Refused);
        ASSERT_EQ(answerer.seen.size(), 1u);
        EXPECT_EQ(answerer.seen[0].text, texts::refreshIncompleteText(QStringLiteral("灯具")));
    }
    sim->setFaults({});
    EXPECT_EQ(p.window->taskCommands().resume(kw), Result::Done);
    waitForRun(p);
    testing::waitUntil(
        [&] { return listCell(p, "灯具", TaskListModel::kState) == texts::stateComplete(); });
    EXPECT_EQ(task.model->failedRowCount(), 0u);
    EXPECT_EQ(testing::tableRowsUtf8(p.databaseFile(), "灯具").size(), 26u);

    // Nothing new: no card, and the marks of the last refresh go.
    sim->resetCounts();
    EXPECT_EQ(p.window->taskCommands().refresh(kw), Result::Done);
    waitForRun(p);
    testing::waitUntil([&] { return added() == QStringLiteral("0"); });
    EXPECT_EQ(sim->requestCount(Route::Card), 0u);
    EXPECT_EQ(task.model->rowCount(), 26);
    EXPECT_TRUE(newRows().empty());
    EXPECT_EQ(p.state->newSearchCount(), 6) << "each refresh and resume counts as a run";
}

// The menu of a task: on its task-list row by the keyboard (Shift+F10 and
// the Menu key) and by the mouse, and on its tab; each command with its
// shortcut shown; the shortcuts act on the focused row.
TEST_F(TaskCommandsTest, ContextMenuOnRowAndTabWithShortcuts) {
    startSimulator(40, 60);  // still running when the menu is opened, also on slow machines
    Program p;
    start(p);
    p.window->show();
    testing::submitKeywords(*p.window, {QStringLiteral("灯具")});
    CollectionTask& task = *p.state->tasks[0];
    testing::waitUntil([&] { return p.window->taskListModel()->rowCount() == 1; });

    QMenu* menu = p.window->taskCommands().menu();
    const QStringList expected = {texts::stopCommand(), texts::resumeCommand(),
                                  texts::refreshCommand(), texts::recollectCommand(),
                                  texts::deleteCommand()};
    QStringList seen;
    for (QAction* a : menu->actions())
        if (!a->isSeparator()) {
            seen << a->text();
            EXPECT_FALSE(a->shortcut().isEmpty()) << a->text().toStdString();
            EXPECT_TRUE(a->isShortcutVisibleInContextMenu());
        }
    EXPECT_EQ(seen, expected);

    // Opens a menu by `open`, then picks the entry `text` with the arrow keys
    // and Enter, as a keyboard user would.
    QStringList entries;
    auto pickFromMenu = [&](const std::function<void()>& open, const QString& text) {
        const bool shown = testing::actWhenUp(
            open, [] { return qobject_cast<QMenu*>(QApplication::activePopupWidget()); },
            [&](QWidget& w) {
                auto* popup = static_cast<QMenu*>(&w);
                entries.clear();
                for (QAction* a : popup->actions())
                    if (!a->isSeparator()) entries << a->text();
                for (QAction* a : popup->actions()) {
                    if (a->isSeparator()) continue;
                    QTest::keyClick(popup, Qt::Key_Down);
                    if (popup->activeAction() && popup->activeAction()->text() == text) break;
                }
                QTest::keyClick(popup, Qt::Key_Return);
            });
        EXPECT_TRUE(shown) << "no menu came up";
    };

    p.window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(p.window.get()));
    QTableView* list = p.window->taskList();
    list->setFocus();
    list->setCurrentIndex(p.window->taskListModel()->index(0, 0));
    pickFromMenu(
        [&] {
#ifdef Q_OS_WIN
            // Windows itself turns Shift+F10 into a context-menu request
            // (WM_CONTEXTMENU); a key event sent past it opens nothing.
            QContextMenuEvent e(QContextMenuEvent::Keyboard, QPoint(0, 0), list->mapToGlobal(QPoint(0, 0)));
            QApplication::sendEvent(list, &e);
#else
            QTest::keyClick(list, Qt::Key_F10, Qt::ShiftModifier);
#endif
        },
        texts::stopCommand());
    // The row's menu: the task's commands, then those on every task, then
    // those on the store.
    const QStringList everyTask = {texts::exportAllCaption(), texts::importCommand(),
                                   texts::operationLogCommand(), texts::storeSettingsCommand()};
    EXPECT_EQ(entries, expected + everyTask);
    testing::waitUntil(
        [&] { return listCell(p, "灯具", TaskListModel::kState) == texts::stateStopped(); });

    // The Menu key (the platform turns it into a keyboard context-menu
    // request), then 继续采集.
    pickFromMenu(
        [&] {
            QContextMenuEvent e(QContextMenuEvent::Keyboard, QPoint(0, 0), list->mapToGlobal(QPoint(0, 0)));
            QApplication::sendEvent(list, &e);
        },
        texts::resumeCommand());
    EXPECT_TRUE(task.running());
    // The shortcut of 停止采集 on the focused row.
    // (Offscreen, the closed menu leaves no window active: activate again.)
    QApplication::setActiveWindow(p.window.get());
    list->setFocus();
    ASSERT_EQ(QApplication::activeWindow(), p.window.get());
    QTest::keyClick(list, Qt::Key_T, Qt::ControlModifier);
    testing::waitUntil(
        [&] { return listCell(p, "灯具", TaskListModel::kState) == texts::stateStopped(); });
    // Right-click on the tab, then 继续采集; the run goes to the end.
    QTabBar* bar = p.window->tabControl()->tabBar();
    const QPoint onTab = bar->tabRect(1).center();
    pickFromMenu(
        [&] {
            QContextMenuEvent e(QContextMenuEvent::Mouse, onTab, bar->mapToGlobal(onTab));
            QApplication::sendEvent(bar, &e);
        },
        texts::resumeCommand());
    EXPECT_EQ(entries, expected) << "a tab's menu: the task's commands";
    waitForRun(p);
    expectComplete(p, task, "灯具");
    // No menu for the start page's tab.
    bool anyMenu = false;
    QTimer::singleShot(0, [&] {
        if (auto* popup = QApplication::activePopupWidget()) {
            anyMenu = true;
            popup->close();
        }
    });
    const QPoint onStart = bar->tabRect(0).center();
    QContextMenuEvent e(QContextMenuEvent::Mouse, onStart, bar->mapToGlobal(onStart));
    QApplication::sendEvent(bar, &e);
    QCoreApplication::processEvents();
    EXPECT_FALSE(anyMenu);
}

}  // namespace
}  // namespace collector
