// Renders the window 数据库设置 to a PNG file (the first argument): a team's
// server filled in, its password kept, after 测试连接 reached a server of its
// own (a throwaway PostgreSQL). With a second argument, also the window after
// 导入连接文件… read a worker's connection file (made as --team-add makes
// it) and 测试连接 reached a server with TLS, its certificate verified. Run it
// under xvfb-run or offscreen; a CJK font must be installed.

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
#include "store/team_admin.h"
#include "temp_dir.h"

using namespace collector;

namespace {

// A worker's connection file for a server with TLS, imported and tested.
bool teamWindow(const QString& out) {
    testing::PgTestCluster cluster(testing::PgTestCluster::Options{.tls = true});
    std::string said;
    if (!cluster.ok() || !cluster.psql("ALTER ROLE postgres PASSWORD 'Adm1n-Pa55'", said)) {
        std::fprintf(stderr, "%s %s\n", cluster.error().c_str(), said.c_str());
        return false;
    }
    const std::string admin = "host=localhost port=" + std::to_string(cluster.tcpPort()) +
                              " dbname=postgres user=postgres password=Adm1n-Pa55 "
                              "sslmode=verify-full sslrootcert=" + cluster.caFile();
    testing::TempDir folder;
    std::string file;
    team::Answer a = team::setup(admin, "sales");
    if (a.ok) a = team::addLogin(admin, "sales", "dora", "worker", folder.str(), file);
    if (!a.ok) {
        std::fprintf(stderr, "%s\n", a.why.c_str());
        return false;
    }
    testing::Program p;
    StoreSettingsWindow w(*p.state, [](const StoreSettingsRequest&) { return false; });
    w.show();
    w.importConnectionFile(QString::fromStdString(file));
    w.testConnection();
    QCoreApplication::processEvents();
    const bool ok = w.grab().save(out);
    std::printf("%s: %s\n", ok ? "saved" : "failed", w.resultLabel()->text().toUtf8().constData());
    return ok;
}

}  // namespace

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
    if (ok && argc > 2 && !teamWindow(QString::fromLocal8Bit(argv[2]))) return 1;
    return ok ? 0 : 1;
}
