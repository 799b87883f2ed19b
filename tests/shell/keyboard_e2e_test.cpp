// The real program under Xvfb (no window manager), driven by the keyboard
// only: a search collects, Esc closes the window mid-collection, a second
// start reloads the keyword as unfinished, and 继续采集 from the task's menu
// (opened with Shift+F10) finishes it. The table then equals what an
// uninterrupted run (collector-cli on a file of its own) stores.

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <chrono>
#include <filesystem>
#include <thread>

#include "common/gbk_text.h"
#include "shell_test_support.h"
#include "store/sqlite/task_database.h"
#include "store/sqlite/task_state.h"
#include "tools/marketsim/marketsim.h"

namespace collector {
namespace {

namespace fs = std::filesystem;
using marketsim::Route;

// An X server of its own; its display number is what it writes on -displayfd.
class VirtualDisplay {
public:
    bool start() {
        server_.setProcessChannelMode(QProcess::SeparateChannels);
        server_.start(QStringLiteral("Xvfb"),
                      {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                       QStringLiteral("0"), QStringLiteral("1024x768x24"),
                       QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        if (!server_.waitForStarted(-1)) return false;
        QByteArray out;
        while (!out.contains('\n') && server_.state() == QProcess::Running) {
            server_.waitForReadyRead(-1);
            out += server_.readAllStandardOutput();
        }
        name_ = QStringLiteral(":") + QString::fromLatin1(out.trimmed());
        return out.contains('\n');
    }
    ~VirtualDisplay() {
        server_.terminate();
        server_.waitForFinished(-1);
    }
    const QString& name() const { return name_; }

private:
    QProcess server_;
    QString name_;
};

class KeyboardEndToEnd : public ::testing::Test {
protected:
    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const QString host = QStringLiteral("127.0.0.1:%1").arg(sim->port());
        env.insert(QStringLiteral("DISPLAY"), display.name());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("COLLECTOR_SEARCH_HOST"), host);
        env.insert(QStringLiteral("COLLECTOR_CARD_HOST"), host);
        env.insert(QStringLiteral("COLLECTOR_UPDATE_HOST"), host);
        env.insert(QStringLiteral("COLLECTOR_MEMBER_DOMAIN"),
                   QStringLiteral("localhost:%1").arg(sim->port()));
        return env;
    }

    // Starts the program and waits until its start-up has run (the update
    // check is its last step); the keys then wait for its window's focus.
    void startProgram(QProcess& program, const fs::path& path) {
        const std::size_t asked = sim->requestCount(Route::Descriptor);
        program.setProcessEnvironment(environment());
        program.setProcessChannelMode(QProcess::ForwardedChannels);
        program.start(QString::fromStdString(path.string()), {});
        ASSERT_TRUE(program.waitForStarted(-1));
        testing::waitUntil([&] {
            return sim->requestCount(Route::Descriptor) > asked ||
                   program.state() == QProcess::NotRunning;
        });
    }

    void keys(const QStringList& keys) {
        QProcess typist;
        typist.setProcessEnvironment(environment());
        typist.setProcessChannelMode(QProcess::ForwardedChannels);
        typist.start(QStringLiteral("/usr/bin/python3"),
                     QStringList{QStringLiteral(SHELL_TEST_SOURCE_DIR "/x_keys.py")} + keys);
        typist.waitForFinished(-1);
        EXPECT_EQ(typist.exitCode(), 0) << keys.join(QLatin1Char(' ')).toStdString();
    }

    TaskStatus status(const std::string& file, const std::string& keyword) {
        TaskDatabase db;
        if (!db.prepareTemporaryDatabase(file)) return {};
        return TaskStateStore(db).status(keyword);
    }

    VirtualDisplay display;
    std::unique_ptr<marketsim::Simulator> sim;
};

TEST_F(KeyboardEndToEnd, CollectCloseWithEscStartAgainResumeFromTheMenu) {
    if (QProcess::execute(QStringLiteral("sh"),
                          {QStringLiteral("-c"), QStringLiteral("command -v Xvfb >/dev/null")}) !=
        0)
        GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_TRUE(display.start());
    marketsim::Options o;
    o.members = 60;
    o.latencyMs = 20;
    sim = std::make_unique<marketsim::Simulator>(o);
    ASSERT_TRUE(sim->start());

    testing::TempDir run;
    const fs::path program = run / "collector";
    fs::copy_file(COLLECTOR_PROGRAM, program);
    const std::string file = (run / "date" / "lingshishuj.mdb").string();
    const std::string keyword = "pump";

    {
        QProcess first;
        startProgram(first, program);
        // 客服信息 (Ctrl+F), the keyword, Enter; Esc closes the search window.
        keys({QStringLiteral("waitfocus"), QStringLiteral("mark"), QStringLiteral("ctrl+f"),
              QStringLiteral("waitchange"), QStringLiteral("p"), QStringLiteral("u"),
              QStringLiteral("m"), QStringLiteral("p"), QStringLiteral("Return"),
              QStringLiteral("mark"), QStringLiteral("Escape"), QStringLiteral("waitchange")});
        testing::waitUntil([&] {
            return testing::tableRowsUtf8(file, keyword).size() >= 5 ||
                   first.state() == QProcess::NotRunning;
        });
        // Esc on the main window closes it in the middle of the collection.
        keys({QStringLiteral("Escape")});
        first.waitForFinished(-1);
        EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(first.exitCode(), 0);
    }
    const TaskStatus cut = status(file, keyword);
    ASSERT_TRUE(cut.exists);
    EXPECT_GT(cut.pending, 0u) << "closed before the end";
    EXPECT_GE(cut.rows, 5u);

    {
        QProcess second;
        startProgram(second, program);
        // The keyword again: reloaded, unfinished, its task-list row focused
        // once the search window is closed. Shift+F10 opens the row's menu;
        // its second entry is 继续采集.
        keys({QStringLiteral("waitfocus"), QStringLiteral("mark"), QStringLiteral("ctrl+f"),
              QStringLiteral("waitchange"), QStringLiteral("p"), QStringLiteral("u"),
              QStringLiteral("m"), QStringLiteral("p"), QStringLiteral("Return"),
              QStringLiteral("mark"), QStringLiteral("Escape"), QStringLiteral("waitchange"),
              QStringLiteral("shift+F10"), QStringLiteral("waitgrab"), QStringLiteral("Down"),
              QStringLiteral("Down"), QStringLiteral("Return")});
        testing::waitUntil([&] {
            return status(file, keyword).complete() || second.state() == QProcess::NotRunning;
        });
        keys({QStringLiteral("Escape")});
        second.waitForFinished(-1);
        EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(second.exitCode(), 0);
    }
    EXPECT_TRUE(status(file, keyword).complete());

    // An uninterrupted run of the same keyword.
    testing::TempDir other;
    const std::string otherFile = (other / "whole.mdb").string();
    QProcess cli;
    QProcessEnvironment env = environment();
    cli.setProcessEnvironment(env);
    cli.setStandardOutputFile(QProcess::nullDevice());
    cli.start(QStringLiteral(COLLECTOR_CLI),
              {QStringLiteral("--db"), QString::fromStdString(otherFile),
               QString::fromStdString(keyword)});
    cli.waitForFinished(-1);
    ASSERT_EQ(cli.exitCode(), 0);
    const auto whole = testing::tableRowsUtf8(otherFile, keyword);
    ASSERT_EQ(whole.size(), 60u);
    EXPECT_EQ(testing::tableRowsUtf8(file, keyword), whole);
}

}  // namespace
}  // namespace collector
