// The command 导出: the save dialog answered by the test, the export window
// with its progress bar, the closing messages, and the workbook read back by
// an independent reader (openpyxl).

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QFileDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <filesystem>
#include <fstream>
#include <set>

#include "child_process.h"
#include "common/gbk_text.h"
#include "common/platform.h"
#include "export_test_support.h"
#include "shell/contact_table_model.h"
#include "shell/export_command.h"
#include "shell/shell_texts.h"
#include "shell/task_tabs.h"
#include "shell/toolbar.h"
#include "shell_test_support.h"
#include "store/sqlite/task_database.h"

namespace collector {
namespace {

using testing::MessageBoxAnswerer;
using testing::Program;

// The first sheet as openpyxl reads it: every row's values, and every number
// format found on a written cell.
struct Workbook {
    // Each cell is text: an empty cell reads back as "", and a cell openpyxl reads as anything but
    // a string becomes "<not text>". A value written as a number therefore never compares equal to
    // the expected text.
    std::vector<std::vector<std::string>> rows;
    // Filled only when readBack is asked for formats. As a set, one entry stands for every cell
    // sharing that format.
    std::set<std::string> formats;
    // Empty on success. Otherwise it holds the reader's stderr, and rows and formats stay empty.
    std::string error;
};

// Runs the script in a child Python, which prints one JSON object, and parses that object. With
// formats false the workbook opens read_only and number formats are skipped, which the 100000-row
// test relies on.
Workbook readBack(const std::string& path, bool formats = true) {
    // Strings and None pass through, with None turned into "". Any other value becomes a
    // {"nontext": ...} object, so the C++ side sees a non-string. ensure_ascii=False keeps the
    // Chinese text as UTF-8 rather than escapes.
    static const char* script = R"PY(
import json, sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1], read_only=(sys.argv[2] == "0"))
ws = wb.worksheets[0]
rows, fmts = [], set()
for row in ws.iter_rows():
    rows.append([("" if c.value is None else c.value) if isinstance(c.value, (str, type(None))) else {"nontext": repr(c.value)} for c in row])
    if sys.argv[2] == "1":
        for c in row:
            fmts.add(c.number_format)
print(json.dumps({"rows": rows, "formats": sorted(fmts)}, ensure_ascii=False))
)PY";
    const testing::ChildResult python = testing::runChild(
        testing::kPythonReader,
        {"-c", script, testing::readerPath(platform::toPath(path)), formats ? "1" : "0"});
    Workbook wb;
    // A crashed or failing reader leaves stdout that is not a JSON object. That case is reported
    // through error instead of an empty workbook that might pass.
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(python.out));
    if (!doc.isObject()) {
        wb.error = python.err;
        return wb;
    }
    for (const QJsonValue& row : doc[QStringLiteral("rows")].toArray()) {
        std::vector<std::string> cells;
        for (const QJsonValue& c : row.toArray())
            cells.push_back(c.isString() ? c.toString().toStdString() : std::string("<not text>"));
        wb.rows.push_back(std::move(cells));
    }
    for (const QJsonValue& f : doc[QStringLiteral("formats")].toArray())
        wb.formats.insert(f.toString().toStdString());
    return wb;
}

// Headings in field order, the expected first row of every sheet. Columns 6, 8 and 10, checked
// below, are 电话, 移动电话 and 邮编.
const std::vector<std::string> kHeadings = {"公司名称", "联系人", "用户账户", "部门", "职位", "称呼",
                                            "电话", "传真", "移动电话", "地址", "邮编", "网站"};

// Deterministic, so tests call it again for the expected values. Field f of row r holds "字段r.f",
// e.g. "字段1.3". The overrides then add digit strings a spreadsheet could take for numbers (leading
// zero, phone formats), an apostrophe and an empty field.
std::vector<ContactRecord> threeRows() {
    std::vector<ContactRecord> rows(3);
    for (std::size_t r = 0; r < 3; ++r)
        for (std::size_t f = 0; f < 12; ++f)
            rows[r][f] = gbk::fromUtf8("字段") + std::to_string(r) + "." + std::to_string(f);
    rows[0][kTelephone] = "0571-8888888";
    rows[0][kPostcode] = "012345";
    rows[1][kCompany] = "O'Brien Ltd";
    rows[1][kMobile] = "13800138000";
    // readBack turns an empty cell into "", so an empty field matches whether or not the cell was
    // written.
    rows[2][kFax] = "";
    return rows;
}

