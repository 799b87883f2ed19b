// The window and the team's leads, on the database file and on a team's
// PostgreSQL server (a throwaway one): another program (a real collector-cli
// child, as another person: COLLECTOR_LEAD_OWNER on the file, a worker login
// on the server) takes a lead and changes its status while the window shows
// the keyword's page; the lead columns follow, the filters and 我的跟进 too.

#include <gtest/gtest.h>

#include <QComboBox>
#include <QCheckBox>
#include <QDate>
#include <QLineEdit>
#include <QProcess>
#include <QSignalSpy>
#include <QProcessEnvironment>
#include <QTableView>
#include <QTest>

#include "common/gbk_text.h"
#include "common/platform.h"
#include "common/settings.h"
#include "postgres/pg_test_support.h"
#include "export_test_support.h"
#include "shell/contact_filter_model.h"
#include "shell/export_command.h"
#include "shell/contact_table_model.h"
#include "shell/lead_book.h"
#include "shell/lead_commands.h"
#include "shell/task_creator.h"
#include "shell/task_filter_bar.h"
#include "shell/task_tabs.h"
#include "shell_test_support.h"
#include "store/open_store.h"
#include "store/postgres/pg_connection.h"
#include "store/postgres/pg_team.h"
#include "test_environment.h"
#include "tools/marketsim/marketsim.h"

namespace collector {
namespace {

enum class Backend { File, Server };

class LeadWindowTest : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        marketsim::Options o;
        o.members = 30;
        sim = std::make_unique<marketsim::Simulator>(o);
        ASSERT_TRUE(sim->start());
        setSettings(sim->settings());
        if (GetParam() == Backend::Server) {
            REQUIRE_PG_CLUSTER();
            schema = testing::freshSchema("leadwin");
            // The window's person and the other one: worker logins of the team.
            pg::PgConnection root(testing::sharedCluster().location());
            std::vector<std::string> said;
            std::string why;
            ASSERT_TRUE(pg::teamSetup(root, schema, said, why)) << why;
            const std::string n = schema.substr(schema.rfind('_') + 1);
            bob = "bob_" + n;
            std::string password = pg::generatedPassword();
            ASSERT_TRUE(pg::addTeamLogin(root, schema, bob, pg::TeamRole::Worker, password, why)) << why;
            bobStore = testing::sharedCluster().tcpLocation(bob, password);
            password = pg::generatedPassword();
            ASSERT_TRUE(pg::addTeamLogin(root, schema, "ann_" + n, pg::TeamRole::Worker, password, why)) << why;
            location = testing::sharedCluster().tcpLocation("ann_" + n, password);
            testing::setEnvironment("COLLECTOR_STORE", location);
            testing::setEnvironment("COLLECTOR_STORE_SCHEMA", schema);
        } else {
            testing::unsetEnvironment("COLLECTOR_STORE");
            testing::unsetEnvironment("COLLECTOR_STORE_SCHEMA");
            bob = "bob";
        }
        p = std::make_unique<testing::Program>();
        p->window->onMainWindowCreated();
        ASSERT_TRUE(p->state->databaseUsable()) << p->state->storeError();
    }
    void TearDown() override {
        p.reset();
        testing::unsetEnvironment("COLLECTOR_STORE");
        testing::unsetEnvironment("COLLECTOR_STORE_SCHEMA");
    }

    // collector-cli as bob; its exit code.
    int cli(const QStringList& arguments) {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const QString host = QStringLiteral("127.0.0.1:%1").arg(sim->port());
        env.insert(QStringLiteral("COLLECTOR_SEARCH_HOST"), host);
        env.insert(QStringLiteral("COLLECTOR_CARD_HOST"), host);
        env.insert(QStringLiteral("COLLECTOR_MEMBER_DOMAIN"), QStringLiteral("localhost:%1").arg(sim->port()));
        env.insert(QStringLiteral("COLLECTOR_LEAD_OWNER"), QString::fromStdString(bob));
        env.remove(QStringLiteral("COLLECTOR_STORE"));
        if (GetParam() == Backend::Server)
            env.insert(QStringLiteral("COLLECTOR_STORE_SCHEMA"), QString::fromStdString(schema));
        child.setProcessEnvironment(env);
        child.setStandardOutputFile(QProcess::nullDevice());
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        const QStringList where =
            GetParam() == Backend::Server
                ? QStringList{QStringLiteral("--store"), QString::fromStdString(bobStore)}
                : QStringList{QStringLiteral("--db"), QString::fromStdString(p->databaseFile())};
        child.start(QStringLiteral(COLLECTOR_CLI), where + arguments);
        EXPECT_TRUE(child.waitForStarted(-1));
        // The window's event loop turns meanwhile (it shows what the child does).
        testing::waitUntil([&] { return child.state() == QProcess::NotRunning; });
        return child.exitCode();
    }

