// Figures of a task view's filter bar and sorting on a big task, printed
// (nothing here fails on a time):
//  1. A text typed into the filter one character at a time, then deleted
//     one at a time, over 100,000 rows: the time from the key to the view
//     repainted, p50 / p99 / max per keystroke (goal p99 <= 30 ms), with the
//     view in queue order and again sorted.
//  2. The switches 只看有手机 and 隐藏失败, each on and off.
//  3. A click on a column title: sorting 100,000 rows by it and repainting
//     (goal <= 150 ms), for three columns and the reversed order.
//  4. With the team's leads (one company in four has one: owners, every
//     status, dates, notes): typing again (the lead cells are searched too),
//     the status choice and the lead switches per change, sorting by 状态,
//     and a lead change by someone else reaching the view.
// Usage: filter_bench [rows]
// Runs offscreen unless QT_QPA_PLATFORM says otherwise.

#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLineEdit>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <algorithm>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/gbk_text.h"
#include "shell/contact_filter_model.h"
#include "shell/contact_table_model.h"
#include "shell/lead_book.h"
#include "shell/main_window.h"
#include "shell/program_state.h"
#include "shell/task_filter_bar.h"
#include "shell/task_tabs.h"
#include "tools/marketsim/marketsim.h"

using namespace collector;

