// The window's store: 数据库设置 against a real PostgreSQL server of the
// test's own (password logins on 127.0.0.1), switching stores at run time
// with a real task of the simulator running, and 导入本地文件 into the team's
// store. Offscreen windows, real files, real server.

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
#include "store/postgres/pg_connection.h"
#include "store/postgres/pg_schema.h"
#include "store/sqlite/sqlite_store.h"
#include "store/store_choice.h"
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
    marketsim::Options o;
    o.members = 30;
    o.latencyMs = 40;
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