// A program whose stored tables "三行" (three rows) and "123" (none) are
// reloaded as tasks 1 and 2.
struct ExportProgram : Program {
    // Builds the store before the window loads it. Only the table 三行 gets rows; createTaskTable
    // must return 0, and every insert must succeed.
    ExportProgram() {
        TaskDatabase db;
        EXPECT_TRUE(db.prepareTemporaryDatabase(databaseFile()));
        const std::string name = gbk::fromUtf8("三行");
        EXPECT_EQ(db.createTaskTable(dir.str() + "/date/", "lingshishuj.mdb", name, taskTableColumns()), 0);
        for (const auto& r : threeRows()) EXPECT_TRUE(db.insertContactRow(name, r));
    }
    // Submitting the two keywords opens tasks 1 and 2 as pages 1 and 2. Page 0 stays selected,
    // which the start-page test relies on.
    void open() {
        window->show();
        window->onMainWindowCreated();
        testing::submitKeywords(*window, {QStringLiteral("三行"), QStringLiteral("123")});
    }
    void selectPage(int page) {
        QTabBar* bar = window->tabControl()->tabBar();
        // Clicks the tab's centre, so the page changes through the tab bar as a user would change
        // it.
        QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, bar->tabRect(page).center());
    }
};

// Answers the save dialog with `path` once it is up; notes what it saw.
struct DialogAnswer {
    // What the dialog showed: its title, its name filters joined with ";", and its default suffix.
    QString title, filter, suffix;
    bool seen = false;
};
// The zero timer fires once the event loop runs, which is inside the modal dialog's exec. If no
// file dialog is the active modal widget then, nothing is answered and seen stays false; tests use
// that to show no dialog opened. seen is captured by reference and must outlive the timer.
void answerSaveDialog(const QString& path, DialogAnswer& seen) {
    QTimer::singleShot(0, [path, &seen] {
        auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!d) return;
        seen.seen = true;
        seen.title = d->windowTitle();
        seen.filter = d->nameFilters().join(QStringLiteral(";"));
        seen.suffix = d->defaultSuffix();
        d->selectFile(path);
        static_cast<QDialog*>(d)->accept();
    });
}

// Converts each GBK field to UTF-8, the encoding the readers print.
std::vector<std::string> utf8Row(const ContactRecord& r) {
    std::vector<std::string> out;
    for (const auto& f : r.fields) out.push_back(gbk::toUtf8(f));
    return out;
}

