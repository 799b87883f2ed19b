// The window's store: 数据库设置 against a real PostgreSQL server of the
// test's own (password logins on 127.0.0.1), switching stores at run time
// with a real task of the simulator running, and 导入本地文件 into the team's
// store; a second server with TLS (certificates the test makes) for
// 导入连接文件… and the protection of the connection; the team's logins
// (viewer, worker, admin) and what the window lets each do; 操作记录….
// Offscreen windows, real files, real servers.

#include <gtest/gtest.h>

// Before Qt, whose "signals" keyword would clash with a member of the pacer.
#include "common/host_pacer.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "collect/task_runner.h"
#include "common/gbk_text.h"
#include "common/http_get.h"
#include "common/settings.h"
#include "pg_test_cluster.h"
#include "shell/contact_table_model.h"
#include "shell/store_commands.h"
#include "shell/store_settings_window.h"
#include "shell/store_texts.h"
#include "shell/task_commands.h"
#include "shell/task_list_model.h"
#include "shell/task_tabs.h"
#include "shell_test_support.h"
#include "store/open_store.h"
#include "common/process_identity.h"
#include "shell/operation_log_window.h"
#include "shell/read_only_store.h"
#include "store/postgres/pg_connection.h"
#include "store/postgres/pg_schema.h"
#include "store/postgres/pg_team.h"
#include "store/sqlite/sqlite_store.h"
#include "store/store_choice.h"
#include "store/team_admin.h"
#include "store/team_file.h"
#include "test_environment.h"
#include "tools/marketsim/marketsim.h"

