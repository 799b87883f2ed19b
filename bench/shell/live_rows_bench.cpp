// Live rows: how long a row committed by another worker takes to reach its
// place in an open page, while 4 workers (threads, each with a store of its
// own under its own identity) claim and store 2,000 members of one keyword as
// fast as they can; and how late a 10 ms UI timer runs meanwhile. On a
// throwaway PostgreSQL server (durable, as a team's would be) and on the
// database file. Then the leads: how long a lead change (a take, a status)
// made by another program takes to show in the window's lead columns, one
// change every 50 ms (goal p99 <= 1 s). Prints figures; asserts nothing.
//
//   live_rows_bench [members] [workers] [lead changes]

#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QTableView>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "../bench_support.h"
#include "pg_test_cluster.h"
#include "shell/contact_filter_model.h"
#include "shell/contact_table_model.h"
#include "shell/lead_book.h"
#include "shell/live_rows.h"
#include "shell/program_state.h"
#include "shell/status_texts_bar.h"
#include "shell/task_list_model.h"
#include "store/open_store.h"
#include "store/postgres/postgres_store.h"
#include "store/sqlite/sqlite_store.h"

using namespace collector;
using Clock = std::chrono::steady_clock;

namespace {

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

struct Figures {
    double p50 = 0, p99 = 0, max = 0, timerP99 = 0, timerMax = 0, seconds = 0;
    std::size_t shown = 0;
};

// `open(identity)` opens the store the workers and the window share.
template <class Open>
Figures run(const char* what, const std::string& runDir, Open open, std::size_t members,
            int workers, bool niceWorkers) {
    const std::string keyword = "live-bench";
    // The holder: searched, its queue stored; it claims nothing itself.
    std::unique_ptr<Store> holder = open(ProcessIdentity{"bench-holder", 1, 1});
    holder->claimTask(keyword, ClaimMode::NewSearch);
    std::vector<std::string> ids;
    for (std::size_t i = 1; i <= members; ++i) ids.push_back("m" + std::to_string(i));
    holder->recordQueue(keyword, ids);

    // The window's side: its program state on the same store, the page of
    // the keyword in a shown view, the store watch.
    ProgramState state(runDir);
    state.prepareTemporaryDatabase();
    TaskListModel taskList;
    StatusTextsBar bar;
    LiveRows live(state, taskList, bar);
    auto task = std::make_unique<CollectionTask>();
    task->keyword = keyword;
    QTableView view;
    auto* model = new ContactTableModel(&view);
    auto* filter = new ContactFilterModel(model, &view);
    view.setModel(filter);
    view.resize(900, 600);
    view.show();
    task->listView = &view;
    task->model = model;
    state.tasks.push_back(std::move(task));
    state.watchPage(keyword, state.store().changeMark(keyword));

    std::vector<Clock::time_point> committed(members + 1), shown(members + 1);
    std::vector<std::atomic<bool>> done(members + 1);
    std::size_t shownCount = 0;
    QObject::connect(filter, &QAbstractItemModel::rowsInserted, [&](const QModelIndex&, int first, int last) {
        const auto now = Clock::now();
        for (int r = first; r <= last; ++r) {
            const std::size_t p = model->positionOf(filter->taskRow(r));
            if (p >= 1 && p <= members && shown[p] == Clock::time_point{}) {
                shown[p] = now;
                ++shownCount;
            }
        }
    });
    // The UI timer: how late each 10 ms tick comes.
    std::vector<double> lateness;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(10);
    auto last = Clock::now();
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        lateness.push_back(std::max(
            0.0, std::chrono::duration<double, std::milli>(now - last).count() - 10.0));
        last = now;
    });
    // The timer alone first, the watch running and nothing written: how
    // late it is on this machine as it is (other users' load included).
    last = Clock::now();
    tick.start();
    for (auto until = Clock::now() + std::chrono::seconds(2); Clock::now() < until;)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    const double idleP99 = percentile(lateness, 0.99);
    lateness.clear();

    const auto start = Clock::now();
    std::vector<std::thread> pool;
    for (int w = 0; w < workers; ++w) {
        pool.emplace_back([&, w] {
            // Other workers are other programs, on other machines as often as
            // not: with `nice`, here they do not take the window's core.
            if (niceWorkers) setpriority(PRIO_PROCESS, 0, 10);
            std::unique_ptr<Store> store =
                open(ProcessIdentity{"bench-worker-" + std::to_string(w), 100 + w, 1});
            for (;;) {
                const std::vector<ClaimedMember> claimed = store->claimMembers(keyword, 8);
                if (claimed.empty()) break;
                for (const ClaimedMember& m : claimed) {
                    // One commit per row, as a worker's writer does at this rate.
                    store->recordMember(keyword, m.position,
                                        bench::sampleRecord(static_cast<long>(m.position)),
                                        MemberState::Collected, 2);
                    committed[m.position] = Clock::now();
                    done[m.position] = true;
                }
            }
        });
    }
    while (shownCount < members) QApplication::processEvents(QEventLoop::AllEvents, 20);
    for (auto& t : pool) t.join();
    tick.stop();
    Figures f;
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> latency;
    for (std::size_t p = 1; p <= members; ++p) {
        if (!done[p]) continue;
        latency.push_back(std::max(
            0.0, std::chrono::duration<double, std::milli>(shown[p] - committed[p]).count()));
    }
    f.shown = shownCount;
    f.p50 = percentile(latency, 0.50);
    f.p99 = percentile(latency, 0.99);
    f.max = percentile(latency, 1.0);
    f.timerP99 = percentile(lateness, 0.99);
    f.timerMax = percentile(lateness, 1.0);
    live.stop();
    std::printf("%-8s %s %zu rows by %d workers in %.2f s: commit -> view p50 %.1f ms, p99 %.1f ms, "
                "max %.1f ms (goal p99 <= 1000); 10 ms timer late p99 %.1f ms, max %.1f ms "
                "(goal p99 <= 30; %.1f ms with nothing written)\n",
                what, niceWorkers ? "(workers niced)" : "(workers as is)", f.shown, workers, f.seconds, f.p50, f.p99, f.max, f.timerP99, f.timerMax,
                idleP99);
    std::fflush(stdout);
    return f;
}