// For each page, 导出 is clicked. The dialog and export window are checked as soon as click()
// returns, after the dialog was answered. The test then waits for finished and reads the workbook
// back: one heading row plus one row per record, and every cell in text format "@".
TEST(Export, ThreeRowsAndAnEmptyTaskThroughTheDialog) {
    ExportProgram p;
    p.open();
    struct Case {
        int page;
        std::string file;
        std::size_t rows;
    };
    // Page 2 is the empty task 123, saved as "空". Its workbook must hold only the heading row, and
    // its progress maximum must be 0.
    const Case cases[] = {{1, "三行", 3}, {2, "空", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        p.selectPage(c.page);
        // Made inside the loop, so each case counts only its own message boxes.
        MessageBoxAnswerer answerer;
        DialogAnswer dialog;
        // Without an extension: the dialog adds xlsx.
        answerSaveDialog(QString::fromStdString((p.dir / c.file).string()), dialog);
        // Spy made before the click, so a quick finish is not missed.
        QSignalSpy done(&p.window->exporter(), &ExportCommand::finished);
        int maximum = -1;
        bool shown = false;
        p.window->toolbar()->button(1)->click();  // 导出
        ASSERT_TRUE(dialog.seen);
        EXPECT_EQ(dialog.title, QStringLiteral("导出资料"));
        EXPECT_EQ(dialog.filter, QStringLiteral("*.xlsx;CSV (*.csv)"));
        EXPECT_EQ(dialog.suffix, QStringLiteral("xlsx"));
        // If the window were already gone, shown stays false and maximum stays -1, so the checks
        // after the wait fail.
        if (ExportWindow* w = p.window->exporter().exportWindow()) {
            shown = w->isVisible();
            maximum = w->progressBar()->maximum();
            EXPECT_EQ(w->windowTitle(), QStringLiteral("EXECL导出。。。。"));
            EXPECT_EQ(w->progressBar()->geometry(), QRect(16, 16, 424, 32));
            EXPECT_EQ(w->progressBar()->objectName(), QStringLiteral("进度条1"));
            EXPECT_FALSE(w->isModal());
        }
        testing::waitUntil([&] { return done.count() == 1; });
        EXPECT_TRUE(shown);
        EXPECT_EQ(maximum, static_cast<int>(c.rows));
        // Closed (its deletion may wait for the event loop it was shown from).
        const ExportWindow* left = p.window->exporter().exportWindow();
        EXPECT_TRUE(!left || !left->isVisible()) << "closed at the end";
        ASSERT_EQ(answerer.seen.size(), 1u);
        EXPECT_EQ(answerer.seen[0].text, QStringLiteral("导出成功!"));

        const Workbook wb = readBack((p.dir / (c.file + ".xlsx")).string());
        ASSERT_TRUE(wb.error.empty()) << wb.error;
        ASSERT_EQ(wb.rows.size(), c.rows + 1);
        EXPECT_EQ(wb.rows[0], kHeadings);
        const auto expected = threeRows();
        for (std::size_t r = 0; r < c.rows; ++r) EXPECT_EQ(wb.rows[r + 1], utf8Row(expected[r]));
        // Every cell openpyxl yields, headings and empty cells included, must have the text format
        // "@".
        EXPECT_EQ(wb.formats, std::set<std::string>{"@"});
        // Spot checks on the values that look most like numbers: the phone with a dash, the
        // zero-led postcode, and the eleven-digit mobile.
        if (c.rows == 3) {
            EXPECT_EQ(wb.rows[1][6], "0571-8888888");
            EXPECT_EQ(wb.rows[1][10], "012345");
            EXPECT_EQ(wb.rows[2][8], "13800138000");
        }
    }
}

// With the start page selected, 导出 answers with a message only. processEvents lets the pending
// dialog timer fire; it finds no dialog and leaves seen false.
TEST(Export, StartPageSelectedSaysSoAndOpensNoDialog) {
    ExportProgram p;
    p.open();
    MessageBoxAnswerer answerer;
    DialogAnswer dialog;
    answerSaveDialog(QString::fromStdString((p.dir / "x.xlsx").string()), dialog);
    p.window->toolbar()->button(1)->click();
    QCoreApplication::processEvents();
    EXPECT_FALSE(dialog.seen);
    ASSERT_EQ(answerer.seen.size(), 1u);
    EXPECT_EQ(answerer.seen[0].text, texts::exportNeedsTaskPageText());
    EXPECT_FALSE(p.window->exporter().running());
    EXPECT_FALSE(std::filesystem::exists(p.dir / "x.xlsx"));
}

// Calls startExport directly with two bad targets, bypassing the dialog. finished carries (ok,
// reason). The message must be exportFailedText of that same reason.
TEST(Export, FailureIsReportedWithItsReasonAndLeavesWhatWasThere) {
    ExportProgram p;
    p.open();
    // A place no file can be made in, and a name taken by a folder with a file.
    std::filesystem::create_directories(p.dir / "taken.xlsx");
    std::ofstream(p.dir / "taken.xlsx" / "keep.txt") << "keep";
    const std::string targets[] = {"/proc/collector-export-test.xlsx",
                                   (p.dir / "taken.xlsx").string()};
    for (const std::string& target : targets) {
        SCOPED_TRACE(target);
        MessageBoxAnswerer answerer;
        QSignalSpy done(&p.window->exporter(), &ExportCommand::finished);
        p.window->exporter().startExport(1, QString::fromStdString(target));
        testing::waitUntil([&] { return done.count() == 1; });
        EXPECT_FALSE(done.at(0).at(0).toBool());
        const QString reason = done.at(0).at(1).toString();
        EXPECT_FALSE(reason.isEmpty());
        ASSERT_EQ(answerer.seen.size(), 1u);
        EXPECT_EQ(answerer.seen[0].text, texts::exportFailedText(reason));
        EXPECT_TRUE(answerer.seen[0].text.startsWith(QStringLiteral("导出失败")));
    }
    EXPECT_FALSE(std::filesystem::exists("/proc/collector-export-test.xlsx"));
    std::ifstream kept(p.dir / "taken.xlsx" / "keep.txt");
    std::string text;
    kept >> text;
    EXPECT_EQ(text, "keep");
    // Nothing half-written is left beside it.
    std::set<std::string> names;
    // Only the date folder from the constructor and the taken folder may remain, so no temporary
    // or partial file is left.
    for (const auto& e : std::filesystem::directory_iterator(p.dir.path()))
        names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"date", "taken.xlsx"}));
}