namespace collector {
namespace {

using testing::MessageBoxAnswerer;
using testing::Program;

constexpr const char* kPassword = "Tr0ub4dor&3:x";

testing::PgTestCluster& cluster() {
    static testing::PgTestCluster c(testing::PgTestCluster::Options{.tcp = true});
    static const bool roleMade = [] {
        if (c.ok()) {
            pg::PgConnection admin(c.location());
            admin.exec("CREATE ROLE alice LOGIN CREATEDB PASSWORD 'Tr0ub4dor&3:x'");
            admin.exec("GRANT CREATE ON DATABASE postgres TO alice");
        }
        return true;
    }();
    (void)roleMade;
    return c;
}

#define REQUIRE_CLUSTER() ASSERT_TRUE(cluster().ok()) << cluster().error()

std::string freshSchema() {
    static int next = 0;
    return "window_" + std::to_string(++next);
}

TeamServer teamServer(const std::string& schema) {
    TeamServer s;
    s.host = "127.0.0.1";
    s.port = cluster().tcpPort();
    s.database = "postgres";
    s.user = "alice";
    s.schema = schema;
    return s;
}

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Writes the team's server into the window's fields.
void fillTeam(StoreSettingsWindow& w, const TeamServer& s, const QString& password, bool remember) {
    w.teamChoice()->setChecked(true);
    w.hostBox()->setText(QString::fromStdString(s.host));
    w.portBox()->setValue(s.port);
    w.databaseBox()->setText(QString::fromStdString(s.database));
    w.userBox()->setText(QString::fromStdString(s.user));
    w.schemaBox()->setText(QString::fromStdString(s.schema));
    w.passwordBox()->setText(password);
    w.rememberBox()->setChecked(remember);
}

// Opens 数据库设置 with Ctrl+, and runs `drive` on it while it is up.
void withSettings(MainWindow& window, const std::function<void(StoreSettingsWindow&)>& drive) {
    window.activateWindow();
    const bool ran = testing::actWhenUp(
        [&] { window.storeCommands().settingsAction()->trigger(); },
        [] { return qobject_cast<StoreSettingsWindow*>(QApplication::activeModalWidget()); },
        [&](QWidget& w) {
            auto& settings = static_cast<StoreSettingsWindow&>(w);
            drive(settings);
            if (settings.isVisible()) settings.reject();
        });
    EXPECT_TRUE(ran) << "the settings window did not come up";
}

// A keyword with `rows` collected members in `store`.
void seedKeyword(Store& store, const std::string& gbk, const std::vector<ContactRecord>& rows) {
    ASSERT_TRUE(store.claimTask(gbk, ClaimMode::NewSearch));
    std::vector<std::string> queue;
    for (const auto& r : rows) queue.push_back(r[kLoginId]);
    ASSERT_TRUE(store.recordQueue(gbk, queue));
    for (std::size_t i = 0; i < rows.size(); ++i)
        ASSERT_TRUE(store.recordMember(gbk, i + 1, rows[i], MemberState::Collected, 1));
    store.release(gbk);
}

std::vector<ContactRecord> recordsOf(const std::string& prefix, int n) {
    std::vector<ContactRecord> out;
    for (int i = 0; i < n; ++i) {
        ContactRecord r;
        for (std::size_t f = 0; f < kContactFieldCount; ++f)
            r[f] = gbk::fromUtf8((prefix + "·" + std::to_string(i) + "·" + std::to_string(f)).c_str());
        r[kLoginId] = prefix + "id" + std::to_string(i);
        out.push_back(r);
    }
    return out;
}

std::unique_ptr<Store> openTeam(const TeamServer& s) {
    std::string why;
    auto store = openStore(serverLocation(s, "", kPassword), "", why, s.schema);
    EXPECT_TRUE(store) << why;
    return store;
}

// Makes the saved choice of `p`'s run directory the team's server, its
// password kept, before the window opens its store.
void chooseTeam(Program& p, const TeamServer& s) {
    StoreChoice c;
    c.kind = StoreChoice::Kind::Team;
    c.server = s;
    c.rememberPassword = true;
    std::string why;
    ASSERT_TRUE(writeStoreChoice(p.state->settingsFile(), c, why)) << why;
    ASSERT_TRUE(p.state->passwordKeeper().keep(s, kPassword, why)) << why;
}

// Where the program keeps a password: a file that others cannot read beside
// the settings, or (Windows) the Credential Manager and no file at all.
void expectKeptOnlyWhereItBelongs(const Program& p) {
#ifdef _WIN32
    EXPECT_FALSE(std::filesystem::exists(p.state->passwordFile()));
#else
    struct stat st {};
    ASSERT_EQ(stat(p.state->passwordFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

class StoreSettings : public ::testing::Test {
protected:
    void SetUp() override {
        testing::unsetEnvironment("COLLECTOR_STORE");
        testing::unsetEnvironment("COLLECTOR_STORE_SCHEMA");
    }
    void TearDown() override {
        testing::unsetEnvironment("COLLECTOR_STORE");
#ifdef _WIN32
        // The Credential Manager keeps passwords past a test (a password
        // file goes with the test's folder).
        if (cluster().ok()) {
            std::string why;
            for (const char* user : {"alice", "bob"}) {
                TeamServer s = teamServer("collector");
                s.user = user;
                credentialManagerKeeper()->forget(s, why);
            }
        }
#endif
    }
};

TEST_F(StoreSettings, TheRightPasswordIsKeptAndTheReopenedProgramUsesIt) {
    REQUIRE_CLUSTER();
    const TeamServer server = teamServer(freshSchema());
    auto p = std::make_unique<Program>();
    p->window->onMainWindowCreated();
    ASSERT_FALSE(p->state->onTeamStore());
    EXPECT_EQ(p->window->windowTitle(),
              texts::mainWindowTitleWithStore(QString::fromStdString(p->databaseFile())));
    EXPECT_FALSE(p->window->storeCommands().importAction()->isEnabled());

    MessageBoxAnswerer boxes;
    withSettings(*p->window, [&](StoreSettingsWindow& w) {
        EXPECT_TRUE(w.localChoice()->isChecked());
        EXPECT_FALSE(w.environmentNote()->isVisible());
        fillTeam(w, server, QString::fromUtf8(kPassword), true);
        QTest::mouseClick(w.testButton(), Qt::LeftButton);
        EXPECT_TRUE(w.resultLabel()->text().startsWith(QStringLiteral("连接成功")))
            << w.resultLabel()->text().toStdString();
        EXPECT_TRUE(w.resultLabel()->text().contains(QStringLiteral("PostgreSQL 15.")));
        QTest::mouseClick(w.saveButton(), Qt::LeftButton);
        EXPECT_FALSE(w.isVisible()) << "保存 closes the window once the store is open";
    });
    EXPECT_TRUE(boxes.seen.empty()) << boxes.seen.front().text.toStdString();
    ASSERT_TRUE(p->state->onTeamStore());
    const QString uri = QStringLiteral("postgresql://alice@127.0.0.1:%1/postgres").arg(server.port);
    EXPECT_EQ(p->window->windowTitle(), texts::mainWindowTitleWithStore(uri));
    EXPECT_TRUE(p->window->storeCommands().importAction()->isEnabled());

    // The settings file holds no password; the keeper holds it, for the
    // signed-in user only.
    const std::string ini = fileText(p->state->settingsFile());
    EXPECT_EQ(ini.find("Tr0ub4dor"), std::string::npos) << ini;
    EXPECT_NE(ini.find("kind=team"), std::string::npos) << ini;
    EXPECT_NE(ini.find("schema=" + server.schema), std::string::npos) << ini;
    expectKeptOnlyWhereItBelongs(*p);
    EXPECT_EQ(p->state->passwordKeeper().kept(server), std::string(kPassword));

    // The program started again opens the server with the kept password.
    const std::filesystem::path runDir = p->dir.path();
    p->window.reset();
    p->state.reset();
    p->state = std::make_unique<ProgramState>(runDir.string());
    p->window = std::make_unique<MainWindow>(*p->state);
    p->window->onMainWindowCreated();
    EXPECT_TRUE(boxes.seen.empty());
    ASSERT_TRUE(p->state->onTeamStore()) << p->state->storeError();
    EXPECT_EQ(p->state->storeTarget().schema, server.schema);
    EXPECT_EQ(p->window->windowTitle(), texts::mainWindowTitleWithStore(uri));
    EXPECT_FALSE(p->window->windowTitle().contains(QStringLiteral("Tr0ub4dor")));
    // The kept password is never shown again: the box says 已保存.
    withSettings(*p->window, [&](StoreSettingsWindow& w) {
        EXPECT_TRUE(w.teamChoice()->isChecked());
        EXPECT_EQ(w.passwordBox()->text(), QString());
        EXPECT_EQ(w.passwordBox()->placeholderText(), QStringLiteral("已保存"));
        EXPECT_TRUE(w.rememberBox()->isChecked());
        EXPECT_EQ(w.portBox()->value(), server.port);
        // 测试连接 with the kept password.
        QTest::mouseClick(w.testButton(), Qt::LeftButton);
        EXPECT_TRUE(w.resultLabel()->text().startsWith(QStringLiteral("连接成功")))
            << w.resultLabel()->text().toStdString();
        // Unticking 记住密码 removes the kept password; the store stays.
        w.rememberBox()->setChecked(false);
        QTest::mouseClick(w.saveButton(), Qt::LeftButton);
        EXPECT_FALSE(w.isVisible());
    });
    EXPECT_FALSE(std::filesystem::exists(p->state->passwordFile()));
    EXPECT_EQ(p->state->passwordKeeper().kept(server), std::nullopt);
    EXPECT_TRUE(p->state->onTeamStore());
    EXPECT_NE(fileText(p->state->settingsFile()).find("remember_password=0"), std::string::npos);
    p.reset();
}

TEST_F(StoreSettings, TestConnectionSaysWhatHappenedWithoutThePassword) {
    REQUIRE_CLUSTER();
    Program p;
    const TeamServer good = teamServer("collector");
    TeamServer closed = good;
    closed.port = 1;  // nothing listens there
    TeamServer noDb = good;
    noDb.database = "no_such_db";
    struct Case {
        const char* what;
        TeamServer server;
        const char* password;
        QString says;
    } cases[] = {
        {"right password", good, kPassword, QStringLiteral("连接成功")},
        {"wrong password", good, "Wr0ngPa55-Guess", QStringLiteral("密码不对")},
        {"no password", good, "", QStringLiteral("服务器要求密码")},
        {"no such database", noDb, kPassword, QStringLiteral("服务器上没有名为“no_such_db”的数据库")},
        {"unreachable port", closed, kPassword, QStringLiteral("连不上服务器 127.0.0.1:1")},
    };
    StoreSettingsWindow w(*p.state, [](const StoreSettingsRequest&) { return false; });
    w.show();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fillTeam(w, c.server, QString::fromUtf8(c.password), false);
        w.testConnection();
        const QString said = w.resultLabel()->text();
        EXPECT_TRUE(said.contains(c.says)) << said.toStdString();
        EXPECT_FALSE(said.contains(QStringLiteral("Wr0ngPa55")));
        EXPECT_FALSE(said.contains(QStringLiteral("Tr0ub4dor")));
        // Plain words only; the server's and libpq's own behind 详细信息.
        for (const char* english : {"FATAL", "failed", "connection", "password", "详细："})
            EXPECT_FALSE(said.contains(QString::fromUtf8(english))) << said.toStdString();
        auto* details = w.findChild<QPushButton*>(QStringLiteral("详细信息"));
        ASSERT_TRUE(details);
        EXPECT_EQ(details->isVisible(), QString(c.says) != QStringLiteral("连接成功")) << c.what;
    }
    // A database name is asked for before anything is tried.
    TeamServer unnamed = good;
    unnamed.database.clear();
    fillTeam(w, unnamed, QString::fromUtf8(kPassword), false);
    w.testConnection();
    EXPECT_EQ(w.resultLabel()->text(), texts::databaseNameMissingText());
    // A pasted address that cannot be read: said in plain words.
    w.uriBox()->setText(QStringLiteral("postgresql://bob@db/%zz"));
    w.testConnection();
    EXPECT_EQ(w.resultLabel()->text(), texts::uriUnreadableText());
    // A pasted address fills the fields (the password too, masked) and
    // does not stay on screen.
    w.uriBox()->clear();
    QApplication::clipboard()->setText(QStringLiteral("postgresql://bob:Pa%3As5@db.example.lan:6000/sales"));
    w.uriBox()->paste();
    EXPECT_EQ(w.uriBox()->text(), QString());
    EXPECT_EQ(w.hostBox()->text(), QStringLiteral("db.example.lan"));
    EXPECT_EQ(w.portBox()->value(), 6000);
    EXPECT_EQ(w.databaseBox()->text(), QStringLiteral("sales"));
    EXPECT_EQ(w.userBox()->text(), QStringLiteral("bob"));
    EXPECT_EQ(w.passwordBox()->text(), QStringLiteral("Pa:s5"));
    EXPECT_EQ(w.passwordBox()->echoMode(), QLineEdit::Password);
}

TEST_F(StoreSettings, AWrongPasswordOnSaveKeepsThePreviousStore) {
    REQUIRE_CLUSTER();
    Program p;
    p.window->onMainWindowCreated();
    const QString titleBefore = p.window->windowTitle();
    MessageBoxAnswerer boxes;
    withSettings(*p.window, [&](StoreSettingsWindow& w) {
        fillTeam(w, teamServer(freshSchema()), QStringLiteral("Wr0ngPa55-Guess"), true);
        QTest::mouseClick(w.saveButton(), Qt::LeftButton);
        EXPECT_TRUE(w.isVisible()) << "the window stays for another try";
    });
    ASSERT_EQ(boxes.seen.size(), 1u);
    const QString said = boxes.seen[0].text;
    EXPECT_TRUE(said.contains(QStringLiteral("仍在使用原来的数据库"))) << said.toStdString();
    EXPECT_TRUE(said.contains(QStringLiteral("密码不对"))) << said.toStdString();
    EXPECT_FALSE(said.contains(QStringLiteral("Wr0ngPa55")));
    EXPECT_FALSE(said.contains(QStringLiteral("password authentication"))) << said.toStdString();
    EXPECT_TRUE(boxes.seen[0].details.contains(QStringLiteral("password authentication failed")))
        << boxes.seen[0].details.toStdString();
    EXPECT_TRUE(boxes.seen[0].buttons.contains(texts::detailsCaption()))
        << boxes.seen[0].buttons.join(QLatin1Char(' ')).toStdString();
    EXPECT_FALSE(boxes.seen[0].details.contains(QStringLiteral("Wr0ngPa55")));
    EXPECT_FALSE(p.state->onTeamStore());
    EXPECT_TRUE(p.state->databaseUsable());
    EXPECT_EQ(p.window->windowTitle(), titleBefore);
    EXPECT_FALSE(std::filesystem::exists(p.state->settingsFile()));
    EXPECT_FALSE(std::filesystem::exists(p.state->passwordFile()));
    EXPECT_EQ(p.state->passwordKeeper().kept(teamServer("collector")), std::nullopt);
}

TEST_F(StoreSettings, CollectorStoreWinsOverTheSavedChoice) {
    REQUIRE_CLUSTER();
    Program p;
    StoreChoice local;  // saved: the file
    std::string why;
    ASSERT_TRUE(writeStoreChoice(p.state->settingsFile(), local, why));
    const std::string schema = freshSchema();
    testing::setEnvironment("COLLECTOR_STORE", "postgresql://alice:Tr0ub4dor%263%3Ax@127.0.0.1:" +
                                                   std::to_string(cluster().tcpPort()) + "/postgres");
    testing::setEnvironment("COLLECTOR_STORE_SCHEMA", schema);
    p.window->onMainWindowCreated();
    testing::unsetEnvironment("COLLECTOR_STORE_SCHEMA");
    ASSERT_TRUE(p.state->onTeamStore()) << p.state->storeError();
    EXPECT_EQ(p.state->storeTarget().schema, schema);
    const QString title = p.window->windowTitle();
    EXPECT_TRUE(title.endsWith(QStringLiteral(" - postgresql://alice:***@127.0.0.1:%1/postgres")
                                   .arg(cluster().tcpPort())))
        << title.toStdString();
    EXPECT_FALSE(title.contains(QStringLiteral("Tr0ub4dor")));
    withSettings(*p.window, [&](StoreSettingsWindow& w) {
        EXPECT_TRUE(w.environmentNote()->isVisible());
        EXPECT_TRUE(w.environmentNote()->text().contains(QStringLiteral("COLLECTOR_STORE")));
        EXPECT_FALSE(w.environmentNote()->text().contains(QStringLiteral("Tr0ub4dor")));
        EXPECT_TRUE(w.teamChoice()->isChecked());
        EXPECT_FALSE(w.localChoice()->isEnabled());
        EXPECT_TRUE(w.hostBox()->isReadOnly());
        EXPECT_TRUE(w.passwordBox()->isReadOnly());
        EXPECT_EQ(w.passwordBox()->text(), QString());
        EXPECT_EQ(w.hostBox()->text(), QStringLiteral("127.0.0.1"));
        EXPECT_FALSE(w.saveButton()->isEnabled());
        // 测试连接 reaches what the variable names.
        QTest::mouseClick(w.testButton(), Qt::LeftButton);
        EXPECT_TRUE(w.resultLabel()->text().startsWith(QStringLiteral("连接成功")))
            << w.resultLabel()->text().toStdString();
    });
    EXPECT_EQ(readStoreChoice(p.state->settingsFile()), local) << "the saved choice is left as it is";
}

// Switching stores: refused while a task collects, done otherwise, and the
// search window then lists the new store's keywords.
TEST_F(StoreSettings, SwitchingIsRefusedWhileATaskRunsAndShowsTheNewStoresKeywords) {
    REQUIRE_CLUSTER();
    // A task long enough to be still running when it is stopped, on a slow
    // platform too.
    marketsim::Options o;
    o.members = 200;
    o.latencyMs = 100;
    marketsim::Simulator sim(o);
    ASSERT_TRUE(sim.start());
    setSettings(sim.settings());
    const TeamServer server = teamServer(freshSchema());
    {
        auto team = openTeam(server);
        ASSERT_TRUE(team);
        seedKeyword(*team, gbk::fromUtf8("五金"), recordsOf("w", 2));
        seedKeyword(*team, gbk::fromUtf8("服装"), recordsOf("f", 3));
    }
    Program p;
    p.window->onMainWindowCreated();
    testing::submitKeywords(*p.window, {QStringLiteral("灯具")});
    ASSERT_EQ(p.state->tasks.size(), 1u);
    ASSERT_TRUE(p.state->tasks[0]->running());

    StoreSettingsRequest toTeam;
    toTeam.choice.kind = StoreChoice::Kind::Team;
    toTeam.choice.server = server;
    toTeam.typedPassword = kPassword;
    {
        MessageBoxAnswerer boxes;
        EXPECT_FALSE(p.window->storeCommands().switchTo(toTeam));
        ASSERT_EQ(boxes.seen.size(), 1u);
        EXPECT_TRUE(boxes.seen[0].text.startsWith(QStringLiteral("有任务正在采集")))
            << boxes.seen[0].text.toStdString();
    }
    EXPECT_FALSE(p.state->onTeamStore());
    EXPECT_EQ(p.state->taskViews.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(p.state->settingsFile()));

    ASSERT_EQ(p.window->taskCommands().stop(gbk::fromUtf8("灯具")), TaskCommands::Result::Done);
    testing::waitUntil([&] { return testing::allTasksDone(*p.state); });
    {
        MessageBoxAnswerer boxes;
        EXPECT_TRUE(p.window->storeCommands().switchTo(toTeam));
        EXPECT_TRUE(boxes.seen.empty());
    }
    ASSERT_TRUE(p.state->onTeamStore());
    // The pages of the old store's tasks are closed.
    EXPECT_TRUE(p.state->tasks.empty());
    EXPECT_TRUE(p.state->taskViews.empty());
    EXPECT_EQ(p.window->tabControl()->count(), 1);
    EXPECT_EQ(p.window->taskListModel()->rowCount(), 0);
    // The search window lists the team's keywords.
    testing::withSearchWindow(*p.window, [&](SearchWindow&) {
        EXPECT_EQ(p.state->storedTableNames,
                  (std::vector<std::string>{gbk::fromUtf8("五金"), gbk::fromUtf8("服装")}));
    });
    // Not remembered: the password went nowhere on disk.
    EXPECT_FALSE(std::filesystem::exists(p.state->passwordFile()));
    EXPECT_EQ(p.state->passwordKeeper().kept(server), std::nullopt);
    EXPECT_EQ(fileText(p.state->settingsFile()).find("Tr0ub4dor"), std::string::npos);
    // The pacing of marketplace hosts is the team's now: a pause a host asks
    // for lands on the server.
    HttpResponse busy;
    busy.ok = true;
    busy.status = 503;
    busy.retryAfter = "5";
    HostPacer::shared().report("pace-a.test", busy, 5000);
    pg::PgConnection admin(cluster().location());
    const auto pacedHosts = [&] {
        return admin.exec("SELECT string_agg(host, ',' ORDER BY host) FROM " +
                          pg::quotedIdentifier(server.schema) + ".host_pace")
            .text(0, 0);
    };
    EXPECT_EQ(pacedHosts(), "pace-a.test");

    // And back to the file, whose keyword is listed again.
    StoreSettingsRequest toFile;
    EXPECT_TRUE(p.window->storeCommands().switchTo(toFile));
    EXPECT_FALSE(p.state->onTeamStore());
    testing::withSearchWindow(*p.window, [&](SearchWindow&) {
        EXPECT_EQ(p.state->storedTableNames,
                  (std::vector<std::string>{"123", gbk::fromUtf8("灯具")}));
    });
    EXPECT_EQ(p.window->windowTitle(),
              texts::mainWindowTitleWithStore(QString::fromStdString(p.databaseFile())));
    // On the file each process paces alone again.
    HostPacer::shared().report("pace-b.test", busy, 5000);
    EXPECT_EQ(pacedHosts(), "pace-a.test");
    HostPacer::shared().reset();
}

// 导入本地文件: three keywords, one of them on the server already.
TEST_F(StoreSettings, ImportCopiesTheKeywordsTheServerLacksAndNamesTheOthers) {
    REQUIRE_CLUSTER();
    const TeamServer server = teamServer(freshSchema());
    const std::string lamp = gbk::fromUtf8("灯具"), cloth = gbk::fromUtf8("服装"),
                      tools = gbk::fromUtf8("五金");
    Program p;
    const std::string file = (p.dir.path() / "laptop.mdb").string();
    {
        SqliteStore local(file);
        ASSERT_TRUE(local.ok()) << local.error();
        seedKeyword(local, lamp, recordsOf("lamp", 4));
        seedKeyword(local, cloth, recordsOf("cloth", 3));
        seedKeyword(local, tools, recordsOf("tools", 5));
    }
    {
        auto team = openTeam(server);
        ASSERT_TRUE(team);
        seedKeyword(*team, cloth, recordsOf("server", 2));
    }
    chooseTeam(p, server);
    p.window->onMainWindowCreated();
    ASSERT_TRUE(p.state->onTeamStore()) << p.state->storeError();
    ASSERT_TRUE(p.window->storeCommands().importAction()->isEnabled());

    MessageBoxAnswerer boxes;
    bool finished = false;
    QObject::connect(&p.window->storeCommands(), &StoreCommands::importFinished,
                     [&] { finished = true; });
    p.window->storeCommands().importFile(QString::fromStdString(file));
    EXPECT_TRUE(p.window->storeCommands().importProgress() != nullptr);
    testing::waitUntil([&] { return finished; });

    const auto& outcomes = p.window->storeCommands().lastImport();
    ASSERT_EQ(outcomes.size(), 3u);
    struct Expected {
        std::string keyword;
        ImportOutcome::Kind kind;
    } expected[] = {{lamp, ImportOutcome::Copied}, {cloth, ImportOutcome::Exists},
                    {tools, ImportOutcome::Copied}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(outcomes[i].keyword, expected[i].keyword);
        EXPECT_EQ(outcomes[i].kind, expected[i].kind);
    }
    ASSERT_EQ(boxes.seen.size(), 1u);
    const QString summary = boxes.seen[0].text;
    EXPECT_TRUE(summary.contains(QStringLiteral("复制了 2 个关键字"))) << summary.toStdString();
    EXPECT_TRUE(summary.contains(QStringLiteral("已有、没有导入的 1 个：服装"))) << summary.toStdString();
    EXPECT_FALSE(summary.contains(QStringLiteral("失败")));

    // The tables are equal; the server's own 服装 is untouched.
    SqliteStore local(file);
    Store& team = p.state->store();
    for (const std::string& k : {lamp, tools}) {
        EXPECT_EQ(team.rows(k), local.rows(k));
        const TaskStatus a = team.status(k), b = local.status(k);
        EXPECT_EQ(std::make_tuple(a.rows, a.queued, a.collected, std::string(a.word())),
                  std::make_tuple(b.rows, b.queued, b.collected, std::string(b.word())));
    }
    EXPECT_EQ(team.rows(cloth), recordsOf("server", 2));
    EXPECT_EQ(team.keywords(), (std::vector<std::string>{cloth, lamp, tools}));
}

TEST_F(StoreSettings, AKeptPasswordTheServerRefusesIsSaidAtStartWithWhereToChangeIt) {
    REQUIRE_CLUSTER();
    Program p;
    const TeamServer server = teamServer(freshSchema());
    chooseTeam(p, server);
    std::string why;
    ASSERT_TRUE(p.state->passwordKeeper().keep(server, "Outdated-Pa55", why)) << why;
    MessageBoxAnswerer boxes;
    p.window->onMainWindowCreated();
    EXPECT_FALSE(p.state->databaseUsable());
    ASSERT_FALSE(boxes.seen.empty());
    const QString said = boxes.seen[0].text;
    EXPECT_TRUE(said.contains(QStringLiteral("临时数据库无法使用"))) << said.toStdString();
    EXPECT_TRUE(said.contains(QStringLiteral("数据库设置…"))) << said.toStdString();
    EXPECT_FALSE(said.contains(QStringLiteral("Outdated-Pa55")));
    // The title names the server chosen; the settings can change it at once.
    EXPECT_TRUE(p.window->windowTitle().endsWith(
        QStringLiteral("postgresql://alice@127.0.0.1:%1/postgres").arg(server.port)));
    boxes.seen.clear();
    withSettings(*p.window, [&](StoreSettingsWindow& w) {
        w.passwordBox()->setText(QString::fromUtf8(kPassword));
        QTest::mouseClick(w.saveButton(), Qt::LeftButton);
        EXPECT_FALSE(w.isVisible());
    });
    EXPECT_TRUE(boxes.seen.empty());
    EXPECT_TRUE(p.state->onTeamStore()) << p.state->storeError();
    EXPECT_EQ(p.state->passwordKeeper().kept(server), std::string(kPassword));
}

// A kept password belongs to its server, port, database and user: the
// window does not send it for another login, and keeping the password of
// another login forgets the one left.
TEST_F(StoreSettings, AKeptPasswordLogsInOnlyTheLoginItWasKeptFor) {
    REQUIRE_CLUSTER();
    {
        pg::PgConnection admin(cluster().location());
        admin.exec("DROP ROLE IF EXISTS bob");
        admin.exec("CREATE ROLE bob LOGIN PASSWORD 'B0b-Pa55'");
        admin.exec("GRANT CREATE ON DATABASE postgres TO bob");
    }
    Program p;
    const TeamServer alice = teamServer(freshSchema());
    TeamServer bob = alice;
    bob.user = "bob";
    chooseTeam(p, alice);
    p.window->onMainWindowCreated();
    ASSERT_TRUE(p.state->onTeamStore()) << p.state->storeError();
    MessageBoxAnswerer boxes;
    withSettings(*p.window, [&](StoreSettingsWindow& w) {
        EXPECT_EQ(w.passwordBox()->placeholderText(), QStringLiteral("已保存"));
        // Another user, no password typed: alice's is not sent for bob.
        w.userBox()->setText(QStringLiteral("bob"));
        QTest::mouseClick(w.testButton(), Qt::LeftButton);
        EXPECT_TRUE(w.resultLabel()->text().contains(QStringLiteral("服务器要求密码")))
            << w.resultLabel()->text().toStdString();
        w.passwordBox()->setText(QStringLiteral("B0b-Pa55"));
        w.schemaBox()->setText(QString::fromStdString(freshSchema()));  // alice's is hers
        QTest::mouseClick(w.saveButton(), Qt::LeftButton);
        EXPECT_FALSE(w.isVisible());
    });
    EXPECT_TRUE(boxes.seen.empty()) << boxes.seen.front().text.toStdString();
    ASSERT_TRUE(p.state->onTeamStore()) << p.state->storeError();
    EXPECT_EQ(p.state->passwordKeeper().kept(bob), std::string("B0b-Pa55"));
    EXPECT_EQ(p.state->passwordKeeper().kept(alice), std::nullopt)
        << "the password of the login left is not kept on";
    expectKeptOnlyWhereItBelongs(p);
}

TEST_F(StoreSettings, ImportIsOnlyForATeamStore) {
    Program p;
    p.window->onMainWindowCreated();
    EXPECT_FALSE(p.window->storeCommands().importAction()->isEnabled());
    MessageBoxAnswerer boxes;
    p.window->storeCommands().importFile(QString::fromStdString(p.databaseFile()));
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_TRUE(boxes.seen[0].text.contains(QStringLiteral("只有打开团队数据库时才能导入")));
    EXPECT_FALSE(p.window->storeCommands().importRunning());
}

}  // namespace
}  // namespace collector

namespace collector {
namespace {

using testing::MessageBoxAnswerer;
using testing::Program;

class TeamWindow : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"COLLECTOR_STORE", "COLLECTOR_STORE_SCHEMA", "PGSSLMODE",
                                 "PGSSLROOTCERT", "COLLECTOR_STORE_ALLOW_PLAIN"})
            testing::unsetEnvironment(name);
    }
};

