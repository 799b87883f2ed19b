// Renders the window 数据库设置 to a PNG file (the first argument): a team's
// server filled in, its password kept, after 测试连接 reached a server of its
// own (a throwaway PostgreSQL). Run it under xvfb-run or offscreen; a CJK
// font must be installed.

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <cstdio>

#include "pg_test_cluster.h"
#include "shell/store_settings_window.h"
#include "shell_test_support.h"
#include "store/postgres/pg_connection.h"
#include "store/store_choice.h"

using namespace collector;

int main(int argc, char** argv) {
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("store-settings.png");
    testing::qtApp();
    testing::PgTestCluster cluster(testing::PgTestCluster::Options{.tcp = true});
    if (!cluster.ok()) {
        std::fprintf(stderr, "%s\n", cluster.error().c_str());
        return 1;
    }
    pg::PgConnection(cluster.location()).exec("CREATE ROLE alice LOGIN PASSWORD 'Tr0ub4dor&3'");
    testing::Program p;
    StoreChoice choice;
    choice.kind = StoreChoice::Kind::Team;
    choice.server.host = "127.0.0.1";
    choice.server.port = cluster.tcpPort();
    choice.server.database = "postgres";
    choice.server.user = "alice";
    choice.rememberPassword = true;
    std::string why;
    writeStoreChoice(p.state->settingsFile(), choice, why);
    p.state->passwordKeeper().keep(choice.server, "Tr0ub4dor&3", why);
    StoreSettingsWindow w(*p.state, [](const StoreSettingsRequest&) { return false; });
    w.show();
    w.testConnection();
    QCoreApplication::processEvents();
    const bool ok = w.grab().save(out);
    p.state->passwordKeeper().forget(choice.server, why);  // the Credential Manager keeps it past the run
    std::printf("%s: %s\n", ok ? "saved" : "failed", w.resultLabel()->text().toUtf8().constData());
    return ok ? 0 : 1;
}
