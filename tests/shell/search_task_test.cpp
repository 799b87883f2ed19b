// Search tasks end to end: the search window, new searches against the
// simulator over real HTTP, reloads from the real database file, refused
// keywords, the limits and the failures.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <filesystem>
#include <fstream>

#include "collect/task_runner.h"
#include "store/sqlite/task_database.h"
#include "store/sqlite/task_state.h"
#include "common/gbk_text.h"
#include "common/settings.h"
#include "shell/contact_table_model.h"
#include "shell/search_window.h"
#include "shell_test_support.h"
#include "shell/shell_texts.h"
#include "shell/status_texts_bar.h"
#include "shell/task_commands.h"
#include "shell/task_creator.h"
#include "shell/task_event_relay.h"
#include "shell/task_list_model.h"
#include "shell/task_tabs.h"
#include "tools/marketsim/marketsim.h"

namespace collector {
namespace {

using marketsim::Route;
using marketsim::Simulator;
using testing::MessageBoxAnswerer;
using testing::Program;
using testing::SubmitBy;

class SearchTask : public ::testing::Test {
protected:
    void SetUp() override { startSimulator(20); }

    void startSimulator(int members, int latencyMs = 0) {
        marketsim::Options o;
        o.members = members;
        o.latencyMs = latencyMs;
        sim = std::make_unique<Simulator>(o);
        ASSERT_TRUE(sim->start());
        setSettings(sim->settings());
    }

    std::size_t marketRequests() const {
        return sim->requestCount(Route::Search) + sim->requestCount(Route::Card) +
               sim->requestCount(Route::Contact);
    }