// Servers with TLS and their certificates are made on Linux only
// (pg_test_cluster.h): the cases of 导入连接文件… and of TLS are Linux's.
#ifndef _WIN32

// The test program's server with TLS (its CA signs a certificate for
// "localhost" and 127.0.0.1), its superuser reachable over TCP with a
// password, as a team's admin reaches a real server. Like a team's real
// server it takes encrypted connections only from the network (hostssl).
testing::PgTestCluster& tlsCluster() {
    static testing::PgTestCluster c(testing::PgTestCluster::Options{.tls = true});
    static const bool madeReal = [] {
        std::string out;
        if (!c.ok()) return false;
        std::ofstream(c.socketDir() + "/data/pg_hba.conf", std::ios::trunc)
            << "local all all trust\nhostssl all all 127.0.0.1/32 scram-sha-256\n";
        return c.psql("ALTER ROLE postgres PASSWORD 'Adm1n-Pa55:tls'", out) &&
               c.psql("SELECT pg_reload_conf()", out);
    }();
    (void)madeReal;
    return c;
}

#define REQUIRE_TLS_CLUSTER() ASSERT_TRUE(tlsCluster().ok()) << tlsCluster().error()

// The admin's address of the TLS server: checked against its CA by name.
std::string adminAddress() {
    return "host=localhost port=" + std::to_string(tlsCluster().tcpPort()) +
           " dbname=postgres user=postgres password='Adm1n-Pa55:tls' sslmode=verify-full "
           "sslrootcert=" + tlsCluster().caFile();
}

