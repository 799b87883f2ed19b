// The updater program in-process, offscreen: its window, the reading of
// up.ini, the download from the simulator, the replacement and the messages,
// which the test answers.
#include "up/updater.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDesktopServices>
#include <QEventLoop>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <filesystem>

#include "common/gbk_text.h"
#include "common/handoff_file.h"
#include "common/settings.h"
#include "temp_dir.h"
#include "up/replace_program.h"
#include "up/updater_window.h"
#include "up_test_support.h"
#include "url_catcher.h"

namespace collector {
namespace {

namespace fs = std::filesystem;

// Creates the one QApplication that all tests share. On the first call it also sets the program's
// own version to v0.1 in the settings, below the v0.2 the tests serve. Every test calls it first.
QApplication& app() {
    // argc and argv are static because QApplication keeps references to them for its whole life.
    static int argc = 1;
    static char name[] = "updater_test";
    static char* argv[] = {name, nullptr};
    // Never destroyed: Qt's own statics (the test input devices) may already
    // be gone when the program's statics are torn down.
    static auto* a = new QApplication(argc, argv);
    // The lambda runs only on the first call, so the settings are written once.
    static const bool versionSet = [] {
        Settings s = settings();
        s.ownVersion = "v0.1";  // the tests' updates are v0.2
        setSettings(s);
        return true;
    }();
    (void)versionSet;
    return *a;
}

// The tests' literals are UTF-8; this turns them into QString.
QString q(const char* utf8) { return QString::fromUtf8(utf8); }

// Answers every message box that opens, recording caption and text.
class MessageAnswerer {
public:
    // Polls every 20 ms. A modal box runs its own event loop, and the timer still fires inside it.
    MessageAnswerer() {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            // Only a QMessageBox that is the active modal widget is answered; other modal windows
            // are left alone.
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                messages.push_back({box->windowTitle(), box->text()});
                // Clicking Ok ends the box, so the updater goes on as after a user's confirmation.
                box->button(QMessageBox::Ok)->click();
            }
        });
        timer_.start(20);
    }
    struct Message {
        QString caption, text;
    };
    // Kept in the order the boxes appeared.
    std::vector<Message> messages;

private:
    QTimer timer_;
};

// A run folder: the old collector, the folder "up" and (optionally) up.ini.
struct RunFolder {
    testing::TempDir dir;
    handoff::HandOffValues values;
    std::string upFolder() const { return (dir / "up").string(); }
    std::string handOffPath() const { return handoff::handOffPathFromUpdater(upFolder()); }

    // The values reach up.ini only when writeHandOff is called, so a test can change them first.
    // Mark "1" is the one value with which the updater goes ahead.
    explicit RunFolder(const std::string& updateAddress) {
        fs::create_directory(dir / "up");
        // The old program's content is this short text, which tests compare to see it was left
        // untouched.
        testing::writeBytes(dir / "collector", "old program");
        values.manualDownloadAddress = "http://127.0.0.1:1/manual";
        values.version = "v0.2";
        values.updateAddress = "  " + updateAddress + " ";  // blanks are trimmed
        values.releaseNotes = gbk::fromUtf8("修正了若干问题");
        // The run folder is given with a trailing path separator.
        values.runFolder = dir.str() + handoff::pathSeparator();
        values.programName = "collector";
        values.mark = "1";
    }
    void writeHandOff() const { handoff::writeHandOffFile(handOffPath(), values); }
    std::string newProgram() const { return up::newProgramPath(values); }
};

// Runs the updater until it ends.
void runToEnd(up::Updater& u) {
    // The quit connection is made before start, because ended may be emitted inside start.
    // hasEnded covers that case, where exec would wait for a signal that has already passed.
    QEventLoop loop;
    QObject::connect(&u, &up::Updater::ended, &loop, &QEventLoop::quit);
    u.start();
    if (!u.hasEnded()) loop.exec();
}

// Pumps events until done holds, with no time limit; a condition that never holds hangs the test.
void processUntil(const std::function<bool()>& done) {
    while (!done()) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QTest::qWait(10);
    }
}

// Serves a signed update from a simulator. By default it serves the stub program's bytes as v0.2,
// signed with this object's key.
struct SignedUpdate {
    testing::SigningKey key;
    std::string bytes = testing::readBytes(STUB_PROGRAM);
    marketsim::Options options;
    std::unique_ptr<marketsim::Simulator> sim;
    std::string address;