    std::unique_ptr<Simulator> sim;
};

std::vector<std::string> utf8Fields(const ContactRecord& r) {
    std::vector<std::string> out;
    for (const auto& f : r.fields) out.push_back(gbk::toUtf8(f));
    return out;
}

TEST_F(SearchTask, NewSearchEndToEndByEnterAndByButton) {
    struct Case {
        const char* keyword;
        SubmitBy how;
    };
    const Case cases[] = {{"灯具", SubmitBy::EnterKey}, {"led lamp", SubmitBy::SubmitButton}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keyword);
        Program p;
        p.window->onMainWindowCreated();
        const std::string keyword = testing::gbkOf(c.keyword);
        QString keptText;
        bool stillOpen = false;
        testing::withSearchWindow(*p.window, [&](SearchWindow& s) {
            testing::typeAndSubmit(s, QString::fromUtf8(c.keyword), c.how);
            keptText = s.keywordBox()->text();
            stillOpen = s.isVisible();
        });
        EXPECT_TRUE(stillOpen) << "the search window stays open after a submit";
        EXPECT_EQ(keptText, QString::fromUtf8(c.keyword));
        ASSERT_EQ(p.state->tasks.size(), 1u);
        testing::waitUntil([&] { return testing::allTasksDone(*p.state); });

        const CollectionTask& task = *p.state->tasks[0];
        EXPECT_EQ(task.keyword, keyword);
        EXPECT_FALSE(task.reloaded);
        const std::vector<std::string> ids = sim->memberIds(keyword);
        ASSERT_EQ(ids.size(), 20u);
        // Rows in queue order, each as the extraction rules give it.
        ASSERT_EQ(static_cast<std::size_t>(task.model->rowCount()), ids.size());
        for (std::size_t i = 0; i < ids.size(); ++i)
            EXPECT_EQ(task.model->record(i), sim->expectedRecord(ids[i])) << "row " << i;
        // Shown as text: a GBK cell comes out as the same characters.
        const QString company = task.model->data(task.model->index(0, 0)).toString();
        EXPECT_EQ(company.toUtf8().toStdString(), gbk::toUtf8(task.model->record(0)[0]));

        // The task list: name, total and done.
        ASSERT_EQ(p.window->taskListModel()->rowCount(), 1);
        EXPECT_EQ(p.window->taskListModel()->cellText(0, 0), QString::fromUtf8(c.keyword));
        EXPECT_EQ(p.window->taskListModel()->cellText(0, 1), QStringLiteral("20"));
        EXPECT_EQ(p.window->taskListModel()->cellText(0, 2), QStringLiteral("20"));
        // The status texts the run left behind.
        EXPECT_EQ(p.window->statusBar()->partText(0), QStringLiteral("状态：加载完成"));
        EXPECT_EQ(p.window->statusBar()->partText(1), QStringLiteral("20位用户信息分析完成可以导出"));
        // A page captioned with the keyword, not made current.
        ASSERT_EQ(p.window->tabControl()->count(), 2);
        EXPECT_EQ(p.window->tabControl()->tabText(1), QString::fromUtf8(c.keyword));
        EXPECT_EQ(p.window->tabControl()->currentIndex(), 0);

        // Every row is in the database, in the same order.
        EXPECT_EQ(task.events->storedRows(), ids.size());
        const auto stored = testing::tableRowsUtf8(p.databaseFile(), c.keyword);
        ASSERT_EQ(stored.size(), ids.size());
        for (std::size_t i = 0; i < ids.size(); ++i)
            EXPECT_EQ(stored[i], utf8Fields(sim->expectedRecord(ids[i]))) << "stored row " << i;
    }
}

TEST_F(SearchTask, ProgressTextsArriveInTheOrderTheRunIssuedThem) {
    Program p;
    p.window->onMainWindowCreated();
    // A relay of our own on the window's status bar, fed as a worker would.
    TaskEventRelay relay("k", nullptr, nullptr, *p.window->taskListModel(), *p.window->statusBar());
    std::thread worker([&] {
        relay.status(0, gbk::fromUtf8("状态：加载数据，请稍等。。。。"));
        relay.status(0, gbk::fromUtf8("状态：加载完成"));
        relay.started(3);
        for (std::size_t i = 1; i <= 3; ++i) {
            relay.status(1, gbk::fromUtf8("正在分析用户") + std::to_string(i) + "/3" +
                                gbk::fromUtf8("位的信息"));
            relay.recordCollected(i, ContactRecord{});
        }
        relay.status(1, "3" + gbk::fromUtf8("位用户信息分析完成可以导出"));
        relay.finished(3);
    });
    worker.join();
    testing::waitUntil([&] { return relay.finishShown(); });
    EXPECT_EQ(p.window->statusBar()->partText(0), QStringLiteral("状态：加载完成"));
    EXPECT_EQ(p.window->statusBar()->partText(1), QStringLiteral("3位用户信息分析完成可以导出"));
    EXPECT_EQ(p.window->taskListModel()->cellText(0, 1), QStringLiteral("3"));
    EXPECT_EQ(p.window->taskListModel()->cellText(0, 2), QStringLiteral("3"));
    EXPECT_EQ(relay.storedRows(), 0u);
}

TEST_F(SearchTask, OtherKeysInTheKeywordBoxDoNothing) {
    Program p;
    p.window->onMainWindowCreated();
    testing::withSearchWindow(*p.window, [&](SearchWindow& s) {
        s.keywordBox()->setText(QStringLiteral("灯具"));
        for (Qt::Key key : {Qt::Key_A, Qt::Key_Space, Qt::Key_F5, Qt::Key_Tab, Qt::Key_Down})
            QTest::keyClick(s.keywordBox(), key);
    });
    EXPECT_TRUE(p.state->tasks.empty());
    EXPECT_EQ(p.window->tabControl()->count(), 1);
    EXPECT_EQ(marketRequests(), 0u);
}

TEST_F(SearchTask, StoredKeywordIsReloadedWhateverItsAsciiLetterCase) {
    // Rows stored by an earlier run of the program.
    std::vector<ContactRecord> storedRows(3);
    for (std::size_t r = 0; r < 3; ++r)
        for (std::size_t f = 0; f < 12; ++f)
            storedRows[r][f] = gbk::fromUtf8("值") + std::to_string(r) + "-" + std::to_string(f);
    storedRows[2] = storedRows[1];  // duplicates stay duplicates
    storedRows[0][kPostcode] = "012345";

    struct Case {
        const char* submitted;
        bool reloaded;
        std::size_t rows;
        const char* caption;
    };
    const Case cases[] = {
        {"Lamp", true, 3, "Lamp"},
        // The file does not tell table names apart by ASCII letter case:
        // lamp is the stored Lamp, shown under its stored name.
        {"lamp", true, 3, "Lamp"},
        {"123", true, 0, "123"},  // the table the first start made
        {"灯具", true, 3, "灯具"},
        {"Lamps", false, 20, "Lamps"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.submitted);
        Program p;
        {
            TaskDatabase db;
            ASSERT_TRUE(db.prepareTemporaryDatabase(p.databaseFile()));
            for (const char* table : {"Lamp", "灯具"}) {
                const std::string name = gbk::fromUtf8(table);
                ASSERT_EQ(db.createTaskTable(p.dir.str() + "/date/", "lingshishuj.mdb", name,
                                             taskTableColumns()),
                          0);
                for (const auto& r : storedRows) ASSERT_TRUE(db.insertContactRow(name, r));
            }
        }
        p.window->onMainWindowCreated();
        sim->resetCounts();
        testing::submitKeywords(*p.window, {QString::fromUtf8(c.submitted)});
        testing::waitUntil([&] { return testing::allTasksDone(*p.state); });
        ASSERT_EQ(p.state->tasks.size(), 1u);
        const CollectionTask& task = *p.state->tasks[0];
        EXPECT_EQ(task.reloaded, c.reloaded);
        EXPECT_EQ(task.model->rowCount(), static_cast<int>(c.rows));
        EXPECT_EQ(p.window->tabControl()->count(), 2);
        EXPECT_EQ(p.window->tabControl()->tabText(1), QString::fromUtf8(c.caption));
        if (c.reloaded) {
            EXPECT_EQ(marketRequests(), 0u) << "a reload fetches nothing";
            EXPECT_EQ(p.window->taskListModel()->rowCount(), 0);
            EXPECT_EQ(task.runner, nullptr);
            if (c.rows == 3) {
                EXPECT_EQ(task.model->records(), storedRows);
            }
        } else {
            EXPECT_GT(sim->requestCount(Route::Search), 0u);
            EXPECT_EQ(p.window->taskListModel()->rowCount(), 1);
        }
    }
}

TEST_F(SearchTask, KeywordWithATaskInThisRunIsRefusedNamingTheTask) {
    Program p;
    p.window->onMainWindowCreated();
    MessageBoxAnswerer answerer;
    // The same new keyword twice in one opening, then again in a later
    // opening (when its table is stored): one task, every row stored once.
    testing::submitKeywords(*p.window, {QStringLiteral("灯具"), QStringLiteral("灯具")});
    testing::waitUntil([&] { return testing::allTasksDone(*p.state); });
    testing::submitKeywords(*p.window, {QStringLiteral("123"), QStringLiteral("灯具"), QStringLiteral("123")});
    ASSERT_EQ(answerer.seen.size(), 3u);
    EXPECT_EQ(answerer.seen[0].text, texts::duplicateTaskText(1, QStringLiteral("灯具")));
    EXPECT_TRUE(answerer.seen[0].text.contains(QStringLiteral("第1个任务")));
    EXPECT_EQ(answerer.seen[1].text, texts::duplicateTaskText(1, QStringLiteral("灯具")));
    EXPECT_EQ(answerer.seen[2].text, texts::duplicateTaskText(2, QStringLiteral("123")));
    ASSERT_EQ(p.state->tasks.size(), 2u);
    EXPECT_EQ(p.window->tabControl()->count(), 3);
    EXPECT_EQ(sim->requestCount(Route::Search), 1u);
    EXPECT_EQ(testing::tableRowsUtf8(p.databaseFile(), "灯具").size(), 20u);
}

// A message box dismissed with Enter gets the key's press; its release then
// reaches 编辑框1, and must not submit again (the box would come back at
// once, for ever).
TEST_F(SearchTask, EnterThatDismissesAMessageBoxDoesNotSubmitAgain) {
    Program p;
    p.window->onMainWindowCreated();
    int boxes = 0;
    testing::withSearchWindow(*p.window, [&](SearchWindow& s) {
        QTimer answer;
        QObject::connect(&answer, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible()) return;
            ++boxes;
            if (boxes > 3) {  // the loop: end it so the test can say so
                box->button(QMessageBox::Ok)->click();
                return;
            }
            // Enter pressed in the box closes it; the release goes where the
            // focus is then, 编辑框1.
            QTest::keyPress(box, Qt::Key_Return);
            QTimer::singleShot(0, s.keywordBox(),
                               [&] { QTest::keyRelease(s.keywordBox(), Qt::Key_Return); });
        });
        answer.start(5);
        // An empty keyword and one outside GB2312 (a refusal each), and the
        // table that cannot be prepared ("失败").
        for (const QString& k : {QString(), QStringLiteral("燈具"), QStringLiteral("sqlite_x")}) {
            boxes = 0;
            testing::typeAndSubmit(s, k, testing::SubmitBy::EnterKey);
            for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
            EXPECT_EQ(boxes, 1) << k.toStdString();
        }
        // Enter pressed and released in 编辑框1 still submits.
        testing::typeAndSubmit(s, QStringLiteral("灯具"), testing::SubmitBy::EnterKey);
    });
    EXPECT_EQ(p.state->tasks.size(), 1u);
    testing::waitUntil([&] { return testing::allTasksDone(*p.state); });
}