// Builds a task tab directly on the model, with no store behind it. Postcodes are "0" followed by
// the index, e.g. row 99999 gets "099999", to check leading zeros at scale.
TEST(Export, HundredThousandRowsSecondExportRefusedClosingGivesUpAndKeepsOldFile) {
    Program p;
    p.window->show();
    p.window->onMainWindowCreated();
    QTableView* view = p.window->tabs()->createTaskListView();
    p.window->tabs()->appendTaskTab(QStringLiteral("大"));
    std::vector<ContactRecord> rows(100000);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        rows[i][kCompany] = gbk::fromUtf8("公司") + std::to_string(i);
        rows[i][kPostcode] = "0" + std::to_string(i);
    }
    TaskTabs::modelOf(view)->setRows(rows);

    // While one export runs, a second 导出 is refused.
    const std::string file = (p.dir / "big.xlsx").string();
    {
        MessageBoxAnswerer answerer;
        QSignalSpy done(&p.window->exporter(), &ExportCommand::finished);
        p.window->exporter().startExport(1, QString::fromStdString(file));
        // running() is already true when startExport returns, so the export goes on while the
        // event loop runs. That is what lets the second request meet a running export.
        ASSERT_TRUE(p.window->exporter().running());
        p.window->exportTaskToExcel();
        // The refusal is the first message, and the success message follows once the first export
        // finishes.
        ASSERT_GE(answerer.seen.size(), 1u);
        EXPECT_EQ(answerer.seen[0].text, texts::exportRunningText());
        testing::waitUntil([&] { return done.count() == 1; });
        ASSERT_EQ(answerer.seen.size(), 2u);
        EXPECT_EQ(answerer.seen[1].text, QStringLiteral("导出成功!"));
    }
    // formats false opens the workbook read_only, for 100001 rows.
    const Workbook wb = readBack(file, false);
    ASSERT_EQ(wb.rows.size(), 100001u);
    // Row 1 is record 0: 公司0 and postcode "00".
    EXPECT_EQ(wb.rows[1][0], "公司0");
    EXPECT_EQ(wb.rows[1][10], "00");
    EXPECT_EQ(wb.rows[100000][0], "公司99999");
    EXPECT_EQ(wb.rows[100000][10], "099999");

    // Closing the program while an export runs gives it up: the file it
    // would have replaced stays as it was, and no message comes after.
    const auto before = std::filesystem::file_size(file);
    const auto stamp = std::filesystem::last_write_time(file);
    for (auto& r : rows) r[kCompany] += "x";
    TaskTabs::modelOf(view)->setRows(rows);
    MessageBoxAnswerer answerer;
    p.window->exporter().startExport(1, QString::fromStdString(file));
    // Closing must stop the export before close() returns. processEvents then flushes anything
    // queued, and no message may appear.
    p.window->close();
    EXPECT_FALSE(p.window->exporter().running());
    QCoreApplication::processEvents();
    EXPECT_TRUE(answerer.seen.empty());
    EXPECT_EQ(std::filesystem::file_size(file), before);
    EXPECT_EQ(std::filesystem::last_write_time(file), stamp);
    // Exactly two entries in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(p.dir.path()),
                            std::filesystem::directory_iterator()),
              2) << "the date folder and big.xlsx, no temporary file";
}

}  // namespace
}  // namespace collector