    std::unique_ptr<marketsim::Simulator> sim;
    std::unique_ptr<testing::Program> p;
    std::string location, schema, bob, bobStore;
};

// The view row showing the company `login` (GBK), or -1.
int viewRowOf(const ContactFilterModel& shown, const std::string& login) {
    for (int r = 0; r < shown.rowCount(); ++r)
        if (shown.contacts()->field(shown.taskRow(r), kLoginId) == login) return r;
    return -1;
}

QString cell(const ContactFilterModel& shown, const std::string& login, int leadColumn) {
    const int r = viewRowOf(shown, login);
    return r < 0 ? QString() : shown.index(r, ContactTableModel::kLeadColumn + leadColumn).data().toString();
}

TEST_P(LeadWindowTest, AnotherProgramsTakeAndStatusShowInTheOpenPageAndTheFiltersFollow) {
    const std::string keyword = gbk::fromUtf8("灯具");
    ASSERT_EQ(cli({QStringLiteral("灯具")}), 0);
    ASSERT_EQ(p->window->taskCreator().submitSearch(keyword), SubmitOutcome::Reloaded);
    QTableView* view = p->state->taskViews.at(0);
    ContactFilterModel& shown = *TaskTabs::filterOf(view);
    TaskFilterBar& bar = *TaskTabs::filterBarOf(view);
    ASSERT_GT(shown.rowCount(), 5);
    std::vector<std::string> logins;
    for (int r = 0; r < shown.rowCount() && logins.size() < 3; ++r) {
        const std::string login(shown.contacts()->field(shown.taskRow(r), kLoginId));
        if (!login.empty()) logins.push_back(login);
    }
    ASSERT_EQ(logins.size(), 3u);
    const std::string& theirs = logins[0];
    const std::string& mine = logins[1];
    const QString theirsUtf8 = QString::fromStdString(gbk::toUtf8(theirs));
    EXPECT_EQ(cell(shown, theirs, LeadBook::Status), QStringLiteral("新线索"));
    EXPECT_EQ(cell(shown, theirs, LeadBook::Owner), QString());

    // Bob takes one and sets its status from his own program: the page shows it.
    ASSERT_EQ(cli({QStringLiteral("--lead"), theirsUtf8, QStringLiteral("--take")}), 0);
    testing::waitUntil([&] { return cell(shown, theirs, LeadBook::Owner) == QString::fromStdString(bob); });
    ASSERT_EQ(cli({QStringLiteral("--lead"), theirsUtf8, QStringLiteral("--status"), QStringLiteral("有意向"),
                   QStringLiteral("--note"), QStringLiteral("第一行\n第二行")}),
              0);
    testing::waitUntil([&] { return cell(shown, theirs, LeadBook::Status) == QStringLiteral("有意向"); });
    EXPECT_EQ(cell(shown, theirs, LeadBook::Note), QStringLiteral("第一行"));

    // The window's own: take one (the row menu's 我来跟进), key 2 sets 跟进中.
    LeadCommands& commands = p->window->leadCommands();
    view->selectRow(viewRowOf(shown, mine));
    commands.take(view);
    EXPECT_EQ(cell(shown, mine, LeadBook::Owner), QString::fromStdString(p->window->leadBook().me()));
    view->setFocus();
    QTest::keyClick(view, Qt::Key_2);
    EXPECT_EQ(cell(shown, mine, LeadBook::Status), QStringLiteral("跟进中"));
    // Bob's lead is his: the window's change is refused, saying whose it is.
    {
        testing::MessageBoxAnswerer answerer;
        view->selectRow(viewRowOf(shown, theirs));
        commands.setStatus(view, static_cast<int>(LeadStatus::Won));
        ASSERT_EQ(answerer.seen.size(), 1u);
        EXPECT_TRUE(answerer.seen[0].text.contains(QString::fromStdString(bob))) << answerer.seen[0].text.toStdString();
    }
    // 下次跟进 today, through the store as the date editor does; the watch brings it.
    {
        Lead now = *p->window->leadBook().find(mine);
        LeadEdit edit;
        edit.nextDate = QDate::currentDate().toString(Qt::ISODate).toStdString();
        ASSERT_TRUE(p->state->store().leads()->update(mine, edit, &now));
    }
    testing::waitUntil([&] { return !cell(shown, mine, LeadBook::NextDate).isEmpty(); });

    // The filters: 我的线索, 无人跟进, 今天要跟进, a status; sorting by 状态.
    const int all = shown.rowCount();
    bar.mineBox()->setChecked(true);
    EXPECT_EQ(shown.rowCount(), 1);
    EXPECT_EQ(viewRowOf(shown, mine), 0);
    bar.mineBox()->setChecked(false);
    bar.dueBox()->setChecked(true);
    EXPECT_EQ(shown.rowCount(), 1);
    bar.dueBox()->setChecked(false);
    bar.unownedBox()->setChecked(true);
    EXPECT_EQ(viewRowOf(shown, mine), -1);
    EXPECT_EQ(viewRowOf(shown, theirs), -1);
    EXPECT_GE(viewRowOf(shown, logins[2]), 0);
    bar.unownedBox()->setChecked(false);
    bar.statusBox()->setCurrentIndex(1 + static_cast<int>(LeadStatus::Interested));
    EXPECT_EQ(shown.rowCount(), 1);
    EXPECT_EQ(viewRowOf(shown, theirs), 0);
    bar.statusBox()->setCurrentIndex(0);
    EXPECT_EQ(shown.rowCount(), all);
    // The text filter finds the lead cells too.
    bar.textBox()->setText(QStringLiteral("第一行"));
    EXPECT_EQ(shown.rowCount(), 1);
    bar.textBox()->clear();
    shown.sort(ContactTableModel::kLeadColumn + LeadBook::Status);
    EXPECT_EQ(cell(shown, theirs, LeadBook::Status), QStringLiteral("有意向"));
    // By the status text: 有意向 before 跟进中, then the 新线索 rows.
    EXPECT_LT(viewRowOf(shown, theirs), viewRowOf(shown, mine));
    shown.sort(-1);

    // 我的跟进: the window's lead, due today, first.
    const auto rows = commands.mineRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].loginId, mine);
    EXPECT_TRUE(rows[0].due);

    // 勿扰 is hidden unless chosen.
    ASSERT_EQ(cli({QStringLiteral("--lead"), theirsUtf8, QStringLiteral("--status"), QStringLiteral("勿扰")}), 0);
    testing::waitUntil([&] { return viewRowOf(shown, theirs) < 0; });
    EXPECT_EQ(shown.rowCount(), all - 1);
    bar.statusBox()->setCurrentIndex(1 + static_cast<int>(LeadStatus::DoNotCall));
    EXPECT_EQ(shown.rowCount(), 1);
    EXPECT_EQ(viewRowOf(shown, theirs), 0);
    bar.statusBox()->setCurrentIndex(0);

    // 导出全部 with 包含跟进信息: the lead columns after the twelve, the 勿扰
    // lead's row left out (包含勿扰和已是客户 not chosen), read back by an
    // independent reader.
    p->window->exporter().setLeadChoices(true, false);
    testing::MessageBoxAnswerer answerer;
    QSignalSpy done(&p->window->exporter(), &ExportCommand::finished);
    const std::filesystem::path file = p->dir.path() / platform::toPath("全部.xlsx");
    p->window->exporter().startMergedExport(QString::fromStdString(platform::fromPath(file)));
    testing::waitUntil([&] { return done.count() == 1; });
    ASSERT_TRUE(done.at(0).at(0).toBool()) << done.at(0).at(1).toString().toStdString();
    const auto sheets = testing::readSheets(p->dir, file);
    ASSERT_GE(sheets.size(), 2u);
    const auto& sheet = sheets[1].rows;  // the keyword's sheet
    ASSERT_FALSE(sheet.empty());
    EXPECT_EQ(sheet[0].at(12), "跟进人");
    EXPECT_EQ(sheet[0].at(13), "跟进状态");
    bool mineSeen = false;
    for (const auto& row : sheet) {
        EXPECT_NE(row.at(kLoginId), gbk::toUtf8(theirs)) << "勿扰 is left out";
        if (row.at(kLoginId) == gbk::toUtf8(mine)) {
            mineSeen = true;
            EXPECT_EQ(row.at(12), p->window->leadBook().me());
            EXPECT_EQ(row.at(13), "跟进中");
        }
    }
    EXPECT_TRUE(mineSeen);
    EXPECT_EQ(sheet.size(), static_cast<std::size_t>(all)) << "the heading and every row but the 勿扰 one";
}

INSTANTIATE_TEST_SUITE_P(Stores, LeadWindowTest, ::testing::Values(Backend::File, Backend::Server),
                         [](const ::testing::TestParamInfo<Backend>& info) {
                             return std::string(info.param == Backend::File ? "File" : "Server");
                         });

}  // namespace
}  // namespace collector