TEST(KeywordCheck, EmptyOrOutsideGb2312IsRefused) {
    struct Case {
        QString keyword;
        bool accepted;
    };
    const Case cases[] = {
        {QString(), false},
        {QStringLiteral("灯具"), true},
        {QStringLiteral("led lamp"), true},
        {QStringLiteral(" 123 "), true},  // not trimmed
        {QStringLiteral("O'Brien"), true},
        {QStringLiteral("燈具"), false},       // GBK has 燈, GB2312 does not
        {QStringLiteral("灯\u4DB5"), false},   // no GBK code at all
        {QStringLiteral("\U0001F600"), false},
        {QStringLiteral("한국"), false},
        // The task state's own names, in any letter case.
        {QStringLiteral("MSysFoo"), false},
        {QStringLiteral("msystasks"), false},
        {QStringLiteral("MSy"), true},
    };
    for (const Case& c : cases) {
        std::string gbk;
        const QString refusal = checkKeyword(c.keyword, &gbk);
        EXPECT_EQ(refusal.isEmpty(), c.accepted) << c.keyword.toStdString();
        if (c.accepted) {
            EXPECT_EQ(fromGbk(gbk), c.keyword);
        }
    }
    EXPECT_EQ(checkKeyword(QString(), nullptr), texts::emptyKeywordText());
    EXPECT_EQ(checkKeyword(QStringLiteral("燈"), nullptr), texts::keywordOutsideGb2312Text());
    EXPECT_EQ(checkKeyword(QStringLiteral("MSysMembers"), nullptr), texts::reservedKeywordText());
}

