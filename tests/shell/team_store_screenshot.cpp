// Renders the main window on a team's store to a PNG file (the first
// argument): a throwaway PostgreSQL server, a real collector-cli child
// collecting 灯具 and the window joined on it, so the keyword's page fills
// with the rows of both and the task list names the two workers. Run it
// under xvfb-run or offscreen; a CJK font must be installed.

#include <QApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <cstdio>
#include <cstdlib>

#include "common/gbk_text.h"
#include "common/http_get.h"
#include "common/settings.h"
#include "pg_test_cluster.h"
#include "shell/task_creator.h"
#include "shell/task_list_model.h"
#include "shell_test_support.h"
#include "store/open_store.h"
#include "test_environment.h"
#include "tools/marketsim/marketsim.h"

using namespace collector;

int main(int argc, char** argv) {
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("team-store.png");
    HttpGlobal http;
    testing::qtApp();
    testing::PgTestCluster cluster(testing::PgTestCluster::Options{.tcp = true});
    if (!cluster.ok()) {
        std::fprintf(stderr, "%s\n", cluster.error().c_str());
        return 1;
    }
    marketsim::Options o;
    o.members = 120;
    o.latencyMs = 60;  // slow enough that both workers are seen at work
    marketsim::Simulator sim(o);
    if (!sim.start()) return 1;
    Settings s = sim.settings();
    s.leaseSeconds = 300;
    setSettings(s);
    testing::setEnvironment("COLLECTOR_STORE", cluster.location());
    testing::setEnvironment("COLLECTOR_STORE_SCHEMA", "team");
    testing::Program p;
    p.window->show();
    p.window->resize(1100, 640);
    p.window->onMainWindowCreated();

    // Another worker collects 灯具 into the same server.
    QProcess cli;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString host = QStringLiteral("127.0.0.1:%1").arg(sim.port());
    env.insert(QStringLiteral("COLLECTOR_SEARCH_HOST"), host);
    env.insert(QStringLiteral("COLLECTOR_CARD_HOST"), host);
    env.insert(QStringLiteral("COLLECTOR_MEMBER_DOMAIN"), QStringLiteral("localhost:%1").arg(sim.port()));
    cli.setProcessEnvironment(env);
    cli.setStandardOutputFile(QProcess::nullDevice());
    cli.start(QStringLiteral(COLLECTOR_CLI),
              {QStringLiteral("--store"), QString::fromStdString(cluster.location()), QStringLiteral("灯具")});
    if (!cli.waitForStarted(-1)) return 1;
    const std::string keyword = gbk::fromUtf8("灯具");
    {
        std::string why;
        auto store = openStore(cluster.location(), {}, why);
        if (!store) return 1;
        testing::waitUntil([&] {
            const TaskStatus st = store->status(keyword);
            return st.search == SearchState::Done && st.collected >= 10;
        });
    }
    // The window joins it: its page fills with the rows of both.
    p.window->taskCreator().submitSearch(keyword);
    TaskListModel* list = p.window->taskListModel();
    testing::waitUntil([&] {
        const int row = list->rowOf(keyword);
        return row >= 0 && list->cellText(row, TaskListModel::kWorkers).toInt() >= 2 &&
               list->cellText(row, TaskListModel::kDone).toInt() >= 45;
    });
    QTabBar* bar = p.window->tabControl()->tabBar();
    QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, bar->tabRect(bar->count() - 1).center());
    QTest::qWait(300);
    const bool ok = p.window->grab().save(out);
    const int row = list->rowOf(keyword);
    std::printf("%s: %s workers: %s\n", ok ? "saved" : "failed",
                list->cellText(row, TaskListModel::kWorkers).toUtf8().constData(),
                list->data(list->index(row, TaskListModel::kWorkers), Qt::ToolTipRole)
                    .toString()
                    .toUtf8()
                    .constData());
    testing::waitUntil([&] { return cli.state() == QProcess::NotRunning; });
    testing::waitUntil([&] { return testing::allTasksDone(*p.state); });
    return ok ? 0 : 1;
}