// A schema set up for a team with a login `name` of `role`; the login's
// connection file, made by the engine as --team-add makes it, in `folder`.
std::string teamWithLogin(const std::string& schema, const std::string& name,
                          const std::string& role, const std::string& folder) {
    const team::Answer made = team::setup(adminAddress(), schema);
    EXPECT_TRUE(made.ok) << made.why;
    std::string file;
    const team::Answer added = team::addLogin(adminAddress(), schema, name, role, folder, file);
    EXPECT_TRUE(added.ok) << added.why;
    return file;
}


TEST_F(TeamWindow, AConnectionFileFillsEveryFieldKeepsItsCaAndConnectsVerified) {
    REQUIRE_TLS_CLUSTER();
    testing::TempDir admin;
    const std::string schema = freshSchema();
    const std::string file = teamWithLogin(schema, "dora-" + schema, "worker", admin.str());
    TeamConnection given;
    std::string why;
    ASSERT_TRUE(readTeamFile(file, given, why)) << why;
    ASSERT_FALSE(given.caPem.empty());

    auto p = std::make_unique<Program>();
    p->window->onMainWindowCreated();
    const std::string dateFolder = (p->dir.path() / "date").string();
    MessageBoxAnswerer boxes;
    withSettings(*p->window, [&](StoreSettingsWindow& w) {
        EXPECT_TRUE(w.importFileButton()->isVisible());
        EXPECT_TRUE(w.importConnectionFile(QString::fromStdString(file)));
        EXPECT_TRUE(w.teamChoice()->isChecked());
        EXPECT_EQ(w.hostBox()->text(), QStringLiteral("localhost"));
        EXPECT_EQ(w.portBox()->value(), tlsCluster().tcpPort());
        EXPECT_EQ(w.databaseBox()->text(), QStringLiteral("postgres"));
        EXPECT_EQ(w.userBox()->text(), QString::fromStdString("dora-" + schema));
        EXPECT_EQ(w.schemaBox()->text(), QString::fromStdString(schema));
        EXPECT_EQ(w.passwordBox()->text(), QString::fromStdString(given.password));
        EXPECT_EQ(w.passwordBox()->echoMode(), QLineEdit::Password);
        EXPECT_TRUE(w.rememberBox()->isChecked());
        EXPECT_TRUE(w.verifyChoice()->isChecked());
        EXPECT_TRUE(w.protectionNote()->text().contains(QStringLiteral("CA 证书")))
            << w.protectionNote()->text().toStdString();
        EXPECT_FALSE(w.resultLabel()->text().contains(QString::fromStdString(given.password)));
        QTest::mouseClick(w.testButton(), Qt::LeftButton);
        EXPECT_TRUE(w.resultLabel()->text().contains(
            QStringLiteral("已加密（TLS 1.3），服务器证书已验证")))
            << w.resultLabel()->text().toStdString();
        QTest::mouseClick(w.saveButton(), Qt::LeftButton);
        EXPECT_FALSE(w.isVisible());
    });
    EXPECT_TRUE(boxes.seen.empty()) << boxes.seen.front().text.toStdString();
    ASSERT_TRUE(p->state->onTeamStore()) << p->state->storeError();
    EXPECT_EQ(p->state->store().access(), StoreAccess::Worker);
    EXPECT_FALSE(p->window->windowTitle().contains(QStringLiteral("未加密")));

    // The CA is a file in the date folder beside the database file, named
    // there alone; the settings hold no password; the password is kept.
    const StoreChoice saved = readStoreChoice(p->state->settingsFile());
    EXPECT_EQ(saved.server.sslmode, "verify-full");
    EXPECT_EQ(std::filesystem::path(saved.server.caFile).parent_path(),
              std::filesystem::path(dateFolder));
    EXPECT_EQ(fileBytes(saved.server.caFile), given.caPem);
    EXPECT_EQ(fileBytes(saved.server.caFile), fileBytes(tlsCluster().caFile()));
    const std::string ini = fileText(p->state->settingsFile());
    EXPECT_NE(ini.find("ca_certificate=ca-"), std::string::npos) << ini;
    EXPECT_EQ(ini.find(dateFolder), std::string::npos) << "named alone: " << ini;
    EXPECT_EQ(ini.find(given.password), std::string::npos) << ini;
    EXPECT_EQ(p->state->passwordKeeper().kept(saved.server), given.password);
    expectKeptOnlyWhereItBelongs(*p);

    // The program started again connects the same way, verified.
    const std::filesystem::path runDir = p->dir.path();
    p->window.reset();
    p->state.reset();
    p->state = std::make_unique<ProgramState>(runDir.string());
    p->window = std::make_unique<MainWindow>(*p->state);
    p->window->onMainWindowCreated();
    EXPECT_TRUE(boxes.seen.empty());
    ASSERT_TRUE(p->state->onTeamStore()) << p->state->storeError();
    withSettings(*p->window, [&](StoreSettingsWindow& w) {
        EXPECT_TRUE(w.verifyChoice()->isChecked());
        EXPECT_EQ(w.passwordBox()->placeholderText(), QStringLiteral("已保存"));
        QTest::mouseClick(w.testButton(), Qt::LeftButton);
        EXPECT_TRUE(w.resultLabel()->text().contains(
            QStringLiteral("已加密（TLS 1.3），服务器证书已验证")))
            << w.resultLabel()->text().toStdString();
        // Another protection of the same server and login: connected anew.
        w.encryptOnlyChoice()->click();
        QTest::mouseClick(w.saveButton(), Qt::LeftButton);
        EXPECT_FALSE(w.isVisible());
    });
    EXPECT_TRUE(boxes.seen.empty()) << boxes.seen.front().text.toStdString();
    ASSERT_TRUE(p->state->onTeamStore()) << p->state->storeError();
    EXPECT_NE(p->state->storeTarget().location.find("sslmode='require'"), std::string::npos);
    EXPECT_EQ(readStoreChoice(p->state->settingsFile()).server.sslmode, "require");
}