TEST_F(SearchTask, AKeywordAnotherProgramIsCollectingIsJoined) {
    Program p;
    p.window->onMainWindowCreated();
    // Another machine's program holds the task, its heartbeat fresh; it has
    // claimed none of its members yet.
    const std::string keyword = gbk::fromUtf8("灯具");
    ProcessIdentity other;
    other.host = "another-machine";
    other.pid = 77;
    other.start = 1;
    {
        TaskDatabase db;
        ASSERT_TRUE(db.prepareTemporaryDatabase(p.databaseFile()));
        TaskStateStore elsewhere(db, other);
        ASSERT_TRUE(elsewhere.claimTask(keyword, ClaimMode::NewSearch));
        ASSERT_TRUE(elsewhere.recordQueue(keyword, {"a1", "a2"}));
    }
    MessageBoxAnswerer answerer;
    testing::submitKeywords(*p.window, {QStringLiteral("灯具")});
    // No refusal: the window shares the members and collects what it claims.
    EXPECT_TRUE(answerer.seen.empty());
    ASSERT_EQ(p.state->tasks.size(), 1u);
    testing::waitUntil([&] { return testing::allTasksDone(*p.state); });
    EXPECT_EQ(p.state->tasks[0]->model->rowCount(), 2);
    EXPECT_EQ(marketRequests(), 4u) << "two cards and two contact pages, no search";
    TaskDatabase db;
    ASSERT_TRUE(db.prepareTemporaryDatabase(p.databaseFile()));
    TaskStateStore reader(db);
    EXPECT_EQ(reader.status(keyword).collected, 2u);
    // The other program still holds the task (its search, its end).
    ASSERT_TRUE(reader.holder(keyword));
    EXPECT_EQ(reader.holder(keyword)->host, "another-machine");
}