    // change may alter any field of the served update. A signature it sets is kept; otherwise the
    // manifest is signed after the change, so it matches the final file and version.
    explicit SignedUpdate(const std::function<void(marketsim::UpdateOptions&)>& change = {}) {
        options.update.version = "v0.2";
        options.update.file = bytes;
        if (change) change(options.update);
        if (options.update.signature.empty())
            options.update.signature = key.manifestFor(options.update.file, options.update.version);
        sim = std::make_unique<marketsim::Simulator>(options);
        // A simulator that cannot start throws, failing the test before any updater runs.
        if (!sim->start()) throw std::runtime_error("simulator did not start");
        address = testing::downloadAddress(*sim, options.update);
    }
};

// Without up.ini, one message is shown, nothing is downloaded and the old program stays.
TEST(Updater, WithoutUpIniItSaysSoAndEnds) {
    app();
    SignedUpdate update;
    RunFolder run(update.address);  // up.ini not written
    MessageAnswerer answers;
    up::Updater u(run.upFolder(), update.key.publicKey);
    runToEnd(u);
    ASSERT_EQ(answers.messages.size(), 1u);
    EXPECT_EQ(answers.messages[0].caption, q("霁隼采友情集提示"));
    EXPECT_EQ(answers.messages[0].text,
              q("未发现配置文件，请检查。\r\n主程序是否运行过？\r\n霁隼采集器文件是否完整"));
    EXPECT_EQ(update.sim->requestCount(marketsim::Route::Download), 0u);
    EXPECT_EQ(testing::readBytes(run.dir / "collector"), "old program");
}

TEST(Updater, AMarkOtherThanOneEndsSilently) {
    app();
    SignedUpdate update;
    // Each mark other than "1" ends with no message and a hidden window, and the mark is left as
    // it was. A fresh run folder per mark keeps the cases apart.
    for (const char* mark : {"2", "", "0", "11", "\xD2\xBB"}) {
        SCOPED_TRACE(mark);
        RunFolder run(update.address);
        run.values.mark = mark;
        run.writeHandOff();
        MessageAnswerer answers;
        up::Updater u(run.upFolder(), update.key.publicKey);
        runToEnd(u);
        EXPECT_TRUE(answers.messages.empty());
        EXPECT_FALSE(u.window()->isVisible());
        EXPECT_EQ(handoff::readMark(run.handOffPath()), mark);
    }
    EXPECT_EQ(update.sim->requestCount(marketsim::Route::Download), 0u);
}

