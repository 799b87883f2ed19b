// Task pages and views: the page the user selects shows its own view and
// only that one; a new page does not become current by itself; a hidden
// view receives rows.

#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QAbstractItemModelTester>
#include <QTest>

#include "common/gbk_text.h"
#include "common/settings.h"
#include "shell/contact_table_model.h"
#include "shell_test_support.h"
#include "store/sqlite/sqlite_store.h"
#include "store/sqlite/task_database.h"
#include "shell/task_event_relay.h"
#include "shell/task_filter_bar.h"
#include "shell/task_tabs.h"
#include "tools/marketsim/marketsim.h"

namespace collector {
namespace {

using testing::Program;

// Clicks the tab of page `page` as the user does.
void clickPage(MainWindow& w, int page) {
    QTabBar* bar = w.tabControl()->tabBar();
    QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, bar->tabRect(page).center());
}

std::vector<int> visibleViews(const ProgramState& state) {
    std::vector<int> shown;
    for (std::size_t k = 0; k < state.taskViews.size(); ++k)
        if (state.taskViews[k]->isVisible()) shown.push_back(static_cast<int>(k + 1));
    return shown;
}

TEST(TaskTabs, SelectedPageShowsExactlyItsOwnView) {
    Program p;
    p.window->onMainWindowCreated();
    p.window->show();
    // Three reloaded tasks of stored tables, each a page and a view.
    {
        TaskDatabase db;
        ASSERT_TRUE(db.prepareTemporaryDatabase(p.databaseFile()));
        for (const char* name : {"a", "b"})
            ASSERT_EQ(db.createTaskTable(p.dir.str() + "/date/", "lingshishuj.mdb", name,
                                         taskTableColumns()),
                      0);
    }
    testing::submitKeywords(*p.window, {QStringLiteral("123"), QStringLiteral("a"),
                                        QStringLiteral("b")});
    ASSERT_EQ(p.state->taskViews.size(), 3u);
    EXPECT_EQ(p.window->tabControl()->count(), 4);
    EXPECT_EQ(p.window->tabControl()->currentIndex(), 0) << "a new page is not made current";
    EXPECT_TRUE(visibleViews(*p.state).empty());
    EXPECT_TRUE(p.window->noticeBox()->isVisible());
    for (const auto& t : p.state->tasks) EXPECT_FALSE(t->events) << "a reload has no runner";

    struct Step {
        int page;
        std::vector<int> shown;
        bool notice;
        int shownViewNumber;
    };
    const Step steps[] = {
        {2, {2}, false, 2},
        {0, {}, true, 2},   // the start page hides view 2, keeps the number
        {1, {1}, false, 1},
        {3, {3}, false, 3},
        {1, {1}, false, 1},
        {0, {}, true, 1},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.page);
        clickPage(*p.window, s.page);
        EXPECT_EQ(p.window->tabControl()->currentIndex(), s.page);
        EXPECT_EQ(visibleViews(*p.state), s.shown);
        EXPECT_EQ(p.window->noticeBox()->isVisible(), s.notice);
        EXPECT_EQ(p.state->shownViewNumber, s.shownViewNumber);
        if (!s.shown.empty()) {
            QTableView* v = p.state->taskViews[static_cast<std::size_t>(s.shown[0] - 1)];
            // The page area below the tabs: the filter bar, then the view.
            EXPECT_EQ(v->parentWidget()->geometry(), QRect(8, 190, 829, 232));
            EXPECT_EQ(v->geometry(), QRect(0, TaskFilterBar::kHeight, 829, 232 - TaskFilterBar::kHeight));
            EXPECT_EQ(TaskTabs::filterBarOf(v)->geometry(), QRect(0, 0, 829, TaskFilterBar::kHeight));
            EXPECT_EQ(v, p.state->tasks[static_cast<std::size_t>(s.page - 1)]->listView);
        }
    }
}