TEST_F(SearchTask, RefusedKeywordSaysWhyAndCreatesNothing) {
    Program p;
    p.window->onMainWindowCreated();
    MessageBoxAnswerer answerer;
    testing::submitKeywords(*p.window, {QString(), QStringLiteral("燈具")});
    ASSERT_EQ(answerer.seen.size(), 2u);
    EXPECT_EQ(answerer.seen[0].text, texts::emptyKeywordText());
    EXPECT_EQ(answerer.seen[1].text, texts::keywordOutsideGb2312Text());
    EXPECT_EQ(answerer.seen[1].title, QStringLiteral("信息："));
    EXPECT_TRUE(p.state->tasks.empty());
    EXPECT_EQ(p.window->tabControl()->count(), 1);
    EXPECT_EQ(marketRequests(), 0u);
    EXPECT_EQ(testing::tableRowsUtf8(p.databaseFile(), "燈具").size(), 0u);
}

TEST_F(SearchTask, TableThatCannotBePreparedSaysFailedAndStartsNothing) {
    Program p;
    p.window->onMainWindowCreated();
    MessageBoxAnswerer answerer;
    // SQLite keeps names beginning with sqlite_ for itself.
    testing::submitKeywords(*p.window, {QStringLiteral("sqlite_x")});
    ASSERT_EQ(answerer.seen.size(), 1u);
    EXPECT_EQ(answerer.seen[0].text, QStringLiteral("失败"));
    EXPECT_EQ(answerer.seen[0].title, QStringLiteral("信息："));
    EXPECT_EQ(answerer.seen[0].icon, static_cast<int>(QMessageBox::NoIcon)) << "the box has no icon";
    EXPECT_TRUE(p.state->tasks.empty());
    EXPECT_EQ(p.window->tabControl()->count(), 1);
    EXPECT_TRUE(p.state->taskViews.empty());
    EXPECT_EQ(marketRequests(), 0u);
}

