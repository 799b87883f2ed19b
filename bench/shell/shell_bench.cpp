// Figures of the desktop program, printed (nothing here fails on a time):
//  1. UI responsiveness while ten new searches stream rows from the
//     simulator at zero latency: lateness of a 10 ms timer, p50 and p99;
//     once without faults and once with dropped requests, so that failed
//     members (greyed rows) stream too. Every row goes with its task state
//     (row and member state in one transaction).
//  2. A task view of 100,000 stored rows: memory added and the time to
//     reload them into the view (and to show and scroll it).
// Usage: shell_bench [members-per-search] [rows-in-view]
// Runs offscreen unless QT_QPA_PLATFORM says otherwise.

#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "collect/task_runner.h"
#include "store/sqlite/task_database.h"
#include "common/gbk_text.h"
#include "common/http_get.h"
#include "common/settings.h"
#include "shell/contact_table_model.h"
#include "shell/main_window.h"
#include "shell/program_state.h"
#include "shell/task_creator.h"
#include "shell/task_event_relay.h"
#include "tools/marketsim/marketsim.h"

using namespace collector;
using Clock = std::chrono::steady_clock;

namespace {

// Creates a fresh directory under the system temp directory, with mkdtemp filling in the six X's,
// and a "date" subdirectory inside it; returns an empty string if mkdtemp fails.
std::string makeRunDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "shell-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return {};
    std::filesystem::create_directories(pattern + "/date");
    return pattern;
}

// Reads the second field of /proc/self/statm, which is the resident page count, and converts it to
// MiB using the page size; for example, 25,600 pages of 4096 bytes give 100 MiB, and an unreadable
// file leaves the count at 0.
double residentMiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// ru_maxrss is reported in kilobytes on Linux, so dividing by 1024 gives MiB; it is the process's
// peak and can only grow, so a difference shows how far a step raised that peak.
double peakMiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// Measures CPU time of the calling thread only; the callers run on the UI thread, so a difference
// between two readings is the UI thread's busy time.
double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The trailing newline is added because the printf that prints this string ends without one.
std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string line;
    std::getline(in, line);
    return line + "\n";
}

// The vector is taken by value, so sorting leaves the caller's samples in order; the index is
// rounded from p*(n-1), so 201 samples at p 0.99 give 0.99*200+0.5 = 198.5, which truncates to
// 198, and an empty input gives 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// A task counts as done only when its runner has finished and its event relay is idle, so rows
// still queued for the UI are waited for; a task without a runner is never waited on.
bool allDone(const ProgramState& state) {
    for (const auto& t : state.tasks)
        if (t->runner && (!t->runner->finished() || !t->events->idle())) return false;
    return true;
}