namespace collector {
namespace {

using testing::MessageBoxAnswerer;

// Answers the save dialog like a user: the CSV filter chosen with the arrow
// key in the file-type box, then `name` typed without an extension.
void answerWithCsvFilter(const QString& path, DialogAnswer& seen) {
    // The combo named fileTypeCombo belongs to Qt's own dialog. Key_Down moves from the first
    // filter, *.xlsx, to CSV. If the combo is not found, no key is pressed and the filter checks
    // fail. The test expects the default suffix to follow the chosen filter.
    QTimer::singleShot(0, [path, &seen] {
        auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!d) return;
        seen.seen = true;
        auto* types = d->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
        if (types) QTest::keyClick(types, Qt::Key_Down);
        seen.filter = d->selectedNameFilter();
        seen.suffix = d->defaultSuffix();
        d->selectFile(path);
        static_cast<QDialog*>(d)->accept();
    });
}

// Replaces the view's rows before exporting, and the CSV matches those rows. The export therefore
// reads the view, not the store. The message must equal exportSucceededText(1, 1, 0), with further
// lines after the first.
TEST(ExportCsv, ChosenFilterGivesACsvFileAndChangedCellsAreSaid) {
    ExportProgram p;
    p.open();
    // A value with a byte that is not GBK, and one longer than a cell holds
    // (kept whole in CSV, so not a change there).
    auto rows = threeRows();
    // 0xFF cannot start a GBK character. The CSV must carry the replacement character U+FFFD in
    // its place.
    rows[1][kPerson] = "bad\xFF";
    // 40000 characters, past what one spreadsheet cell holds. The CSV keeps it whole.
    rows[2][kAddress] = std::string(40000, 'x');
    TaskTabs::modelOf(p.state->taskViews[0])->setRows(rows);
    p.selectPage(1);
    MessageBoxAnswerer answerer;
    DialogAnswer dialog;
    answerWithCsvFilter(QString::fromStdString((p.dir / "清单").string()), dialog);
    QSignalSpy done(&p.window->exporter(), &ExportCommand::finished);
    p.window->toolbar()->button(1)->click();  // 导出
    ASSERT_TRUE(dialog.seen);
    EXPECT_EQ(dialog.filter, QStringLiteral("CSV (*.csv)"));
    EXPECT_EQ(dialog.suffix, QStringLiteral("csv"));
    testing::waitUntil([&] { return done.count() == 1; });
    ASSERT_TRUE(done.at(0).at(0).toBool()) << done.at(0).at(1).toString().toStdString();
    ASSERT_EQ(answerer.seen.size(), 1u);
    EXPECT_EQ(answerer.seen[0].text, texts::exportSucceededText(1, 1, 0));
    EXPECT_TRUE(answerer.seen[0].text.startsWith(QStringLiteral("导出成功!\r\n")));

    // bom true means the file begins with a byte-order mark.
    const auto csv = collector::testing::readCsv(p.dir, p.dir / "清单.csv");
    EXPECT_TRUE(csv.bom);
    ASSERT_EQ(csv.rows.size(), 4u);
    EXPECT_EQ(csv.rows[0], kHeadings);
    EXPECT_EQ(csv.rows[1], utf8Row(rows[0]));
    EXPECT_EQ(csv.rows[2][kPerson], "bad\xEF\xBF\xBD");
    EXPECT_EQ(csv.rows[3][kAddress].size(), 40000u);
    EXPECT_FALSE(std::filesystem::exists(p.dir / "清单.xlsx"));
}

// Marking row 1 failed adds a thirteenth column, 状态. It reads 失败 on that row and stays empty on
// the others.
TEST(ExportCsv, FailedRowsOfTheViewAreMarked) {
    ExportProgram p;
    p.open();
    ContactTableModel* model = TaskTabs::modelOf(p.state->taskViews[0]);
    model->setRows(threeRows());
    model->setRowFailed(1, true, QStringLiteral("member card: HTTP 503"));
    p.selectPage(1);
    MessageBoxAnswerer answerer;
    DialogAnswer dialog;
    answerWithCsvFilter(QString::fromStdString((p.dir / "failed").string()), dialog);
    QSignalSpy done(&p.window->exporter(), &ExportCommand::finished);
    p.window->toolbar()->button(1)->click();  // 导出
    testing::waitUntil([&] { return done.count() == 1; });
    ASSERT_TRUE(done.at(0).at(0).toBool());
    const auto csv = collector::testing::readCsv(p.dir, p.dir / "failed.csv");
    ASSERT_EQ(csv.rows.size(), 4u);
    ASSERT_EQ(csv.rows[0].size(), 13u);
    EXPECT_EQ(csv.rows[0][12], "状态");
    EXPECT_EQ(csv.rows[1][12], "");
    EXPECT_EQ(csv.rows[2][12], "失败");
    EXPECT_EQ(csv.rows[3][12], "");
}

// Opens the task list's context menu by the menu key's event and runs
// `chosen` on the menu while it is up.
void withTaskListMenu(MainWindow& window, const std::function<void(QMenu&)>& chosen) {
    // A keyboard-reason context event at (10, 10) of the viewport, on empty space. actWhenUp sends
    // it and runs chosen while the popup is up. The menu is closed afterwards if still visible, so
    // the send returns.
    QWidget* viewport = window.taskList()->viewport();
    const QPoint at(10, 10);
    QContextMenuEvent event(QContextMenuEvent::Keyboard, at, viewport->mapToGlobal(at));
    const bool shown = testing::actWhenUp(
        [&] { QApplication::sendEvent(viewport, &event); },
        [] { return qobject_cast<QMenu*>(QApplication::activePopupWidget()); },
        [&](QWidget& w) {
            auto& menu = static_cast<QMenu&>(w);
            chosen(menu);
            if (menu.isVisible()) menu.close();
        });
    EXPECT_TRUE(shown) << "no menu came up";
}

// Making the entry active and pressing Return triggers it as a keypress would. A missing entry
// records a failure instead of stopping the test.
void choose(QMenu& menu, const QString& text) {
    for (QAction* a : menu.actions())
        if (a->text() == text) {
            menu.setActiveAction(a);
            QTest::keyClick(&menu, Qt::Key_Return);
            return;
        }
    ADD_FAILURE() << "no entry " << text.toStdString();
}

// The dialog answer is scheduled inside the menu callback, just before choosing. Its timer then
// fires in the dialog the menu entry opens. The workbook holds a 全部 sheet, then one sheet per task
// in page order.
TEST(ExportAll, EveryTaskInOneWorkbookFromTheTaskListMenu) {
    ExportProgram p;
    p.open();
    MessageBoxAnswerer answerer;
    DialogAnswer dialog;
    QSignalSpy done(&p.window->exporter(), &ExportCommand::finished);
    QStringList entries;
    int maximum = -1;
    withTaskListMenu(*p.window, [&](QMenu& menu) {
        for (QAction* a : menu.actions()) entries << a->text();
        answerSaveDialog(QString::fromStdString((p.dir / "全部任务").string()), dialog);
        choose(menu, QStringLiteral("导出全部…"));
        if (ExportWindow* w = p.window->exporter().exportWindow())
            maximum = w->progressBar()->maximum();
    });
    // On empty space: the commands on every task, then those on the store.
    const QStringList everyTask = {QStringLiteral("导出全部…"), QString(),
                                   QStringLiteral("导入本地文件…"), QStringLiteral("操作记录…"),
                                   QStringLiteral("数据库设置…")};
    EXPECT_EQ(entries, everyTask);
    ASSERT_TRUE(dialog.seen);
    EXPECT_EQ(dialog.title, texts::exportAllDialogTitle());
    EXPECT_EQ(dialog.filter, QStringLiteral("*.xlsx"));
    EXPECT_EQ(dialog.suffix, QStringLiteral("xlsx"));
    testing::waitUntil([&] { return done.count() == 1; });
    // 3 rows on 全部 + 3 on 三行 + 0 on 123 = 6.
    EXPECT_EQ(maximum, 6) << "three rows on 全部 and three on their keyword's sheet";
    ASSERT_EQ(answerer.seen.size(), 1u);
    EXPECT_EQ(answerer.seen[0].text, QStringLiteral("导出成功!"));

    const auto sheets = collector::testing::readSheets(p.dir, p.dir / "全部任务.xlsx");
    ASSERT_EQ(sheets.size(), 3u);
    EXPECT_EQ(sheets[0].name, "全部");
    EXPECT_EQ(sheets[1].name, "三行");
    EXPECT_EQ(sheets[2].name, "123");
    const auto rows = threeRows();
    ASSERT_EQ(sheets[0].rows.size(), 4u);
    for (std::size_t r = 0; r < 3; ++r) {
        auto expected = utf8Row(rows[r]);
        // On 全部 each row is prefixed with its task's name.
        expected.insert(expected.begin(), "三行");
        EXPECT_EQ(sheets[0].rows[r + 1], expected);
        EXPECT_EQ(sheets[1].rows[r + 1], utf8Row(rows[r]));
    }
    // The empty task still gets a sheet with its headings.
    EXPECT_EQ(sheets[2].rows, std::vector<std::vector<std::string>>{kHeadings});
}

// A program with no tasks: 导出全部… gives only exportNoTasksText, with no dialog and no file.
TEST(ExportAll, WithoutTasksSaysSoAndOpensNoDialog) {
    Program p;
    p.window->show();
    p.window->onMainWindowCreated();
    MessageBoxAnswerer answerer;
    DialogAnswer dialog;
    withTaskListMenu(*p.window, [&](QMenu& menu) {
        answerSaveDialog(QString::fromStdString((p.dir / "x").string()), dialog);
        choose(menu, QStringLiteral("导出全部…"));
    });
    QCoreApplication::processEvents();
    EXPECT_FALSE(dialog.seen);
    ASSERT_EQ(answerer.seen.size(), 1u);
    EXPECT_EQ(answerer.seen[0].text, texts::exportNoTasksText());
    EXPECT_FALSE(std::filesystem::exists(p.dir / "x.xlsx"));
}

// A .csv or .xlsx extension decides the format, case-insensitively. Any other extension, such as
// .txt, falls back to the chosen filter.
TEST(ExportFormat, ExtensionWinsOverTheChosenFilter) {
    const QString csv = QStringLiteral("CSV (*.csv)");
    const QString xlsx = QStringLiteral("*.xlsx");
    EXPECT_EQ(exportFormatFor(QStringLiteral("/a/b.csv"), xlsx), ExportFormat::Csv);
    EXPECT_EQ(exportFormatFor(QStringLiteral("/a/b.CSV"), xlsx), ExportFormat::Csv);
    EXPECT_EQ(exportFormatFor(QStringLiteral("/a/b.xlsx"), csv), ExportFormat::Workbook);
    EXPECT_EQ(exportFormatFor(QStringLiteral("/a/b.txt"), csv), ExportFormat::Csv);
    EXPECT_EQ(exportFormatFor(QStringLiteral("/a/b.txt"), xlsx), ExportFormat::Workbook);
}

}  // namespace
}  // namespace collector