// Lead changes by another program, each until the window's lead columns show
// it: `changes` changes, one every 50 ms.
template <class Open>
void leadRun(const char* what, const std::string& runDir, Open open, int changes) {
    ProgramState state(runDir);
    LeadBook book;
    state.leadBook = &book;
    state.prepareTemporaryDatabase();
    TaskListModel taskList;
    StatusTextsBar bar;
    LiveRows live(state, taskList, bar);
    std::unique_ptr<Store> other = open(ProcessIdentity{"bench-lead-other", 7, 1});
    if (auto* file = dynamic_cast<SqliteStore*>(other.get())) file->leadState().setMe("other");
    LeadStore* leads = other->leads();
    if (!leads) {
        std::printf("%-8s leads: the store keeps none\n", what);
        return;
    }
    std::vector<Clock::time_point> committed(static_cast<std::size_t>(changes));
    std::vector<double> latency;
    std::size_t seen = 0;
    int waiting = -1;
    QObject::connect(&book, &LeadBook::leadsChanged, [&](const std::vector<std::string>& ids) {
        if (waiting < 0) return;
        const std::string id = "lead-" + std::to_string(waiting);
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) return;
        const Lead* l = book.find(id);
        if (!l || l->status != (waiting % 2 ? LeadStatus::Working : LeadStatus::New) || l->owner.empty()) return;
        latency.push_back(std::chrono::duration<double, std::milli>(Clock::now() - committed[static_cast<std::size_t>(waiting)]).count());
        ++seen;
        waiting = -1;
    });
    const auto start = Clock::now();
    for (int i = 0; i < changes; ++i) {
        const std::string id = "lead-" + std::to_string(i);
        // Odd ones: taken, then a status; even ones: taken.
        if (i % 2) {
            leads->take(id);
            waiting = i;
            LeadEdit edit;
            edit.status = LeadStatus::Working;
            leads->update(id, edit);
        } else {
            waiting = i;
            leads->take(id);
        }
        committed[static_cast<std::size_t>(i)] = Clock::now();
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (waiting >= 0 && Clock::now() < deadline) QApplication::processEvents(QEventLoop::AllEvents, 5);
        waiting = -1;
        for (auto until = Clock::now() + std::chrono::milliseconds(50); Clock::now() < until;)
            QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    live.stop();
    state.leadBook = nullptr;
    std::printf("%-8s %d lead changes by another program in %.1f s, %zu shown: change -> window p50 %.1f ms, "
                "p99 %.1f ms, max %.1f ms (goal p99 <= 1000)\n",
                what, changes, std::chrono::duration<double>(Clock::now() - start).count(), seen,
                percentile(latency, 0.5), percentile(latency, 0.99), percentile(latency, 1.0));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    const std::size_t members = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
    const int workers = argc > 2 ? std::atoi(argv[2]) : 4;
    const int leadChanges = argc > 3 ? std::atoi(argv[3]) : 100;
    const std::filesystem::path base =
        std::filesystem::temp_directory_path() /
        ("live-rows-bench-" + std::to_string(static_cast<long>(getpid())));
    std::filesystem::create_directories(base / "server" / "date");
    std::filesystem::create_directories(base / "file" / "date");

    {
        testing::PgTestCluster cluster(testing::PgTestCluster::Options{false, true});
        if (!cluster.ok()) {
            std::printf("server: could not start a throwaway server: %s\n", cluster.error().c_str());
        } else {
            const std::string location = cluster.location();
            setenv("COLLECTOR_STORE", location.c_str(), 1);
            setenv("COLLECTOR_STORE_SCHEMA", "live_bench", 1);
            for (bool niced : {false, true}) {
                const std::string schema = niced ? "live_bench_niced" : "live_bench";
                setenv("COLLECTOR_STORE_SCHEMA", schema.c_str(), 1);
                run("server", (base / "server").string(),
                    [&](const ProcessIdentity& who) -> std::unique_ptr<Store> {
                        return std::make_unique<PostgresStore>(location, schema, who);
                    },
                    members, workers, niced);
            }
            setenv("COLLECTOR_STORE_SCHEMA", "lead_bench", 1);
            leadRun("server", (base / "server").string(),
                    [&](const ProcessIdentity& who) -> std::unique_ptr<Store> {
                        return std::make_unique<PostgresStore>(location, "lead_bench", who);
                    },
                    leadChanges);
            unsetenv("COLLECTOR_STORE");
            unsetenv("COLLECTOR_STORE_SCHEMA");
        }
    }
    {
        for (bool niced : {false, true}) {
            const std::filesystem::path dir = base / (niced ? "file-niced" : "file");
            std::filesystem::create_directories(dir / "date");
            const std::string file = (dir / "date" / "lingshishuj.mdb").string();
            run("file", dir.string(),
                [&](const ProcessIdentity& who) -> std::unique_ptr<Store> {
                    return std::make_unique<SqliteStore>(file, who);
                },
                members, workers, niced);
        }
    }
    {
        const std::filesystem::path dir = base / "file-leads";
        std::filesystem::create_directories(dir / "date");
        const std::string file = (dir / "date" / "lingshishuj.mdb").string();
        leadRun("file", dir.string(),
                [&](const ProcessIdentity& who) -> std::unique_ptr<Store> {
                    return std::make_unique<SqliteStore>(file, who);
                },
                leadChanges);
    }
    std::filesystem::remove_all(base);
    return 0;
}