// A 10 ms precise timer runs inside a nested event loop while the ten searches stream, and each
// tick records how late it came; a 50 ms check timer switches on drops and ends the loop once
// every task is done.
void streamingLateness(int members, double dropRate) {
    marketsim::Options o;
    o.members = members;
    marketsim::Simulator sim(o);
    if (!sim.start()) {
        std::printf("simulator did not start\n");
        return;
    }
    Settings s = sim.settings();
    // A dropped request is tried once more, then its member is failed.
    s.retries = 1;
    s.retryBaseMs = 1;
    s.retryMaxMs = 5;
    setSettings(s);
    bool faultsOn = false;
    const std::string run = makeRunDirectory();
    ProgramState state(run);
    MainWindow window(state);
    window.show();
    window.onMainWindowCreated();
    // Page 1 shown, so one of the streaming views is painted as it grows.
    for (int i = 1; i <= 10; ++i)
        window.taskCreator().submitSearch(gbk::fromUtf8("灯具") + std::to_string(i));
    QTabBar* bar = window.tabControl()->tabBar();
    QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, bar->tabRect(1).center());

    std::vector<double> lateMs;
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    // The reference time starts just before the timer does, so the first tick is measured against
    // the moment the timer was started.
    Clock::time_point last = Clock::now();
    QObject::connect(&timer, &QTimer::timeout, [&] {
        const Clock::time_point now = Clock::now();
        // Lateness is the gap since the previous tick minus the 10 ms period; a tick arriving 13.5
        // ms after the last gives 3.5, and an early tick gives a negative value.
        lateMs.push_back(std::chrono::duration<double, std::milli>(now - last).count() - 10.0);
        last = now;
    });
    const Clock::time_point start = Clock::now();
    const double uiCpuStart = threadCpuSeconds();
    timer.start(10);
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        // Drops begin once every search page is in: the tasks all stream.
        if (!faultsOn && dropRate > 0 && sim.requestCount(marketsim::Route::Search) >= 10) {
            marketsim::Faults f;
            f.drop = dropRate;
            sim.setFaults(f);
            // Setting faultsOn makes the switch happen once, so later checks do not call setFaults
            // again.
            faultsOn = true;
        }
        if (allDone(state)) loop.quit();
    });
    check.start(50);
    // All rows reach the views through this loop's normal event processing, which is the condition
    // the timer lateness is meant to reflect.
    loop.exec();
    timer.stop();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double uiCpu = threadCpuSeconds() - uiCpuStart;
    std::size_t rows = 0, failed = 0, stored = 0;
    for (const auto& t : state.tasks) {
        rows += static_cast<std::size_t>(t->model->rowCount());
        failed += t->model->failedRowCount();
        stored += t->events->storedRows();
    }
    std::printf("streaming: 10 searches x %d members, %.0f%% of requests dropped: %zu rows"
                " (%zu failed, %zu stored with their state) in %.2f s (%.0f rows/s)\n",
                members, 100.0 * dropRate, rows, failed, stored, seconds,
                static_cast<double>(rows) / seconds);
    std::printf("  10 ms UI timer lateness over %zu ticks: p50 %.2f ms, p99 %.2f ms, max %.2f ms"
                " (goal p99 <= 30 ms)\n",
                lateMs.size(), percentile(lateMs, 0.5), percentile(lateMs, 0.99),
                lateMs.empty() ? 0.0 : *std::max_element(lateMs.begin(), lateMs.end()));
    // The busy share is UI CPU time over wall time; for example, 1.2 s of CPU over a 4 s run gives
    // 30%.
    std::printf("  UI thread busy %.0f%% of the time (CPU %.2f s); load average %s", 100.0 * uiCpu / seconds,
                uiCpu, loadAverage().c_str());
    window.close();
    std::filesystem::remove_all(run);
}

