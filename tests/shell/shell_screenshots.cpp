// Renders the main window with a finished task (its page selected, then its
// filter bar in use) and the search window to PNG files in the folder given as the first argument.
// Run it under xvfb-run or offscreen; a CJK font must be installed.

#include <QApplication>
#include <QCheckBox>
#include <QHeaderView>
#include <QTableView>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPixmap>
#include <QProgressBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <cstdio>

#include "common/http_get.h"
#include "common/settings.h"
#include "shell/export_command.h"
#include "shell/search_window.h"
#include "shell/task_filter_bar.h"
#include "shell/task_tabs.h"
#include "shell_test_support.h"
#include "tools/marketsim/marketsim.h"

using namespace collector;

int main(int argc, char** argv) {
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    HttpGlobal http;
    testing::qtApp();
    marketsim::Simulator sim;
    if (!sim.start()) return 1;
    setSettings(sim.settings());
    testing::Program p;
    p.window->show();
    p.window->onMainWindowCreated();
    // The start page with the notice the (simulated) update server gave.
    QCoreApplication::processEvents();
    p.window->grab().save(out + QStringLiteral("/start-page.png"));
    testing::withSearchWindow(*p.window, [&](SearchWindow& s) {
        testing::typeAndSubmit(s, QStringLiteral("灯具"), testing::SubmitBy::EnterKey);
        testing::typeAndSubmit(s, QStringLiteral("服装"), testing::SubmitBy::EnterKey);
        s.keywordBox()->setText(QStringLiteral("灯具"));
        s.grab().save(out + QStringLiteral("/search-window.png"));
    });
    testing::waitUntil([&] { return testing::allTasksDone(*p.state); });
    QTabBar* bar = p.window->tabControl()->tabBar();
    QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, bar->tabRect(1).center());
    QCoreApplication::processEvents();
    const bool ok = p.window->grab().save(out + QStringLiteral("/main-window.png"));
    // The filter bar in use: a text, only rows with a mobile number, sorted
    // by company name; the status bar counts the rows shown.
    QTableView* view = p.state->taskViews.at(0);
    TaskFilterBar* filterBar = TaskTabs::filterBarOf(view);
    const QString company = view->model()->index(0, kCompany).data().toString();
    filterBar->textBox()->setText(company.left(1));
    filterBar->mobileOnlyBox()->setChecked(true);
    QHeaderView* header = view->horizontalHeader();
    QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier,
                      QPoint(header->sectionViewportPosition(kCompany) + 5, header->height() / 2));
    view->selectRow(1);
    filterBar->textBox()->setFocus();
    QCoreApplication::processEvents();
    p.window->grab().save(out + QStringLiteral("/filter.png"));
    ExportWindow exportWindow(p.window.get());
    exportWindow.progressBar()->setMaximum(20);
    exportWindow.progressBar()->setValue(13);
    exportWindow.show();
    QCoreApplication::processEvents();
    exportWindow.grab().save(out + QStringLiteral("/export-window.png"));
    std::printf("%s\n", ok ? "saved" : "failed");
    return ok ? 0 : 1;
}