TEST_F(SearchTask, UnusableDatabaseIsSaidOnceAndCollectionRunsOn) {
    Program p(false);
    // A plain file where the date folder should be.
    std::ofstream(p.dir / "date") << "not a folder";
    MessageBoxAnswerer answerer;
    p.window->onMainWindowCreated();
    ASSERT_EQ(answerer.seen.size(), 1u);
    EXPECT_TRUE(answerer.seen[0].text.startsWith(
        QStringLiteral("临时数据库无法使用，采集到的资料将不会保存")));
    EXPECT_FALSE(p.state->databaseUsable());
    testing::submitKeywords(*p.window, {QStringLiteral("灯具"), QStringLiteral("123")});
    testing::waitUntil([&] { return testing::allTasksDone(*p.state); });
    EXPECT_EQ(answerer.seen.size(), 1u) << "said once only";
    ASSERT_EQ(p.state->tasks.size(), 2u);
    for (const auto& t : p.state->tasks) {
        EXPECT_FALSE(t->reloaded);  // nothing is stored, so nothing reloads
        EXPECT_EQ(t->model->rowCount(), 20);
        EXPECT_EQ(t->events->storedRows(), 0u);
    }
    // Nothing kept, nothing to resume or re-collect; deleting closes the page.
    TaskCommands& commands = p.window->taskCommands();
    const std::string kw = gbk::fromUtf8("灯具");
    EXPECT_EQ(commands.resume(kw), TaskCommands::Result::Refused);
    EXPECT_EQ(commands.recollect(kw), TaskCommands::Result::Refused);
    ASSERT_EQ(answerer.seen.size(), 3u);
    EXPECT_EQ(answerer.seen[1].text, texts::needsDatabaseText());
    EXPECT_EQ(answerer.seen[2].text, texts::needsDatabaseText());
    EXPECT_EQ(commands.remove(kw), TaskCommands::Result::Done);
    EXPECT_EQ(p.window->tabControl()->count(), 2);
    EXPECT_EQ(p.state->tasks.size(), 1u);
}

TEST_F(SearchTask, FiftyFirstTaskAndEleventhNewSearchAreRefused) {
    startSimulator(0);  // empty result pages: the searches end at once
    Program p;
    p.window->onMainWindowCreated();
    MessageBoxAnswerer answerer;
    std::vector<QString> keywords;
    for (int i = 1; i <= 10; ++i) keywords.push_back(QStringLiteral("k%1").arg(i));
    keywords.push_back(QStringLiteral("k11"));
    testing::submitKeywords(*p.window, keywords);
    ASSERT_EQ(answerer.seen.size(), 1u);
    EXPECT_EQ(answerer.seen[0].text, texts::searchLimitText(10));
    EXPECT_EQ(p.state->tasks.size(), 10u);
    EXPECT_EQ(p.window->tabControl()->count(), 11);
    EXPECT_EQ(p.state->taskViews.size(), 10u);
    testing::waitUntil([&] { return testing::allTasksDone(*p.state); });
    EXPECT_EQ(sim->requestCount(Route::Search), 10u) << "the refused search fetched nothing";

    // Reloads still count as tasks up to fifty in all.
    {
        TaskDatabase db;
        ASSERT_TRUE(db.prepareTemporaryDatabase(p.databaseFile()));
        for (int i = 1; i <= 41; ++i)
            ASSERT_EQ(db.createTaskTable(p.dir.str() + "/date/", "lingshishuj.mdb",
                                         "r" + std::to_string(i), taskTableColumns()),
                      0);
    }
    std::vector<QString> reloads;
    for (int i = 1; i <= 41; ++i) reloads.push_back(QStringLiteral("r%1").arg(i));
    reloads.push_back(QStringLiteral("k12"));
    testing::submitKeywords(*p.window, reloads);
    ASSERT_EQ(answerer.seen.size(), 3u);
    EXPECT_EQ(answerer.seen[1].text, texts::taskLimitText(50));
    EXPECT_EQ(answerer.seen[2].text, texts::taskLimitText(50));
    EXPECT_EQ(p.state->tasks.size(), 50u);
    EXPECT_EQ(p.window->tabControl()->count(), 51);
    EXPECT_EQ(p.state->taskViews.size(), 50u);
    EXPECT_EQ(sim->requestCount(Route::Search), 10u);
    EXPECT_EQ(p.window->tabControl()->currentIndex(), 0);
}

}  // namespace
}  // namespace collector