// Ten searches still collecting (slow answers) when the window is closed:
// how long until close() returns with every thread joined.
void shutdownTime(bool silent) {
    // 400 members with 20 ms answers keep the searches collecting long enough for the window to be
    // closed mid-run.
    marketsim::Options o;
    o.members = 400;
    o.latencyMs = 20;
    if (silent) o.faults.silent = 1.0;  // every request hangs unanswered
    marketsim::Simulator sim(o);
    if (!sim.start()) return;
    setSettings(sim.settings());
    const std::string run = makeRunDirectory();
    ProgramState state(run);
    MainWindow window(state);
    window.show();
    window.onMainWindowCreated();
    for (int i = 1; i <= 10; ++i)
        window.taskCreator().submitSearch(gbk::fromUtf8("关闭") + std::to_string(i));
    // In the silent case, collecting means ten search requests have reached the simulator;
    // otherwise it means every task's model already shows at least two rows.
    auto collecting = [&] {
        if (silent) return sim.requestCount(marketsim::Route::Search) >= 10;
        for (const auto& t : state.tasks)
            if (t->model->rowCount() < 2) return false;
        return true;
    };
    while (!collecting()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QElapsedTimer t;
    t.start();
    window.close();
    const double ms = static_cast<double>(t.nsecsElapsed()) / 1e6;
    int stillRunning = 0;
    // Counts runners that have not finished after close() has returned.
    for (const auto& task : state.tasks) stillRunning += task->runner->finished() ? 0 : 1;
    std::printf("closing the window while 10 searches %s: %.0f ms until every"
                " thread was joined (goal <= 1000 ms), %d still running after\n",
                silent ? "wait on unanswered requests" : "collect (20 ms answers)", ms,
                stillRunning);
    std::filesystem::remove_all(run);
}

void bigView(int rowCount) {
    marketsim::Simulator sim;  // only for realistic records (never started)
    const std::string keyword = gbk::fromUtf8("大表");
    const std::vector<std::string> ids = sim.memberIds(gbk::fromUtf8("灯具"));
    std::vector<ContactRecord> pool;
    // Builds a pool of the simulator's expected records, which the loop below repeats to fill any
    // number of rows.
    for (const auto& id : ids) pool.push_back(sim.expectedRecord(id));

    const std::string run = makeRunDirectory();
    {
        TaskDatabase db;
        db.prepareTemporaryDatabase(databasePath(run));
        db.createTaskTable(run + "/date/", "lingshishuj.mdb", keyword, taskTableColumns());
        for (int i = 0; i < rowCount; ++i) {
            // Rows cycle through the pool by index, and the index is appended to the company so
            // repeated records differ; with a pool of 1000, row 1500 reuses record 500 with "1500"
            // appended to its company.
            ContactRecord r = pool[static_cast<std::size_t>(i) % pool.size()];
            r[kCompany] += std::to_string(i);
            db.insertContactRow(keyword, r);
        }
    }
    ProgramState state(run);
    MainWindow window(state);
    window.show();
    window.onMainWindowCreated();
    // The stored table names are loaded before the keyword is submitted, so the submission that
    // follows is the reload whose time is reported.
    state.loadStoredTableNames();
    QCoreApplication::processEvents();

    QElapsedTimer t;
    // Resident memory is measured around submitSearch alone, while the peak is read again only
    // after showing and scrolling, so it covers those steps as well.
    const double before = residentMiB();
    const double peakBefore = peakMiB();
    t.start();
    window.taskCreator().submitSearch(keyword);
    const double reloadMs = static_cast<double>(t.nsecsElapsed()) / 1e6;
    const double after = residentMiB();
    // The view of the task just submitted is taken as the last entry in taskViews.
    QTableView* view = state.taskViews.back();

    t.restart();
    QTabBar* bar = window.tabControl()->tabBar();
    QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, bar->tabRect(1).center());
    view->repaint();
    const double showMs = static_cast<double>(t.nsecsElapsed()) / 1e6;

    // Scroll through the view a page at a time, painting each page.
    QScrollBar* scroll = view->verticalScrollBar();
    std::vector<double> pageMs;
    for (int step = 0; step < 200; ++step) {
        QElapsedTimer p;
        p.start();
        // Each step moves a 200th of the scroll range, and at least 1; a maximum of 99,970 gives
        // steps of 499, so the 200 steps cross nearly the whole range.
        scroll->setValue(scroll->value() + std::max(1, scroll->maximum() / 200));
        view->viewport()->repaint();
        pageMs.push_back(static_cast<double>(p.nsecsElapsed()) / 1e6);
    }
    std::printf("view of %d rows: reload into the view %.0f ms (goal <= 400 ms), "
                "memory added %.1f MiB (goal <= 60 MB), peak grew %.1f MiB\n",
                view->model()->rowCount(), reloadMs, after - before, peakMiB() - peakBefore);
    std::printf("  show the page %.1f ms; scroll one step and paint: p50 %.2f ms, p99 %.2f ms\n",
                showMs, percentile(pageMs, 0.5), percentile(pageMs, 0.99));
    t.restart();
    // The store's row read and the status read are timed separately, to show how much of the
    // reload figure each one accounts for.
    const auto again = state.store().rows(keyword);
    std::printf("  of the reload, the store's read alone: %zu rows in %.0f ms\n", again.size(),
                static_cast<double>(t.nsecsElapsed()) / 1e6);
    t.restart();
    const TaskStatus kept = state.store().status(keyword);
    std::printf("  and the task's kept state (%s): %.0f ms\n", kept.word(),
                static_cast<double>(t.nsecsElapsed()) / 1e6);
    window.close();
    std::filesystem::remove_all(run);
}

}  // namespace

int main(int argc, char** argv) {
    // The platform is chosen when QApplication is constructed, so the environment variable has to
    // be set before that.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // std::atoi returns 0 for an argument that is not a number.
    const int members = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int rows = argc > 2 ? std::atoi(argv[2]) : 100000;
    HttpGlobal http;
    QApplication app(argc, argv);
    // With this set, closing one run's window does not make the application quit before the next
    // run.
    app.setQuitOnLastWindowClosed(false);
    // The runs go in this order: streaming without faults and then with 10% of requests dropped,
    // shutdown while collecting and then while requests hang, and finally the large view.
    streamingLateness(members, 0.0);
    streamingLateness(members, 0.1);
    shutdownTime(false);
    shutdownTime(true);
    bigView(rows);
    return 0;
}