TEST(Updater, TheWindowWhileDownloadingAndClosingIt) {
    app();
    // A slow server: the size is not known for a while, then bytes trickle.
    SignedUpdate update([](marketsim::UpdateOptions& u) {
        u.file = testing::patternBytes(3'000'000);
        // At 20000 bytes per second the 3000000 bytes take about 150 seconds, so the download is
        // still running when the window is closed.
        u.bytesPerSecondPerConnection = 20'000;
    });
    RunFolder run(update.address);
    run.writeHandOff();
    MessageAnswerer answers;
    up::Updater u(run.upFolder(), update.key.publicKey);
    // start is called directly, not through runToEnd, so the window can be inspected while the
    // download runs.
    bool ended = false;
    QObject::connect(&u, &up::Updater::ended, [&] { ended = true; });
    u.start();

    up::UpdaterWindow* w = u.window();
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(w->windowTitle(), q("霁隼采集软件自动更新"));
    EXPECT_EQ(w->size(), QSize(442, 186));
    EXPECT_EQ(w->notesBox()->toPlainText(), q("修正了若干问题"));
    EXPECT_FALSE(w->okButton()->isEnabled());
    EXPECT_EQ(w->okButton()->text(), q("确定"));
    EXPECT_EQ(w->progressLabel()->text(), QString());  // empty until the first tick
    EXPECT_EQ(w->manualLink()->text(), q("无法更新，到官方"));
    EXPECT_EQ(w->manualLink()->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_TRUE(w->clock()->isActive());
    // The clock ticks once a second while the window is open.
    EXPECT_EQ(w->clock()->interval(), 1000);
    struct Control {
        const char* name;
        QRect geometry;
    } controls[] = {
        {"编辑框1", QRect(8, 0, 424, 112)},
        {"进度条1", QRect(8, 112, 336, 16)},
        {"标签1", QRect(8, 136, 176, 16)},
        {"标签2", QRect(232, 136, 128, 16)},
        {"按钮1", QRect(352, 128, 80, 24)},
    };
    for (const auto& c : controls) {
        // Widgets are found by object name, and their geometry is checked in pixels.
        auto* widget = w->findChild<QWidget*>(q(c.name));
        ASSERT_NE(widget, nullptr) << c.name;
        EXPECT_EQ(widget->geometry(), c.geometry) << c.name;
    }
    EXPECT_EQ(w->progressBar()->minimum(), 0);
    EXPECT_EQ(w->progressBar()->maximum(), 100);

    // Bytes arrive; each tick shows the rounded share.
    processUntil([&] { return u.totalSize() > 0 && u.totalSize() < 3'500'000; });
    EXPECT_EQ(u.totalSize(), 3'000'000.0);
    // showProgress is called by hand on each pass instead of waiting for the one-second clock.
    processUntil([&] {
        u.showProgress();
        return w->progressBar()->value() >= 1;
    });
    const int shown = w->progressBar()->value();
    // At the throttled rate the share is still below 100 here.
    EXPECT_LT(shown, 100);
    EXPECT_EQ(w->progressLabel()->text(),
              q("已经下载") + QString::number(shown) + q("% 我没偷懒的！"));

    // Closing the window stops the download; nothing is replaced.
    w->close();
    // After the close there is no message, the mark is still "1", and no partial or new file is
    // left.
    processUntil([&] { return ended; });
    EXPECT_TRUE(answers.messages.empty());
    EXPECT_EQ(handoff::readMark(run.handOffPath()), "1");
    EXPECT_EQ(testing::readBytes(run.dir / "collector"), "old program");
    EXPECT_FALSE(fs::exists(up::temporaryDownloadPath(run.values)));
    EXPECT_FALSE(fs::exists(run.newProgram()));
    EXPECT_EQ(handoff::readRefusedVersion(run.handOffPath()), "");  // closing refuses nothing
}

// A second simulator delays every answer by 3000 ms, so right after start no size is known.
TEST(Updater, BeforeTheSizeIsKnownTheProgressIsZero) {
    app();
    SignedUpdate update([](marketsim::UpdateOptions& u) { u.version = "v0.2"; });
    marketsim::Options slow = update.options;
    slow.latencyMs = 3000;  // every answer waits
    marketsim::Simulator sim(slow);
    ASSERT_TRUE(sim.start());
    RunFolder run(testing::downloadAddress(sim, slow.update));
    run.writeHandOff();
    MessageAnswerer answers;
    up::Updater u(run.upFolder(), update.key.publicKey);
    bool ended = false;
    QObject::connect(&u, &up::Updater::ended, [&] { ended = true; });
    u.start();
    // Called at once, before any answer arrives, so bar and label show 0 percent.
    u.showProgress();
    EXPECT_EQ(u.totalSize(), 0.0);
    EXPECT_EQ(u.window()->progressBar()->value(), 0);
    EXPECT_EQ(u.window()->progressLabel()->text(), q("已经下载0% 我没偷懒的！"));
    u.window()->close();
    processUntil([&] { return ended; });
    EXPECT_EQ(handoff::readMark(run.handOffPath()), "1");
}

// Handlers for all five schemes catch the open requests, so nothing leaves the test. Only http and
// https addresses are passed on.
TEST(Updater, TheManualDownloadLinkOpensOnlyWebAddresses) {
    app();
    SignedUpdate update;
    marketsim::Options slow = update.options;
    slow.latencyMs = 3000;
    marketsim::Simulator sim(slow);
    ASSERT_TRUE(sim.start());
    testing::UrlCatcher catcher;
    for (const char* scheme : {"http", "https", "file", "javascript", "ftp"})
        QDesktopServices::setUrlHandler(q(scheme), &catcher, "open");
    struct Case {
        const char* address;
        const char* opened;  // nullptr: nothing is opened
    } cases[] = {
        {"http://127.0.0.1:1/manual", "http://127.0.0.1:1/manual"},
        {"https://example.test/download", "https://example.test/download"},
        {"file:///etc/passwd", nullptr},
        {"javascript:alert(1)", nullptr},
        {"ftp://example.test/x", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        RunFolder run(testing::downloadAddress(sim, slow.update));
        run.values.manualDownloadAddress = c.address;
        run.writeHandOff();
        up::Updater u(run.upFolder(), update.key.publicKey);
        bool ended = false;
        QObject::connect(&u, &up::Updater::ended, [&] { ended = true; });
        u.start();
        catcher.opened.clear();
        QTest::mouseClick(u.window()->manualLink(), Qt::RightButton);  // only the left button
        EXPECT_TRUE(catcher.opened.isEmpty());
        QTest::mouseClick(u.window()->manualLink(), Qt::LeftButton);
        if (c.opened) {
            EXPECT_EQ(catcher.opened, QStringList{q(c.opened)});
        } else {
            EXPECT_TRUE(catcher.opened.isEmpty());
        }
        EXPECT_TRUE(u.window()->isVisible());  // the window stays as it was
        u.window()->close();
        processUntil([&] { return ended; });
    }
    // The handlers are removed, so later tests see the default behaviour.
    for (const char* scheme : {"http", "https", "file", "javascript", "ftp"})
        QDesktopServices::unsetUrlHandler(q(scheme));
}

// A signed update replaces the old program, removes the temporary download, sets the mark to "2"
// and starts the new program.
TEST(Updater, ASignedUpdateReplacesTheOldProgram) {
    app();
    SignedUpdate update;
    RunFolder run(update.address);
    // Full-width blanks around the address: the manifest is fetched from the
    // trimmed address, the same as the download.
    run.values.updateAddress = "\xA1\xA1" + update.address + " \xA1\xA1";
    run.writeHandOff();
    // A leftover of an earlier, stopped run is not in the way.
    testing::writeBytes(up::temporaryDownloadPath(run.values), "partial");
    MessageAnswerer answers;
    up::Updater u(run.upFolder(), update.key.publicKey);
    runToEnd(u);
    EXPECT_TRUE(answers.messages.empty());
    EXPECT_TRUE(u.window()->okButton()->isEnabled());
    // After the end, showProgress shows 100 percent.
    u.showProgress();
    EXPECT_EQ(u.window()->progressLabel()->text(), q("已经下载100% 我没偷懒的！"));
    EXPECT_EQ(handoff::readMark(run.handOffPath()), "2");
    EXPECT_FALSE(fs::exists(run.dir / "collector"));
    EXPECT_TRUE(testing::readBytes(run.newProgram()) == update.bytes);
    EXPECT_FALSE(fs::exists(up::temporaryDownloadPath(run.values)));
    // The started program writes started.txt on its own, so the test waits for the line end before
    // comparing.
    processUntil([&] {
        const auto s = testing::readBytes(run.dir / "started.txt");
        return !s.empty() && s.back() == '\n';
    });
    EXPECT_EQ(testing::readBytes(run.dir / "started.txt"), "started 0\n");
    // The manifest was fetched exactly once, from the trimmed address.
    EXPECT_EQ(update.sim->requestCount(marketsim::Route::Signature), 1u);
    EXPECT_EQ(handoff::readRefusedVersion(run.handOffPath()), "");
}

// Each refusal shows one message, keeps the mark at "1", records the refused version, keeps the
// old program and leaves no file of its own behind. downloads tells whether the refusal came after
// fetching.
TEST(Updater, RefusedUpdatesLeaveTheOldProgramSaySoAndAreRemembered) {
    app();
    struct Case {
        const char* name;
        std::function<void(marketsim::UpdateOptions&)> serve;
        std::function<void(RunFolder&, std::string& key)> prepare;
        const char* message;
        bool downloads;  // refused only after the download
    };
    const Case cases[] = {
        {"bad signature",
         [](marketsim::UpdateOptions& u) {
             // A manifest signed with a fresh, unrelated key, so the check fails after the
             // download.
             u.signature = testing::SigningKey().manifestFor(u.file, u.version);
         },
         {}, "更新文件的签名不正确，文件可能已被篡改，本次更新已取消，原程序保持不变。", true},
        {"truncated download",
         [](marketsim::UpdateOptions& u) {
             // Without range support and with a wrong length, the download ends short and is
             // refused as incomplete.
             u.rangeSupport = false;
             u.wrongLength = true;
         },
         {}, "更新文件没有下载完整，本次更新已取消，原程序保持不变。", true},
        {"no key configured", {}, [](RunFolder&, std::string& key) { key.clear(); },
         "本程序没有配置更新签名公钥，无法确认更新文件的来源，本次更新已取消，原程序保持不变。",
         false},
        {"version that is a path", {},
         [](RunFolder& r, std::string&) { r.values.version = "../../v0.2"; },
         "更新信息中的版本号或程序名称不能用作文件名，本次更新已取消，原程序保持不变。", false},
        {"run folder elsewhere", {},
         [](RunFolder& r, std::string&) { r.values.runFolder = "/tmp/"; },
         "更新信息中的程序目录不是更新程序所在的目录，本次更新已取消，原程序保持不变。", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SignedUpdate update(c.serve);
        RunFolder run(update.address);
        std::string key = update.key.publicKey;
        // prepare may change the hand-off values or clear the key before up.ini is written.
        if (c.prepare) c.prepare(run, key);
        run.writeHandOff();
        MessageAnswerer answers;
        up::Updater u(run.upFolder(), key);
        runToEnd(u);
        ASSERT_EQ(answers.messages.size(), 1u);
        EXPECT_EQ(answers.messages[0].caption, q("霁隼采集器友情提示"));
        EXPECT_EQ(answers.messages[0].text, q(c.message));
        EXPECT_EQ(handoff::readMark(run.handOffPath()), "1");
        // The refused version is whatever the hand-off named, the path-like one included.
        EXPECT_EQ(handoff::readRefusedVersion(run.handOffPath()), run.values.version);
        EXPECT_EQ(testing::readBytes(run.dir / "collector"), "old program");
        EXPECT_EQ(update.sim->requestCount(marketsim::Route::Download) > 0, c.downloads);
        // Only the old program is left beside "up".
        std::vector<std::string> names;
        // Lists the run folder, sorted, to show that no temporary or new file remains.
        for (const auto& e : fs::directory_iterator(run.dir.path()))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"collector", "up"}));
    }
}