// 测试连接 against real servers: how the connection is protected, or why
// an encrypted one could not be made, in plain words.
TEST_F(TeamWindow, TestConnectionSaysHowTheConnectionIsProtectedOrWhyItFailed) {
    REQUIRE_TLS_CLUSTER();
    REQUIRE_CLUSTER();
    testing::TempDir dir;
    const std::string schema = freshSchema();
    const std::string file = teamWithLogin(schema, "erin-" + schema, "viewer", dir.str());
    // The same login with a CA that did not sign the server's certificate.
    std::string why;
    ASSERT_TRUE(testing::PgTestCluster::makeCa(dir.str(), "stranger", why)) << why;
    TeamConnection stranger;
    ASSERT_TRUE(readTeamFile(file, stranger, why)) << why;
    stranger.caPem = fileBytes(dir.str() + "/stranger.crt");
    const std::string strangerFile = dir.str() + "/stranger.collector-team";
    ASSERT_TRUE(writeTeamFile(strangerFile, stranger, why)) << why;

    Program p;
    StoreSettingsWindow w(*p.state, [](const StoreSettingsRequest&) { return false; });
    w.show();
    const TeamServer plainServer = teamServer("collector");
    struct Case {
        const char* what;
        std::function<void()> fill;
        QString says;
        bool good;
    } cases[] = {
        {"verified", [&] { ASSERT_TRUE(w.importConnectionFile(QString::fromStdString(file))); },
         QStringLiteral("已加密（TLS 1.3），服务器证书已验证。"), true},
        {"encrypted, not verified",
         [&] {
             ASSERT_TRUE(w.importConnectionFile(QString::fromStdString(file)));
             w.encryptOnlyChoice()->click();
         },
         QStringLiteral("已加密（TLS 1.3），但没有验证服务器证书"), true},
        // 127.0.0.1 as an IPv6 address: the same server, but not a name
        // its certificate was made for.
        {"a certificate for another name",
         [&] {
             ASSERT_TRUE(w.importConnectionFile(QString::fromStdString(file)));
             w.hostBox()->setText(QStringLiteral("::ffff:127.0.0.1"));
         },
         QStringLiteral("服务器的证书是发给别的主机名的，不是“::ffff:127.0.0.1”"), false},
        {"a server that takes encrypted connections only",
         [&] {
             ASSERT_TRUE(w.importConnectionFile(QString::fromStdString(file)));
             w.plainChoice()->click();
         },
         QStringLiteral("登录被拒绝：服务器只接受加密连接。"), false},
        {"an unknown CA",
         [&] { ASSERT_TRUE(w.importConnectionFile(QString::fromStdString(strangerFile))); },
         QStringLiteral("服务器的证书不是信任的 CA 签发的"), false},
        {"a server without TLS",
         [&] {
             fillTeam(w, plainServer, QString::fromUtf8(kPassword), false);
             w.encryptOnlyChoice()->click();
         },
         QStringLiteral("这个服务器不支持加密连接"), false},
        {"not encrypted, this computer",
         [&] {
             fillTeam(w, plainServer, QString::fromUtf8(kPassword), false);
             w.plainChoice()->click();
         },
         QStringLiteral("没有加密（服务器在这台电脑上，数据不经过网络）。"), true},
        {"not encrypted, through the network",
         [&] {
             TeamServer s = plainServer;
             s.host = "127.1";
             fillTeam(w, s, QString::fromUtf8(kPassword), false);
             w.plainChoice()->click();
         },
         QStringLiteral("没有加密：数据和密码以明文经过网络"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.fill();
        w.testConnection();
        const QString said = w.resultLabel()->text();
        EXPECT_TRUE(said.contains(c.says)) << said.toStdString();
        EXPECT_EQ(said.startsWith(QStringLiteral("连接成功")), c.good) << said.toStdString();
        EXPECT_FALSE(said.contains(QString::fromStdString(stranger.password)));
        for (const char* english : {"SSL", "certificate", "FATAL"})
            EXPECT_FALSE(said.contains(QString::fromUtf8(english))) << said.toStdString();
    }
    // Until the user picks, the protection follows the host.
    StoreSettingsWindow fresh(*p.state, [](const StoreSettingsRequest&) { return false; });
    fresh.teamChoice()->setChecked(true);
    fresh.hostBox()->setText(QStringLiteral("127.0.0.1"));
    EXPECT_TRUE(fresh.plainChoice()->isChecked());
    fresh.hostBox()->setText(QStringLiteral("db.example.lan"));
    EXPECT_TRUE(fresh.encryptOnlyChoice()->isChecked());
    // Verifying needs the CA: said before anything is tried.
    fillTeam(fresh, plainServer, QString::fromUtf8(kPassword), false);
    fresh.verifyChoice()->click();
    EXPECT_TRUE(fresh.protectionNote()->text().startsWith(QStringLiteral("没有服务器的 CA 证书")))
        << fresh.protectionNote()->text().toStdString();
    fresh.testConnection();
    EXPECT_EQ(fresh.resultLabel()->text(), texts::verifyNeedsCaText());
    // 不加密 to another computer is warned of in the window.
    fresh.plainChoice()->click();
    fresh.hostBox()->setText(QStringLiteral("db.example.lan"));
    EXPECT_TRUE(fresh.plainChoice()->isChecked());
    EXPECT_EQ(fresh.protectionNote()->text(), texts::plainToNetworkNote());
    // A pasted address naming a CA certificate: kept in the date folder too.
    fresh.uriBox()->setText(QString::fromStdString(
        "postgresql://bob@db.example.lan:6000/sales?sslmode=verify-full&sslrootcert=" +
        dir.str() + "/stranger.crt"));
    EXPECT_TRUE(fresh.fillFromUri(fresh.uriBox()->text()));
    EXPECT_TRUE(fresh.verifyChoice()->isChecked());
    const StoreSettingsRequest pasted = fresh.request();
    EXPECT_EQ(std::filesystem::path(pasted.choice.server.caFile).parent_path(),
              p.dir.path() / "date");
    EXPECT_EQ(fileBytes(pasted.choice.server.caFile), fileBytes(dir.str() + "/stranger.crt"));
    EXPECT_TRUE(fresh.protectionNote()->text().contains(QStringLiteral("date/ca-")))
        << fresh.protectionNote()->text().toStdString();
    fresh.uriBox()->setText(QString::fromStdString("host=db.example.lan dbname=sales sslrootcert=" +
                                                   dir.str() + "/none.crt"));
    EXPECT_FALSE(fresh.fillFromUri(fresh.uriBox()->text()));
    EXPECT_TRUE(fresh.resultLabel()->text().contains(QStringLiteral("不是 PEM 格式的证书文件")))
        << fresh.resultLabel()->text().toStdString();
    // A connection file's path, pasted, is imported.
    fresh.uriBox()->setText(QString::fromStdString(file));
    EXPECT_TRUE(fresh.fillFromUri(fresh.uriBox()->text()));
    EXPECT_EQ(fresh.uriBox()->text(), QString());
    EXPECT_EQ(fresh.userBox()->text(), QString::fromStdString("erin-" + schema));
    EXPECT_EQ(fresh.passwordBox()->text(), QString::fromStdString(stranger.password));
    // A file that is not a connection file.
    const std::string notOne = dir.str() + "/notes.collector-team";
    std::ofstream(notOne) << "hello\n";
    EXPECT_FALSE(fresh.importConnectionFile(QString::fromStdString(notOne)));
    EXPECT_TRUE(fresh.resultLabel()->text().contains(QStringLiteral("读不了"))) <<
        fresh.resultLabel()->text().toStdString();
}

// COLLECTOR_STORE naming a connection file: its server, login and schema
// are opened; the settings window shows them (read only) and tests them.
TEST_F(TeamWindow, CollectorStoreMayNameAConnectionFile) {
    REQUIRE_TLS_CLUSTER();
    testing::TempDir dir;
    const std::string schema = freshSchema();
    const std::string file = teamWithLogin(schema, "finn-" + schema, "viewer", dir.str());
    testing::setEnvironment("COLLECTOR_STORE", file);
    Program p;
    MessageBoxAnswerer boxes;
    p.window->onMainWindowCreated();
    EXPECT_TRUE(boxes.seen.empty()) << boxes.seen.front().text.toStdString();
    ASSERT_TRUE(p.state->onTeamStore()) << p.state->storeError();
    EXPECT_EQ(p.state->storeTarget().schema, schema);
    EXPECT_EQ(p.state->store().access(), StoreAccess::Viewer);
    EXPECT_TRUE(p.window->windowTitle().contains(QString::fromStdString(file)));
    EXPECT_FALSE(p.window->windowTitle().contains(QStringLiteral("未加密")));
    withSettings(*p.window, [&](StoreSettingsWindow& w) {
        EXPECT_TRUE(w.environmentNote()->isVisible());
        EXPECT_EQ(w.hostBox()->text(), QStringLiteral("localhost"));
        EXPECT_EQ(w.userBox()->text(), QString::fromStdString("finn-" + schema));
        EXPECT_TRUE(w.verifyChoice()->isChecked());
        EXPECT_FALSE(w.importFileButton()->isEnabled());
        EXPECT_EQ(w.passwordBox()->text(), QString());
        QTest::mouseClick(w.testButton(), Qt::LeftButton);
        EXPECT_TRUE(w.resultLabel()->text().contains(
            QStringLiteral("已加密（TLS 1.3），服务器证书已验证")))
            << w.resultLabel()->text().toStdString();
    });
    testing::unsetEnvironment("COLLECTOR_STORE");
}

#endif  // _WIN32

// An address on COLLECTOR_STORE that would send the team's data in clear
// to another computer is not tried, and the window says why.
TEST_F(TeamWindow, APlainAddressToAnotherComputerIsRefusedInPlainWords) {
    REQUIRE_CLUSTER();
    // 127.0.1 is 127.0.0.1 to the resolver, another computer by its name.
    testing::setEnvironment("COLLECTOR_STORE", "host=127.0.1 port=" +
                                                   std::to_string(cluster().tcpPort()) +
                                                   " dbname=postgres user=alice sslmode=prefer");
    Program p;
    MessageBoxAnswerer boxes;
    p.window->onMainWindowCreated();
    EXPECT_FALSE(p.state->databaseUsable());
    ASSERT_FALSE(boxes.seen.empty());
    EXPECT_TRUE(boxes.seen[0].text.contains(QStringLiteral("不加密地经过网络")))
        << boxes.seen[0].text.toStdString();
    StoreSettingsWindow w(*p.state, [](const StoreSettingsRequest&) { return false; });
    EXPECT_TRUE(w.plainChoice()->isChecked());
    EXPECT_FALSE(w.plainChoice()->isEnabled());
    w.testConnection();
    EXPECT_TRUE(w.resultLabel()->text().startsWith(QStringLiteral("没有连接：这个设置会让数据不加密")))
        << w.resultLabel()->text().toStdString();
    testing::unsetEnvironment("COLLECTOR_STORE");
}

// 不加密 chosen for another computer: allowed as the user's own choice, and
// the main window's title says so; for this computer it says nothing.
TEST_F(TeamWindow, NoEncryptionToAnotherComputerIsSaidInTheTitle) {
    REQUIRE_CLUSTER();
    Program p;
    p.window->onMainWindowCreated();
    const TeamServer server = teamServer(freshSchema());
    struct Case {
        const char* host;
        bool marked;
    } cases[] = {{"127.0.0.1", false}, {"127.1", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        TeamServer s = server;
        s.host = c.host;
        MessageBoxAnswerer boxes;
        withSettings(*p.window, [&](StoreSettingsWindow& w) {
            fillTeam(w, s, QString::fromUtf8(kPassword), false);
            w.plainChoice()->click();
            QTest::mouseClick(w.saveButton(), Qt::LeftButton);
            EXPECT_FALSE(w.isVisible());
        });
        EXPECT_TRUE(boxes.seen.empty()) << boxes.seen.front().text.toStdString();
        ASSERT_TRUE(p.state->onTeamStore());
        EXPECT_EQ(p.window->windowTitle().endsWith(QStringLiteral("（未加密）")), c.marked)
            << p.window->windowTitle().toStdString();
        EXPECT_EQ(readStoreChoice(p.state->settingsFile()).server.sslmode, "disable");
    }
    // Encrypted again (this server has no TLS: the switch is refused, the
    // store and its title stay).
    MessageBoxAnswerer boxes;
    withSettings(*p.window, [&](StoreSettingsWindow& w) {
        EXPECT_TRUE(w.plainChoice()->isChecked());
        w.encryptOnlyChoice()->click();
        QTest::mouseClick(w.saveButton(), Qt::LeftButton);
        EXPECT_TRUE(w.isVisible());
    });
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_TRUE(boxes.seen[0].text.contains(QStringLiteral("这个服务器不支持加密连接")))
        << boxes.seen[0].text.toStdString();
    EXPECT_TRUE(p.window->windowTitle().endsWith(QStringLiteral("（未加密）")));
}

// The team's logins on the plain server, made by the engine's own functions.
struct TeamLogins {
    std::string schema;
    TeamServer viewer, worker, admin;
};

TeamLogins makeTeam() {
    TeamLogins t;
    t.schema = freshSchema();
    pg::PgConnection super(cluster().location());
    std::vector<std::string> said;
    std::string why;
    EXPECT_TRUE(pg::teamSetup(super, t.schema, said, why)) << why;
    const auto login = [&](const char* stem, pg::TeamRole role) {
        TeamServer s = teamServer(t.schema);
        s.user = std::string(stem) + "-" + t.schema;
        EXPECT_TRUE(pg::addTeamLogin(super, t.schema, s.user, role, kPassword, why)) << why;
        return s;
    };
    t.viewer = login("vera", pg::TeamRole::Viewer);
    t.worker = login("walt", pg::TeamRole::Worker);
    t.admin = login("ada", pg::TeamRole::Admin);
    return t;
}

// A keyword with one member still pending (an unfinished task).
void seedUnfinished(Store& store, const std::string& gbk, const std::vector<ContactRecord>& rows) {
    ASSERT_TRUE(store.claimTask(gbk, ClaimMode::NewSearch));
    std::vector<std::string> queue;
    for (const auto& r : rows) queue.push_back(r[kLoginId]);
    queue.push_back("pending-member");
    queue.push_back("pending-member-2");
    ASSERT_TRUE(store.recordQueue(gbk, queue));
    for (std::size_t i = 0; i < rows.size(); ++i)
        ASSERT_TRUE(store.recordMember(gbk, i + 1, rows[i], MemberState::Collected, 1));
    store.release(gbk);
}

// Opens the window as `login`'s program.
std::unique_ptr<Program> windowAs(const TeamServer& login) {
    auto p = std::make_unique<Program>();
    chooseTeam(*p, login);
    p->window->onMainWindowCreated();
    EXPECT_TRUE(p->state->onTeamStore()) << p->state->storeError();
    return p;
}

TEST_F(TeamWindow, AViewerReadsEverythingAndIsRefusedEveryWrite) {
    REQUIRE_CLUSTER();
    const TeamLogins team = makeTeam();
    const std::string lamp = gbk::fromUtf8("灯具"), cloth = gbk::fromUtf8("服装");
    auto admin = openTeam(team.admin);
    ASSERT_TRUE(admin);
    seedKeyword(*admin, lamp, recordsOf("lamp", 3));
    seedUnfinished(*admin, cloth, recordsOf("cloth", 2));

    auto p = windowAs(team.viewer);
    ASSERT_TRUE(p->state->onTeamStore());
    EXPECT_EQ(p->state->store().access(), StoreAccess::Viewer);
    EXPECT_TRUE(p->window->windowTitle().endsWith(QStringLiteral("（只读）")))
        << p->window->windowTitle().toStdString();
    // Reading: the stored keywords open with their rows.
    {
        MessageBoxAnswerer boxes;
        testing::submitKeywords(*p->window, {QStringLiteral("灯具"), QStringLiteral("服装")});
        EXPECT_TRUE(boxes.seen.empty()) << boxes.seen.front().text.toStdString();
    }
    ASSERT_EQ(p->state->tasks.size(), 2u);
    EXPECT_EQ(p->state->tasks[0]->model->rowCount(), 3);
    EXPECT_EQ(p->state->tasks[1]->model->rowCount(), 2);
    // Live rows: what another worker writes shows up on the open page.
    ContactRecord late = recordsOf("late", 1)[0];
    late[kLoginId] = "pending-member";
    ASSERT_TRUE(admin->claimTask(cloth, ClaimMode::Resume));
    ASSERT_TRUE(admin->recordMember(cloth, 3, late, MemberState::Collected, 1));
    admin->release(cloth);
    testing::waitUntil([&] { return p->state->tasks[1]->model->rowCount() == 3; });
    EXPECT_EQ(p->state->tasks[1]->model->rowCount(), 3);

    // Every write is refused with the reason, and nothing changes.
    const QString login = QString::fromStdString(team.viewer.user);
    TaskCommands& commands = p->window->taskCommands();
    struct Case {
        const char* what;
        std::function<bool()> run;  // true: refused
        QString command;
    } cases[] = {
        {"a new search",
         [&] {
             testing::submitKeywords(*p->window, {QStringLiteral("五金")});
             return p->state->tasks.size() == 2;
         },
         QStringLiteral("采集“五金”")},
        {"resume",
         [&] { return commands.resume(lamp) == TaskCommands::Result::Refused &&
                      commands.resume(cloth) == TaskCommands::Result::Refused; },
         QStringLiteral("继续采集")},
        {"refresh", [&] { return commands.refresh(lamp) == TaskCommands::Result::Refused; },
         QStringLiteral("刷新")},
        {"re-collect", [&] { return commands.recollect(lamp) == TaskCommands::Result::Refused; },
         QStringLiteral("重新采集")},
        {"delete", [&] { return commands.remove(lamp) == TaskCommands::Result::Refused; },
         QStringLiteral("删除任务")},
        {"import",
         [&] {
             p->window->storeCommands().importFile(QString::fromStdString(p->databaseFile()));
             return !p->window->storeCommands().importRunning();
         },
         QStringLiteral("导入本地文件")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MessageBoxAnswerer boxes;
        EXPECT_TRUE(c.run());
        ASSERT_FALSE(boxes.seen.empty());
        const QString said = boxes.seen.back().text;
        EXPECT_TRUE(said.startsWith(QStringLiteral("只读账号不能") + c.command + QStringLiteral("：")))
            << said.toStdString();
        EXPECT_TRUE(said.contains(login)) << said.toStdString();
    }
    EXPECT_EQ(admin->rows(lamp).size(), 3u);
    EXPECT_EQ(admin->keywords(), (std::vector<std::string>{lamp, cloth}));
    EXPECT_TRUE(admin->operationLog().empty());
    // The team's log can be read: an admin's delete is in it.
    EXPECT_TRUE(p->window->storeCommands().operationLogAction()->isEnabled());
    EXPECT_EQ(p->state->store().rows(lamp).size(), 3u);
    ASSERT_TRUE(admin->remove(lamp));
    const std::vector<OperationRecord> log = p->state->store().operationLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].who, team.admin.user);
    EXPECT_EQ(log[0].rowsRemoved, 3u);
}

// The window's own upkeep of holds (renewing their leases, giving them up at
// the end) is not sent for a viewer's login, which holds nothing and may not
// write leases: the server refuses nothing of the window.
TEST_F(TeamWindow, AViewersWindowSendsTheServerNothingItRefuses) {
    REQUIRE_CLUSTER();
    const TeamLogins team = makeTeam();
    const Settings original = settings();
    Settings short_ = original;
    short_.leaseSeconds = 1;  // a heartbeat every third of a second
    setSettings(short_);
    const std::string serverLog = cluster().socketDir() + "/server.log";
    const auto refusals = [&] {
        const std::string text = fileText(serverLog);
        std::size_t n = 0;
        for (std::size_t at = text.find("permission denied"); at != std::string::npos;
             at = text.find("permission denied", at + 1))
            ++n;
        return n;
    };
    const std::size_t before = refusals();
    {
        auto p = windowAs(team.viewer);
        ASSERT_TRUE(p->state->onTeamStore());
        // A refused write would say so at once; this one says the viewer may.
        auto viewer = openTeam(team.viewer);
        ASSERT_TRUE(viewer);
        EXPECT_FALSE(viewer->renewHolds()) << "the server lets a viewer write leases";
        EXPECT_EQ(refusals(), before + 1);
        QTest::qWait(1500);  // several heartbeats' time
        EXPECT_EQ(p->state->store().unreachable(), "");
    }
    EXPECT_EQ(refusals(), before + 1) << fileText(serverLog).substr(0, 4000);
    setSettings(original);
}

TEST_F(TeamWindow, AWorkerMayNotDeleteOrRecollectAndAnAdminsDeleteIsInTheLog) {
    REQUIRE_CLUSTER();
    const TeamLogins team = makeTeam();
    const std::string lamp = gbk::fromUtf8("灯具");
    {
        auto admin = openTeam(team.admin);
        ASSERT_TRUE(admin);
        seedKeyword(*admin, lamp, recordsOf("lamp", 4));
    }
    {
        auto p = windowAs(team.worker);
        ASSERT_TRUE(p->state->onTeamStore());
        EXPECT_EQ(p->state->store().access(), StoreAccess::Worker);
        EXPECT_FALSE(p->window->windowTitle().contains(QStringLiteral("只读")));
        MessageBoxAnswerer boxes;
        testing::submitKeywords(*p->window, {QStringLiteral("灯具")});
        ASSERT_EQ(p->state->tasks.size(), 1u);
        EXPECT_EQ(p->state->tasks[0]->model->rowCount(), 4);
        EXPECT_TRUE(boxes.seen.empty()) << boxes.seen.front().text.toStdString();
        TaskCommands& commands = p->window->taskCommands();
        EXPECT_EQ(commands.remove(lamp), TaskCommands::Result::Refused);
        EXPECT_EQ(commands.recollect(lamp), TaskCommands::Result::Refused);
        ASSERT_EQ(boxes.seen.size(), 2u);
        const QString login = QString::fromStdString(team.worker.user);
        EXPECT_TRUE(boxes.seen[0].text.startsWith(QStringLiteral("需要管理员账号才能删除任务：")))
            << boxes.seen[0].text.toStdString();
        EXPECT_TRUE(boxes.seen[1].text.startsWith(QStringLiteral("需要管理员账号才能重新采集：")))
            << boxes.seen[1].text.toStdString();
        EXPECT_TRUE(boxes.seen[0].text.contains(login));
        // Nothing was asked first and nothing went: the page and the rows stay.
        EXPECT_EQ(p->state->tasks.size(), 1u);
        EXPECT_EQ(p->state->store().rows(lamp).size(), 4u);
    }
    // The admin deletes it; 操作记录… names who, where and how many rows.
    auto p = windowAs(team.admin);
    ASSERT_TRUE(p->state->onTeamStore());
    EXPECT_EQ(p->state->store().access(), StoreAccess::Full);
    {
        MessageBoxAnswerer yes;
        testing::submitKeywords(*p->window, {QStringLiteral("灯具")});
        ASSERT_EQ(p->window->taskCommands().remove(lamp), TaskCommands::Result::Done);
    }
    EXPECT_TRUE(p->state->store().keywords().empty());
    ASSERT_TRUE(p->window->storeCommands().operationLogAction()->isEnabled());
    bool shown = testing::actWhenUp(
        [&] { p->window->storeCommands().operationLogAction()->trigger(); },
        [] { return qobject_cast<OperationLogWindow*>(QApplication::activeModalWidget()); },
        [&](QWidget& widget) {
            auto& log = static_cast<OperationLogWindow&>(widget);
            QTableWidget* table = log.table();
            ASSERT_EQ(table->rowCount(), 1);
            EXPECT_FALSE(log.emptyNote()->isVisible());
            EXPECT_EQ(table->horizontalHeaderItem(5)->text(), QStringLiteral("删除的行数"));
            EXPECT_EQ(table->item(0, 1)->text(), QString::fromStdString(team.admin.user));
            EXPECT_EQ(table->item(0, 2)->text(), QString::fromStdString(hostName()));
            EXPECT_EQ(table->item(0, 3)->text(), QStringLiteral("删除任务"));
            EXPECT_EQ(table->item(0, 4)->text(), QStringLiteral("灯具"));
            EXPECT_EQ(table->item(0, 5)->text(), QStringLiteral("4"));
            const QDateTime when = QDateTime::fromString(table->item(0, 0)->text(),
                                                         QStringLiteral("yyyy-MM-dd HH:mm:ss"));
            EXPECT_TRUE(when.isValid()) << table->item(0, 0)->text().toStdString();
            EXPECT_LT(std::abs(when.secsTo(QDateTime::currentDateTime())), 3600);
            log.reject();
        });
    EXPECT_TRUE(shown) << "the log did not come up";
}

TEST_F(TeamWindow, AFileHasNoOperationLog) {
    Program p;
    p.window->onMainWindowCreated();
    EXPECT_FALSE(p.window->storeCommands().operationLogAction()->isEnabled());
    MessageBoxAnswerer boxes;
    p.window->storeCommands().showOperationLog();
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].text, texts::operationLogNeedsTeamStoreText());
}

}  // namespace
}  // namespace collector
