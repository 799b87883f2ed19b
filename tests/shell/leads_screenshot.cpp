// Renders the main window working the team's leads (docs/leads.png): a
// keyword collected from the simulator, leads taken by the window's person
// (ann) and by another program (bob, a store of its own on the same file),
// statuses, dates and notes; the page scrolled to the lead columns, one row
// selected. Also the page 我的跟进 (leads-mine.png). Files go to the folder
// given as the first argument. Run it under xvfb-run or offscreen; a CJK
// font must be installed.

#include <QApplication>
#include <QDate>
#include <QDialog>
#include <QScrollBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <cstdio>

#include "common/http_get.h"
#include "common/settings.h"
#include "shell/contact_filter_model.h"
#include "shell/contact_table_model.h"
#include "shell/lead_book.h"
#include "shell/lead_commands.h"
#include "shell/search_window.h"
#include "shell/task_tabs.h"
#include "shell_test_support.h"
#include "store/sqlite/sqlite_store.h"
#include "tools/marketsim/marketsim.h"

using namespace collector;

int main(int argc, char** argv) {
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    HttpGlobal http;
    testing::qtApp();
    marketsim::Simulator sim;
    if (!sim.start()) return 1;
    Settings s = sim.settings();
    s.leadOwner = "ann";
    setSettings(s);
    testing::Program p;
    p.window->show();
    p.window->onMainWindowCreated();
    testing::withSearchWindow(*p.window, [&](SearchWindow& w) {
        testing::typeAndSubmit(w, QStringLiteral("灯具"), testing::SubmitBy::EnterKey);
    });
    testing::waitUntil([&] { return testing::allTasksDone(*p.state); });
    QTabBar* bar = p.window->tabControl()->tabBar();
    QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, bar->tabRect(1).center());
    QCoreApplication::processEvents();

    QTableView* view = p.state->taskViews.at(0);
    ContactFilterModel& shown = *TaskTabs::filterOf(view);
    auto login = [&](int r) { return std::string(shown.contacts()->field(shown.taskRow(r), kLoginId)); };
    // Bob, in his own program on the same file.
    SqliteStore other(p.databaseFile(), ProcessIdentity{"bobs-pc", 4242, 1});
    other.leadState().setMe("bob");
    LeadStore& bob = *other.leads();
    const std::string today = QDate::currentDate().toString(Qt::ISODate).toStdString();
    const std::string tomorrow = QDate::currentDate().addDays(1).toString(Qt::ISODate).toStdString();
    bob.take(login(1));
    bob.update(login(1), {LeadStatus::Interested, std::string("要报价：100 套\n周五前回电"), tomorrow});
    bob.take(login(4));
    bob.update(login(4), {LeadStatus::Working, std::string("老板出差，下周再打"), {}});
    bob.take(login(6));
    // Ann's, through the window's own commands.
    LeadCommands& mine = p.window->leadCommands();
    LeadStore& ann = *p.state->store().leads();
    for (int r : {0, 3, 7}) {
        view->selectRow(r);
        mine.take(view);
    }
    ann.update(login(0), {LeadStatus::Working, std::string("约了明天上午见面"), today});
    ann.update(login(3), {LeadStatus::Won, std::string("已签合同"), {}});
    // The store watch brings every change to the page.
    testing::waitUntil([&] {
        const Lead* l = p.window->leadBook().find(login(0));
        const Lead* b = p.window->leadBook().find(login(1));
        return l && l->status == LeadStatus::Working && b && b->status == LeadStatus::Interested;
    });
    view->selectRow(1);
    view->scrollTo(shown.index(1, ContactTableModel::kColumnCount - 1));
    view->horizontalScrollBar()->setValue(view->horizontalScrollBar()->maximum());
    QCoreApplication::processEvents();
    const bool ok = p.window->grab().save(out + QStringLiteral("/leads.png"));
    QDialog* page = mine.showMine();
    QCoreApplication::processEvents();
    page->grab().save(out + QStringLiteral("/leads-mine.png"));
    page->close();
    std::printf("%s\n", ok ? "saved" : "failed");
    return ok ? 0 : 1;
}