// With the old program already gone, the update still completes and starts the new program.
TEST(Updater, AMissingOldProgramIsReplacedAnyway) {
    app();
    SignedUpdate update;
    RunFolder run(update.address);
    fs::remove(run.dir / "collector");
    run.writeHandOff();
    MessageAnswerer answers;
    up::Updater u(run.upFolder(), update.key.publicKey);
    runToEnd(u);
    EXPECT_TRUE(answers.messages.empty());
    EXPECT_EQ(handoff::readMark(run.handOffPath()), "2");
    EXPECT_TRUE(testing::readBytes(run.newProgram()) == update.bytes);
    EXPECT_EQ(testing::waitForLine(run.dir / "started.txt"), "started 0\n");
}

// From the first file operation on, closing waits for the replacement: the
// window stays and says so, and the update is carried out whole.
TEST(Updater, ClosingDuringTheReplacementWaitsForIt) {
    app();
    // A new program that keeps running: up watches it for a second.
    const std::string script = "#!/bin/sh\necho started >> \"$(dirname \"$0\")/started.txt\"\nsleep 2\n";
    // The served file is this shell script, which keeps running for two seconds after it writes
    // its line.
    SignedUpdate update([&](marketsim::UpdateOptions& u) { u.file = script; });
    RunFolder run(update.address);
    run.writeHandOff();
    MessageAnswerer answers;
    up::Updater u(run.upFolder(), update.key.publicKey);
    bool ended = false;
    QObject::connect(&u, &up::Updater::ended, [&] { ended = true; });
    u.start();
    // Also stops at the end, so a run that finished early fails the next assertion instead of
    // hanging.
    processUntil([&] { return u.phase() == up::Updater::Phase::Committing || ended; });
    ASSERT_FALSE(ended);
    u.window()->close();
    EXPECT_TRUE(u.window()->isVisible());  // the close is held back
    // While the close is held back, the label shows the installing text.
    EXPECT_EQ(u.window()->progressLabel()->text(), up::installingText());
    processUntil([&] { return ended; });
    EXPECT_TRUE(answers.messages.empty());
    EXPECT_EQ(handoff::readMark(run.handOffPath()), "2");
    EXPECT_FALSE(fs::exists(run.dir / "collector"));
    EXPECT_EQ(testing::readBytes(run.newProgram()), script);
    // The script appends "started" without a number; waitForLine waits because it runs on its own.
    EXPECT_EQ(testing::waitForLine(run.dir / "started.txt"), "started\n");
}

}  // namespace
}  // namespace collector