namespace {

std::string makeRunDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "filter-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return {};
    std::filesystem::create_directories(pattern + "/date");
    return pattern;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

double msSince(const QElapsedTimer& t) { return static_cast<double>(t.nsecsElapsed()) / 1e6; }

// One key into the filter box, until the view has repainted.
double keystroke(QLineEdit* box, QTableView* view, const std::function<void()>& key) {
    QElapsedTimer t;
    t.start();
    key();
    QCoreApplication::processEvents();
    view->viewport()->repaint();
    (void)box;
    return msSince(t);
}

void typeAndDelete(const char* label, const QString& text, TaskFilterBar* bar, QTableView* view) {
    QLineEdit* box = bar->textBox();
    box->setFocus();
    std::vector<double> typing, deleting;
    std::vector<int> shown;
    for (QChar c : text) {
        // A key event carrying the character (QTest's typing knows only ASCII).
        typing.push_back(keystroke(box, view, [&] {
            QTest::sendKeyEvent(QTest::Press, box, Qt::Key_unknown, QString(c), Qt::NoModifier);
            QTest::sendKeyEvent(QTest::Release, box, Qt::Key_unknown, QString(c), Qt::NoModifier);
        }));
        shown.push_back(view->model()->rowCount());
    }
    for (qsizetype i = 0; i < text.size(); ++i)
        deleting.push_back(keystroke(box, view, [&] { QTest::keyClick(box, Qt::Key_Backspace); }));
    std::vector<double> all = typing;
    all.insert(all.end(), deleting.begin(), deleting.end());
    std::printf("  %s: typing \"%s\" (rows shown after each key:", label, text.toUtf8().constData());
    for (int s : shown) std::printf(" %d", s);
    std::printf(")\n    per keystroke typing p50 %.1f ms, max %.1f ms; deleting p50 %.1f ms, max %.1f ms;"
                " all %zu keys p99 %.1f ms (goal p99 <= 30 ms)\n",
                percentile(typing, 0.5), *std::max_element(typing.begin(), typing.end()),
                percentile(deleting, 0.5), *std::max_element(deleting.begin(), deleting.end()),
                all.size(), percentile(all, 0.99));
}

}  // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    const int rowCount = argc > 1 ? std::atoi(argv[1]) : 100000;
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);

    // Realistic records from the simulator (never started), each company
    // made unique; every seventh row failed, as a flaky run leaves them.
    marketsim::Simulator sim;
    std::vector<ContactRecord> pool;
    for (const char* kw : {"灯具", "服装", "五金", "茶叶"})
        for (const auto& id : sim.memberIds(gbk::fromUtf8(kw))) pool.push_back(sim.expectedRecord(id));
    std::vector<ContactRecord> rows;
    rows.reserve(static_cast<std::size_t>(rowCount));
    for (int i = 0; i < rowCount; ++i) {
        ContactRecord r = pool[static_cast<std::size_t>(i) % pool.size()];
        r[kCompany] += std::to_string(i);
        rows.push_back(std::move(r));
    }

    const std::string run = makeRunDirectory();
    ProgramState state(run);
    MainWindow window(state);
    window.show();
    window.onMainWindowCreated();
    state.loadStoredTableNames();
    QTableView* view = window.tabs()->createTaskListView();
    window.tabs()->appendTaskTab(QStringLiteral("大表"));
    ContactTableModel* model = TaskTabs::modelOf(view);
    model->setRows(std::move(rows));
    for (int r = 0; r < rowCount; r += 7) model->setRowFailed(static_cast<std::size_t>(r), true, QStringLiteral("member card: HTTP 503"));
    QTabBar* tabBar = window.tabControl()->tabBar();
    QTest::mouseClick(tabBar, Qt::LeftButton, Qt::NoModifier, tabBar->tabRect(1).center());
    QCoreApplication::processEvents();
    TaskFilterBar* bar = TaskTabs::filterBarOf(view);
    ContactFilterModel* shown = TaskTabs::filterOf(view);
    std::printf("filter and sort a task view of %d rows (%zu distinct records; %zu failed rows)\n",
                model->rowCount(), pool.size(), model->failedRowCount());

    const QString company = fromGbk(pool[3][kCompany]).left(4);
    const QString mobile = fromGbk(pool[5][kMobile]).left(5);
    typeAndDelete("queue order, a company", company, bar, view);
    typeAndDelete("queue order, a mobile number", mobile, bar, view);
    typeAndDelete("queue order, latin letters (case ignored)", QStringLiteral("WWW.Z"), bar, view);

    // Where a first key's time goes: the search of every row alone (the
    // view's reset included), then the view's layout and paint.
    {
        std::vector<double> search, events, paint;
        for (int i = 0; i < 10; ++i) {
            QElapsedTimer t;
            t.start();
            shown->setFilter(i % 2 ? QString() : mobile.left(1) + QString::number(i), false, false);
            search.push_back(msSince(t));
            t.restart();
            QCoreApplication::processEvents();
            events.push_back(msSince(t));
            t.restart();
            view->viewport()->repaint();
            paint.push_back(msSince(t));
        }
        std::printf("  a first key split: search of all rows p50 %.1f ms, max %.1f ms;"
                    " pending events (layout) p50 %.1f ms, max %.1f ms; paint p50 %.1f ms, max %.1f ms\n",
                    percentile(search, 0.5), *std::max_element(search.begin(), search.end()),
                    percentile(events, 0.5), *std::max_element(events.begin(), events.end()),
                    percentile(paint, 0.5), *std::max_element(paint.begin(), paint.end()));
        shown->setFilter(QString(), false, false);
    }

    // The switches.
    for (QCheckBox* box : {bar->mobileOnlyBox(), bar->hideFailedBox()}) {
        QElapsedTimer t;
        t.start();
        box->click();
        QCoreApplication::processEvents();
        view->viewport()->repaint();
        const double on = msSince(t);
        const int n = view->model()->rowCount();
        t.restart();
        box->click();
        QCoreApplication::processEvents();
        view->viewport()->repaint();
        std::printf("  switch %s: on %.1f ms (%d rows shown), off %.1f ms\n",
                    box->text().toUtf8().constData(), on, n, msSince(t));
    }

    // Sorting by clicks on the column titles.
    QHeaderView* header = view->horizontalHeader();
    auto clickTitle = [&](int column) {
        QElapsedTimer t;
        t.start();
        QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier,
                          QPoint(header->sectionViewportPosition(column) + 10, header->height() / 2));
        QCoreApplication::processEvents();
        view->viewport()->repaint();
        return msSince(t);
    };
    const char* names[] = {"公司名称", "移动电话", "地址"};
    const int columns[] = {kCompany, kMobile, kAddress};
    for (int i = 0; i < 3; ++i) {
        const double up = clickTitle(columns[i]);
        const double down = clickTitle(columns[i]);
        const double back = clickTitle(columns[i]);
        std::printf("  sort by %s: ascending %.0f ms, descending %.0f ms, back to queue order %.0f ms"
                    " (goal <= 150 ms)\n",
                    names[i], up, down, back);
    }
    clickTitle(kCompany);
    std::printf("  sorted by %s (column %d):\n", names[0], shown->sortColumn());
    typeAndDelete("sorted, a company", company, bar, view);
    clickTitle(kCompany);
    clickTitle(kCompany);  // queue order again

    // The leads: one company in four, owners ann/bob/carl, every status but
    // the two hidden ones mostly, dates, notes of two lines.
    {
        std::vector<Lead> leads;
        const char* owners[] = {"ann", "bob", "carl", ""};
        for (int i = 0; i < rowCount; i += 4) {
            Lead l;
            l.loginId = model->field(static_cast<std::size_t>(i), kLoginId);
            if (l.loginId.empty()) continue;
            l.loginId += "#" + std::to_string(i);
            l.owner = owners[(i / 4) % 4];
            l.status = static_cast<LeadStatus>((i / 4) % (i % 40 == 0 ? 7 : 5));
            l.nextDate = "2026-12-" + std::to_string(10 + (i / 4) % 20);
            l.note = "called " + std::to_string(i) + "\nsecond line";
            l.version = 1;
            leads.push_back(std::move(l));
        }
        // The rows' login IDs made unique, as the leads name them.
        std::vector<ContactRecord> again = model->records();
        for (std::size_t i = 0; i < again.size(); ++i)
            if (!again[i][kLoginId].empty()) again[i][kLoginId] += "#" + std::to_string(i);
        QElapsedTimer t;
        t.start();
        model->setRows(std::move(again));
        QCoreApplication::processEvents();
        view->viewport()->repaint();
        const double reload = msSince(t);
        t.restart();
        window.leadBook().reset(leads, "ann");
        QCoreApplication::processEvents();
        view->viewport()->repaint();
        std::printf("with %zu leads: rows set again %.0f ms; all leads read into the view %.0f ms "
                    "(%d rows shown: 勿扰 and 已是客户 hidden)\n",
                    leads.size(), reload, msSince(t), view->model()->rowCount());
        typeAndDelete("leads, a company", company, bar, view);
        typeAndDelete("leads, a note's text", QStringLiteral("called 12"), bar, view);
        std::vector<double> status;
        for (int k = 0; k < 2; ++k)
            for (int i = 0; i <= kLeadStatusCount; ++i)
                status.push_back(keystroke(bar->textBox(), view, [&] { bar->statusBox()->setCurrentIndex(i % (kLeadStatusCount + 1)); }));
        bar->statusBox()->setCurrentIndex(0);
        std::printf("  status choice: per change p50 %.1f ms, p99 %.1f ms, max %.1f ms (goal p99 <= 30 ms)\n",
                    percentile(status, 0.5), percentile(status, 0.99), *std::max_element(status.begin(), status.end()));
        for (QCheckBox* box : {bar->mineBox(), bar->unownedBox(), bar->dueBox()}) {
            const double on = keystroke(bar->textBox(), view, [&] { box->click(); });
            const int n = view->model()->rowCount();
            const double off = keystroke(bar->textBox(), view, [&] { box->click(); });
            std::printf("  switch %s: on %.1f ms (%d rows shown), off %.1f ms\n", box->text().toUtf8().constData(), on,
                        n, off);
        }
        const int statusColumn = ContactTableModel::kLeadColumn + LeadBook::Status;
        const double up = clickTitle(statusColumn);
        const double down = clickTitle(statusColumn);
        const double back = clickTitle(statusColumn);
        std::printf("  sort by 状态: ascending %.0f ms, descending %.0f ms, back to queue order %.0f ms\n", up, down,
                    back);
        // Someone else's change of one lead reaching the view (the watch's
        // delivery into the book, the rows found, the view repainted).
        std::vector<double> change;
        for (int k = 0; k < 50; ++k) {
            Lead l = leads[static_cast<std::size_t>(k * 37) % leads.size()];
            l.version = 2 + k;
            l.status = k % 2 ? LeadStatus::Interested : LeadStatus::Working;
            change.push_back(keystroke(bar->textBox(), view, [&] { window.leadBook().apply({l}); }));
        }
        std::printf("  one lead changed by someone else, into the view: p50 %.1f ms, p99 %.1f ms\n",
                    percentile(change, 0.5), percentile(change, 0.99));
    }
    window.close();
    std::filesystem::remove_all(run);
    return 0;
}
