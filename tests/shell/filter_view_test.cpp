// Working the list of a task page: the filter bar (text and switches, Ctrl+L,
// Esc), sorting by clicks on the column titles, rows arriving while a view is
// sorted and filtered, Ctrl+C and the row menu's copy commands, and the export
// of what a filtered view shows, read back by openpyxl.

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QSignalSpy>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <algorithm>
#include <numeric>

#include "common/gbk_text.h"
#include "common/settings.h"
#include "export_test_support.h"
#include "shell/contact_filter_model.h"
#include "shell/contact_table_model.h"
#include "shell/export_command.h"
#include "shell/shell_texts.h"
#include "shell/status_texts_bar.h"
#include "shell/task_filter_bar.h"
#include "shell/task_tabs.h"
#include "shell/toolbar.h"
#include "shell_test_support.h"
#include "store/sqlite/task_database.h"
#include "tools/marketsim/marketsim.h"

namespace collector {
namespace {

using testing::MessageBoxAnswerer;
using testing::Program;

struct Row {
    const char* company;
    const char* login;
    const char* mobile;
    bool failed;
};
// 癮 is B0 61 and 丄 81 41 in GBK: their second bytes are the codes of "a"
// and "A", which a byte search would find.
const Row kRows[] = {
    {"杭州灯具有限公司", "hzdj", "13800000001", false},
    {"宁波五金厂", "NBWJ", "", false},
    {"癮丄贸易公司", "x1", "13900000002", true},
    {"上海灯具城", "shdj", "", true},
    {"ABC照明", "abc", "15000000003", false},
    {"北京茶叶\t行", "bjcy", "", false},
};
constexpr int kRowCount = 6;

ContactRecord recordOf(int r) {
    ContactRecord rec;
    for (std::size_t f = 0; f < kContactFieldCount; ++f)
        rec[f] = gbk::fromUtf8("字段") + std::to_string(r) + "." + std::to_string(f);
    rec[kCompany] = gbk::fromUtf8(kRows[r].company);
    rec[kLoginId] = kRows[r].login;
    rec[kMobile] = kRows[r].mobile;
    return rec;
}

// A stored table "名单" with the six rows, reloaded as task 1 and shown.
struct ListProgram : Program {
    QTableView* view = nullptr;
    ContactTableModel* contacts = nullptr;
    ContactFilterModel* shown = nullptr;
    TaskFilterBar* bar = nullptr;

    ListProgram() {
        {
            TaskDatabase db;
            EXPECT_TRUE(db.prepareTemporaryDatabase(databaseFile()));
            const std::string name = gbk::fromUtf8("名单");
            EXPECT_EQ(db.createTaskTable(dir.str() + "/date/", "lingshishuj.mdb", name,
                                         taskTableColumns()),
                      0);
            for (int r = 0; r < kRowCount; ++r) EXPECT_TRUE(db.insertContactRow(name, recordOf(r)));
        }
        window->show();
        window->onMainWindowCreated();
        testing::submitKeywords(*window, {QStringLiteral("名单")});
        view = state->taskViews.at(0);
        contacts = TaskTabs::modelOf(view);
        shown = TaskTabs::filterOf(view);
        bar = TaskTabs::filterBarOf(view);
        for (int r = 0; r < kRowCount; ++r)
            if (kRows[r].failed) contacts->setRowFailed(static_cast<std::size_t>(r), true, QStringLiteral("member card: HTTP 503"));
        QTabBar* tabs = window->tabControl()->tabBar();
        QTest::mouseClick(tabs, Qt::LeftButton, Qt::NoModifier, tabs->tabRect(1).center());
    }

    // The rows the view shows, as their numbers in kRows, top to bottom.
    std::vector<int> shownRows() const {
        std::vector<int> out;
        for (int r = 0; r < view->model()->rowCount(); ++r) {
            const QString login = view->model()->index(r, kLoginId).data().toString();
            for (int k = 0; k < kRowCount; ++k)
                if (login == QString::fromUtf8(kRows[k].login)) out.push_back(k);
        }
        return out;
    }

    void clickTitle(int column) {
        QHeaderView* header = view->horizontalHeader();
        QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier,
                          QPoint(header->sectionViewportPosition(column) + 5, header->height() / 2));
    }