TEST(TaskTabs, HiddenViewReceivesRowsAndShowsThemWhenSelected) {
    marketsim::Simulator sim;
    ASSERT_TRUE(sim.start());
    setSettings(sim.settings());
    Program p;
    p.window->onMainWindowCreated();
    p.window->show();
    testing::submitKeywords(*p.window, {QStringLiteral("123"), QStringLiteral("灯具")});
    clickPage(*p.window, 1);
    testing::waitUntil([&] { return testing::allTasksDone(*p.state); });
    // The search's view stayed hidden while its rows came in.
    QTableView* view = p.state->taskViews[1];
    EXPECT_FALSE(view->isVisible());
    EXPECT_EQ(view->model()->rowCount(), 20);
    EXPECT_EQ(p.window->tabControl()->currentIndex(), 1);
    clickPage(*p.window, 2);
    EXPECT_TRUE(view->isVisible());
    EXPECT_EQ(visibleViews(*p.state), std::vector<int>{2});
    // Its rows are laid out and painted: the first row is on screen.
    EXPECT_TRUE(view->visualRect(view->model()->index(0, 0)).isValid());
    EXPECT_GT(view->rowAt(5), -1);
}

TEST(TaskTabs, ViewModelPassesTheModelTesterWhileRowsStream) {
    Program p;
    QTableView* view = p.window->tabs()->createTaskListView();
    ContactTableModel* model = TaskTabs::modelOf(view);
    QAbstractItemModelTester tester(model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    std::vector<ContactRecord> batch(5);
    for (std::size_t i = 0; i < 5; ++i) batch[i][kCompany] = gbk::fromUtf8("公司") + std::to_string(i);
    model->appendRows(batch);
    model->appendRows(batch);
    model->appendRows({});
    ASSERT_EQ(model->rowCount(), 10);
    EXPECT_EQ(model->data(model->index(7, 0)).toString(), QStringLiteral("公司2"));
    model->setRows({batch[4]});
    EXPECT_EQ(model->rowCount(), 1);
    EXPECT_EQ(model->data(model->index(0, 0)).toString(), QStringLiteral("公司4"));
}

// A reload packs the rows as the store reads them: the same rows as
// Store::rows(), in queue order, the marks of the rows before gone.
TEST(TaskTabs, ViewModelReloadsAStoredKeywordAsTheStoreReadsIt) {
    Program p;
    SqliteStore store(p.databaseFile());
    ASSERT_TRUE(store.ok()) << store.error();
    const std::string k = gbk::fromUtf8("灯具");
    ASSERT_EQ(store.claimTask(k, ClaimMode::NewSearch).outcome, TaskClaim::Claimed);
    ASSERT_TRUE(store.recordQueue(k, {"m1", "m2", "m3"}));
    ContactRecord first, third;
    first[kCompany] = gbk::fromUtf8("杭州照明有限公司");
    first[kLoginId] = "m1";
    first[kAddress] = gbk::fromUtf8("浙江省杭州市");
    third[kCompany] = gbk::fromUtf8("宁波灯具厂");
    third[kLoginId] = "m3";  // every other field empty
    ASSERT_TRUE(store.recordMember(k, 3, third, MemberState::Collected, 1));
    ASSERT_TRUE(store.recordMember(k, 2, ContactRecord{}, MemberState::Failed, 2, "timed out"));
    ASSERT_TRUE(store.recordMember(k, 1, first, MemberState::Collected, 1));

    QTableView* view = p.window->tabs()->createTaskListView();
    ContactTableModel* model = TaskTabs::modelOf(view);
    QAbstractItemModelTester tester(model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    model->setRows(std::vector<ContactRecord>(5));
    model->setRowFailed(4, true, QStringLiteral("x"));
    EXPECT_EQ(model->reload(store, k), 3u);
    ASSERT_EQ(model->rowCount(), 3);
    EXPECT_EQ(model->records(), (std::vector<ContactRecord>{first, ContactRecord{}, third}));
    EXPECT_EQ(model->records(), store.rows(k));
    EXPECT_EQ(model->failedRowCount(), 0u);
    EXPECT_EQ(model->data(model->index(2, 0)).toString(), QStringLiteral("宁波灯具厂"));
    EXPECT_EQ(model->reload(store, "nothing here"), 0u);
    EXPECT_EQ(model->rowCount(), 0);
}

}  // namespace
}  // namespace collector