    QString rowCountText() const { return window->statusBar()->rowCountText(); }
};

// Types `text` one character at a time, as key events carrying it (QTest's
// own typing knows only ASCII).
void typeText(QWidget* w, const QString& text) {
    for (QChar c : text) {
        QTest::sendKeyEvent(QTest::Press, w, Qt::Key_unknown, QString(c), Qt::NoModifier);
        QTest::sendKeyEvent(QTest::Release, w, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
}

TEST(FilterView, TextAndSwitchesShowTheMatchingRowsAndTheStatusBarCountsThem) {
    ListProgram p;
    EXPECT_EQ(p.rowCountText(), QStringLiteral("共 6 行"));
    struct Case {
        const char* text;
        bool mobileOnly, hideFailed;
        std::vector<int> rows;
    };
    const Case cases[] = {
        {"", false, false, {0, 1, 2, 3, 4, 5}},
        {"灯具", false, false, {0, 3}},
        {"  灯具 ", false, false, {0, 3}},      // blanks around the text do not count
        {"灯具", false, true, {0}},
        {"", true, false, {0, 2, 4}},
        {"", true, true, {0, 4}},
        {"abc", false, false, {4}},             // the company ABC照明 and the login abc
        {"ABC", false, false, {4}},             // ASCII case is ignored
        {"a", false, false, {4}},               // not the second bytes of 癮 and 丄
        {"A", false, false, {4}},
        {"丄贸", false, false, {2}},
        {"具有", false, false, {0}},
        {"厂字段", false, false, {}},            // across two cells: no match
        {"138000", false, false, {0}},
        {"字段5.6", false, false, {5}},
        {"😀", false, false, {}},              // outside GBK: nothing can hold it
        {"不存在的文字", false, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        p.bar->mobileOnlyBox()->setChecked(c.mobileOnly);
        p.bar->hideFailedBox()->setChecked(c.hideFailed);
        p.bar->textBox()->setText(QString::fromUtf8(c.text));
        EXPECT_EQ(p.shownRows(), c.rows);
        const bool filtered = QString::fromUtf8(c.text).trimmed().size() > 0 || c.mobileOnly || c.hideFailed;
        EXPECT_EQ(p.rowCountText(), filtered ? QStringLiteral("显示 %1 行，共 6 行").arg(c.rows.size())
                                             : QStringLiteral("共 6 行"));
    }
    // Typing on narrows, deleting widens again, one key at a time.
    p.bar->textBox()->clear();
    p.bar->mobileOnlyBox()->setChecked(false);
    p.bar->hideFailedBox()->setChecked(false);
    typeText(p.bar->textBox(), QStringLiteral("上海灯"));
    EXPECT_EQ(p.shownRows(), std::vector<int>{3});
    QTest::keyClick(p.bar->textBox(), Qt::Key_Backspace);
    QTest::keyClick(p.bar->textBox(), Qt::Key_Backspace);
    EXPECT_EQ(p.shownRows(), (std::vector<int>{3}));
    QTest::keyClick(p.bar->textBox(), Qt::Key_Backspace);
    EXPECT_EQ(p.shownRows(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    // Only the view changed: the task's rows are as they were.
    for (int r = 0; r < kRowCount; ++r) EXPECT_EQ(p.contacts->record(static_cast<std::size_t>(r)), recordOf(r));
    // The start page has no rows to count.
    QTabBar* tabs = p.window->tabControl()->tabBar();
    QTest::mouseClick(tabs, Qt::LeftButton, Qt::NoModifier, tabs->tabRect(0).center());
    EXPECT_EQ(p.rowCountText(), QString());
}

TEST(FilterView, CtrlLFocusesTheFilterEscClearsItThenClosesTheWindow) {
    ListProgram p;
    p.window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(p.window.get()));
    p.view->setFocus();
    QTest::keyClick(p.window.get(), Qt::Key_L, Qt::ControlModifier);
    EXPECT_TRUE(p.bar->textBox()->hasFocus());
    typeText(QApplication::focusWidget(), QStringLiteral("灯具"));
    EXPECT_EQ(p.shownRows(), (std::vector<int>{0, 3}));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_EQ(p.bar->textBox()->text(), QString());
    EXPECT_EQ(p.shownRows().size(), 6u);
    EXPECT_FALSE(p.window->closed()) << "the first Esc only empties the filter";
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_TRUE(p.window->closed()) << "in an empty filter Esc closes the window, as elsewhere";
}

TEST(FilterView, TitleClicksSortUpDownAndBackByTwoColumnsKeepingTheSelection) {
    ListProgram p;
    QAbstractItemModelTester tester(p.shown, QAbstractItemModelTester::FailureReportingMode::Fatal);
    // The row x1 is selected and stays selected through every order.
    p.view->selectRow(2);
    struct Step {
        int column;
        std::vector<int> rows;
        int indicator;
    };
    const Step steps[] = {
        // 用户账号 in GBK byte order: capitals before small letters.
        {kLoginId, {1, 4, 5, 0, 3, 2}, kLoginId},
        {kLoginId, {2, 3, 0, 5, 4, 1}, kLoginId},
        {kLoginId, {0, 1, 2, 3, 4, 5}, -1},  // queue order again
        // 移动电话: empty cells last, in either order, in queue order.
        {kMobile, {0, 2, 4, 1, 3, 5}, kMobile},
        {kMobile, {4, 2, 0, 1, 3, 5}, kMobile},
        {kMobile, {0, 1, 2, 3, 4, 5}, -1},
        // 公司名称: Latin first, then the characters by pinyin (yin, bei,
        // hang, ning, shang).
        {kCompany, {4, 2, 5, 0, 1, 3}, kCompany},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.column);
        p.clickTitle(s.column);
        EXPECT_EQ(p.shownRows(), s.rows);
        EXPECT_EQ(p.view->horizontalHeader()->sortIndicatorSection(), s.indicator);
        const QModelIndexList selected = p.view->selectionModel()->selectedRows();
        ASSERT_EQ(selected.size(), 1);
        EXPECT_EQ(selected[0].sibling(selected[0].row(), kLoginId).data().toString(), QStringLiteral("x1"));
    }
    // Sorted and filtered at once; the untitled column does not sort.
    p.bar->hideFailedBox()->setChecked(true);
    EXPECT_EQ(p.shownRows(), (std::vector<int>{4, 5, 0, 1}));
    p.clickTitle(12);
    EXPECT_EQ(p.shownRows(), (std::vector<int>{4, 5, 0, 1}));
    // Neither the task's rows nor the stored table changed order.
    for (int r = 0; r < kRowCount; ++r) EXPECT_EQ(p.contacts->record(static_cast<std::size_t>(r)), recordOf(r));
    const auto stored = testing::tableRowsUtf8(p.databaseFile(), "名单");
    ASSERT_EQ(stored.size(), 6u);
    for (int r = 0; r < kRowCount; ++r) EXPECT_EQ(stored[static_cast<std::size_t>(r)][kLoginId], kRows[r].login);
}

TEST(FilterView, ARetriedRowReplacedInPlaceMovesInAndOutOfTheSortedFilteredView) {
    ListProgram p;
    QAbstractItemModelTester tester(p.shown, QAbstractItemModelTester::FailureReportingMode::Fatal);
    p.clickTitle(kLoginId);
    p.bar->hideFailedBox()->setChecked(true);
    ASSERT_EQ(p.shownRows(), (std::vector<int>{1, 4, 5, 0}));
    // The failed member x1 is collected on a retry, under a new login ID
    // that sorts it between NBWJ and abc.
    ContactRecord retried = recordOf(2);
    retried[kLoginId] = "aa";
    p.contacts->placeRows({{3, retried, false, {}}});  // queue position 3: row 2
    std::vector<std::string> logins;
    for (int r = 0; r < p.view->model()->rowCount(); ++r)
        logins.push_back(p.view->model()->index(r, kLoginId).data().toString().toStdString());
    EXPECT_EQ(logins, (std::vector<std::string>{"NBWJ", "aa", "abc", "bjcy", "hzdj"}));
    EXPECT_EQ(p.window->statusBar()->rowCountText(), QStringLiteral("显示 5 行，共 6 行"));
    // And a row that fails on a retry leaves it.
    p.contacts->setRowFailed(0, true, QStringLiteral("contact page: timeout"));
    EXPECT_EQ(p.view->model()->rowCount(), 4);
    EXPECT_EQ(p.view->model()->index(3, kLoginId).data().toString(), QStringLiteral("bjcy"));
}

std::string lineOf(int r) {
    std::string line;
    const ContactRecord rec = recordOf(r);
    for (std::size_t f = 0; f < kContactFieldCount; ++f) {
        if (f) line += '\t';
        std::string cell = gbk::toUtf8(rec[f]);
        std::replace(cell.begin(), cell.end(), '\t', ' ');
        line += cell;
    }
    return line + "\n";
}

const char* kTitleLine = "公司名称\t联系人\t用户账号\t部门\t职位\t称呼\t电话\t传真\t移动电话\t地址\t邮编\t网站\n";

// Opens the row menu of the view at `row` and runs `chosen` on it.
void withRowMenu(ListProgram& p, int row, const std::function<void(QMenu&)>& chosen) {
    const QPoint at = p.view->visualRect(p.view->model()->index(row, 0)).center();
    const bool shown = testing::actWhenUp(
        [&] { emit p.view->customContextMenuRequested(at); },
        [] { return qobject_cast<QMenu*>(QApplication::activePopupWidget()); },
        [&](QWidget& w) {
            auto& menu = static_cast<QMenu&>(w);
            chosen(menu);
            if (menu.isVisible()) menu.close();
        });
    EXPECT_TRUE(shown) << "no menu came up";
}

void choose(QMenu& menu, const QString& text) {
    for (QAction* a : menu.actions())
        if (a->text() == text) {
            menu.setActiveAction(a);
            QTest::keyClick(&menu, Qt::Key_Return);
            return;
        }
    ADD_FAILURE() << "no entry " << text.toStdString();
}

TEST(FilterView, CtrlCCopiesTheShownSelectedRowsInViewOrderUnderTheTitles) {
    ListProgram p;
    QClipboard* clipboard = QGuiApplication::clipboard();
    p.clickTitle(kLoginId);  // 1 4 5 0 3 2
    p.view->setFocus();
    QTest::keyClick(p.view, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(p.view, Qt::Key_C, Qt::ControlModifier);
    std::string expected = kTitleLine;
    for (int r : {1, 4, 5, 0, 3, 2}) expected += lineOf(r);
    EXPECT_EQ(clipboard->text().toStdString(), expected);
    // Beside the text, a table whose cells a spreadsheet keeps as text.
    const QString html = clipboard->mimeData()->html();
    EXPECT_EQ(html.count(QStringLiteral("<tr>")), 7);
    EXPECT_EQ(html.count(QStringLiteral("mso-number-format:'\\@'")), 6 * 12);
    EXPECT_TRUE(html.contains(QStringLiteral(">13800000001</td>")));
    EXPECT_TRUE(html.contains(QStringLiteral("<th>移动电话</th>")));

    // Filtered: Ctrl+A takes only the rows shown.
    p.bar->hideFailedBox()->setChecked(true);
    p.view->setFocus();
    QTest::keyClick(p.view, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(p.view, Qt::Key_C, Qt::ControlModifier);
    expected = kTitleLine;
    for (int r : {1, 4, 5, 0}) expected += lineOf(r);
    EXPECT_EQ(clipboard->text().toStdString(), expected);

    // Two rows picked with Ctrl and a click.
    p.view->clearSelection();
    p.view->selectRow(3);  // row 0
    QTest::mouseClick(p.view->viewport(), Qt::LeftButton, Qt::ControlModifier,
                      p.view->visualRect(p.view->model()->index(1, 0)).center());  // row 4
    QTest::keyClick(p.view, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(clipboard->text().toStdString(), kTitleLine + lineOf(4) + lineOf(0));

    // The row menu: its copy commands, the lead's, then the task's commands.
    p.view->selectAll();
    withRowMenu(p, 0, [&](QMenu& menu) {
        QStringList entries;
        for (QAction* a : menu.actions())
            if (!a->isSeparator()) entries << a->text();
        EXPECT_EQ(entries, (QStringList{texts::copyCommand(), texts::copyMobileCommand(),
                                        QStringLiteral("我来跟进"), QStringLiteral("放回公共池"),
                                        QStringLiteral("状态"), QStringLiteral("编辑备注…"),
                                        QStringLiteral("下次跟进…"), QStringLiteral("跟进记录…"),
                                        QStringLiteral("我的跟进"), QStringLiteral("导入客户名单…"),
                                        texts::stopCommand(), texts::resumeCommand(), texts::refreshCommand(),
                                        texts::recollectCommand(), texts::deleteCommand()}));
        choose(menu, texts::copyMobileCommand());
    });
    EXPECT_EQ(clipboard->text(), QStringLiteral("15000000003\n13800000001\n"));
    withRowMenu(p, 2, [&](QMenu& menu) { choose(menu, texts::copyCommand()); });
    EXPECT_EQ(clipboard->text().toStdString(), kTitleLine + lineOf(1) + lineOf(4) + lineOf(5) + lineOf(0))
        << "a right click on a selected row keeps the selection";
}

// Answers the save dialog with `path` once it is up and notes the export
// window's note while the export runs.
void exportTo(ListProgram& p, const std::filesystem::path& path, QString* note, bool* noteShown) {
    QTimer::singleShot(0, [path] {
        auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!d) return;
        d->selectFile(QString::fromStdString(path.string()));
        static_cast<QDialog*>(d)->accept();
    });
    MessageBoxAnswerer answerer;
    QSignalSpy done(&p.window->exporter(), &ExportCommand::finished);
    p.window->toolbar()->button(1)->click();  // 导出
    if (ExportWindow* w = p.window->exporter().exportWindow()) {
        *note = w->note()->text();
        *noteShown = !w->note()->isHidden();
    }
    testing::waitUntil([&] { return done.count() == 1; });
    EXPECT_TRUE(done.at(0).at(0).toBool());
}

TEST(FilterView, ExportWritesWhatAFilteredViewShowsAndSaysSo) {
    ListProgram p;
    p.clickTitle(kLoginId);
    p.bar->hideFailedBox()->setChecked(true);
    QString note;
    bool noteShown = false;
    exportTo(p, p.dir / "shown.xlsx", &note, &noteShown);
    EXPECT_EQ(note, QStringLiteral("导出当前显示的 4 行"));
    EXPECT_TRUE(noteShown);
    auto sheets = testing::readSheets(p.dir, p.dir / "shown.xlsx");
    ASSERT_EQ(sheets.size(), 1u);
    std::vector<std::string> logins;
    for (const auto& row : sheets[0].rows) logins.push_back(row.at(kLoginId));
    EXPECT_EQ(logins, (std::vector<std::string>{"用户账户", "NBWJ", "abc", "bjcy", "hzdj"}));
    EXPECT_EQ(sheets[0].rows.at(3).at(kCompany), "北京茶叶\t行");

    // No filter (sorted only): the task's rows, in queue order, as before.
    p.bar->hideFailedBox()->setChecked(false);
    exportTo(p, p.dir / "all.xlsx", &note, &noteShown);
    EXPECT_FALSE(noteShown);
    sheets = testing::readSheets(p.dir, p.dir / "all.xlsx");
    ASSERT_EQ(sheets.size(), 1u);
    ASSERT_EQ(sheets[0].rows.size(), 7u);
    for (int r = 0; r < kRowCount; ++r)
        EXPECT_EQ(sheets[0].rows[static_cast<std::size_t>(r) + 1].at(kLoginId), kRows[r].login);
}

// The view's rows (by login ID) as the task's rows filtered and sorted
// independently: mobile number present, company in GBK byte order, ties in
// queue order.
std::string keyOf(const ContactTableModel& m, std::size_t r) {
    return std::string(m.field(r, kCompany)) + "|" + std::string(m.field(r, kMobile));
}

// The view's rows (company and mobile number) as the task's rows filtered
// and sorted independently: mobile number present, company in GBK byte
// order, descending, ties in queue order.
std::vector<std::string> expectedSortedMobileRows(const ContactTableModel& m) {
    std::vector<std::size_t> rows;
    for (std::size_t r = 0; r < static_cast<std::size_t>(m.rowCount()); ++r)
        if (!m.field(r, kMobile).empty()) rows.push_back(r);
    std::stable_sort(rows.begin(), rows.end(), [&](std::size_t a, std::size_t b) {
        const std::string fa(m.field(a, kCompany)), fb(m.field(b, kCompany));
        if (fa.empty() != fb.empty()) return fb.empty();
        return fb < fa;
    });
    std::vector<std::string> out;
    for (std::size_t r : rows) out.push_back(keyOf(m, r));
    return out;
}

TEST(FilterView, RowsArrivingDuringASortedFilteredRunGoToTheirPlace) {
    marketsim::Options o;
    o.members = 40;
    o.latencyMs = 15;
    marketsim::Simulator sim(o);
    ASSERT_TRUE(sim.start());
    setSettings(sim.settings());
    Program p;
    p.window->onMainWindowCreated();
    p.window->show();
    testing::submitKeywords(*p.window, {QStringLiteral("灯具")});
    QTableView* view = p.state->taskViews.at(0);
    ContactTableModel* contacts = TaskTabs::modelOf(view);
    QAbstractItemModelTester tester(TaskTabs::filterOf(view),
                                    QAbstractItemModelTester::FailureReportingMode::Fatal);
    QTabBar* tabs = p.window->tabControl()->tabBar();
    QTest::mouseClick(tabs, Qt::LeftButton, Qt::NoModifier, tabs->tabRect(1).center());
    // Descending by company, only rows with a mobile number, before the rows come.
    QHeaderView* header = view->horizontalHeader();
    for (int i = 0; i < 2; ++i)
        QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier,
                          QPoint(header->sectionViewportPosition(kCompany) + 5, header->height() / 2));
    TaskTabs::filterBarOf(view)->mobileOnlyBox()->setChecked(true);
    const int before = contacts->rowCount();
    std::vector<std::vector<std::string>> seenWhileRunning;
    auto shownLogins = [&] {
        const ContactFilterModel* shown = TaskTabs::filterOf(view);
        std::vector<std::string> out;
        for (int r = 0; r < shown->rowCount(); ++r) {
            auto cell = [&](int c) {
                return gbk::fromUtf8(shown->index(r, c).data().toString().toUtf8().toStdString());
            };
            out.push_back(cell(kCompany) + "|" + cell(kMobile));
        }
        return out;
    };
    testing::waitUntil([&] {
        // Checked as the rows come: the view is always the sorted, filtered rows.
        if (contacts->rowCount() > 0 && contacts->rowCount() < 40 && seenWhileRunning.size() < 5) {
            EXPECT_EQ(shownLogins(), expectedSortedMobileRows(*contacts));
            seenWhileRunning.push_back(shownLogins());
        }
        return testing::allTasksDone(*p.state);
    });
    EXPECT_LT(before, 40) << "rows came after the sort and the filter were set";
    ASSERT_EQ(contacts->rowCount(), 40);
    const std::vector<std::string> expected = expectedSortedMobileRows(*contacts);
    EXPECT_GT(expected.size(), 0u);
    EXPECT_LT(expected.size(), 40u) << "the filter hides some rows";
    EXPECT_EQ(shownLogins(), expected);
    EXPECT_EQ(p.window->statusBar()->rowCountText(),
              QStringLiteral("显示 %1 行，共 40 行").arg(expected.size()));
    // The task's rows and the table stay in queue order.
    const std::vector<std::string> ids = sim.memberIds(p.state->tasks[0]->keyword);
    const auto stored = testing::tableRowsUtf8(p.databaseFile(), "灯具");
    ASSERT_EQ(stored.size(), 40u);
    for (std::size_t r = 0; r < 40; ++r) {
        const ContactRecord expectedRow = sim.expectedRecord(ids[r]);
        EXPECT_EQ(contacts->record(r), expectedRow);
        EXPECT_EQ(stored[r][kCompany], gbk::toUtf8(expectedRow[kCompany]));
    }
}

}  // namespace
}  // namespace collector
