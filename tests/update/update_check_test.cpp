/*
 * Runs the collector's side of the update hand-off against real files and processes: handOff
 * writes up/up.ini and starts whatever sits at the updater path, here a copy of the stub program
 * whose "started" line proves it ran, and checkForUpdate decides from the server's descriptor
 * whether to continue or hand off. The server is either an unreachable port or, when built with
 * HAVE_MARKETSIM, a simulator whose address is put into the shared settings through setSettings
 * before each check.
 */
#include "update/update_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "common/gbk_text.h"
#include "common/handoff_file.h"
#include "common/settings.h"
#include "temp_dir.h"
#include "update/start_notice.h"
#ifdef HAVE_MARKETSIM
#include "tools/marketsim/marketsim.h"
#endif

namespace collector {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Waits until the stand-in program has written its line.
std::string waitForStartLine(const fs::path& file) {
    // The updater runs as its own process, so its line may appear after handOff returns; this
    // polls every 20 ms and has no time limit.
    for (;;) {
        const std::string s = slurp(file);
        // Only text ending in '\n' counts, so a half-written line is not returned.
        if (!s.empty() && s.back() == '\n') return s;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A run directory with an "up" folder, and the stand-in program as the
// updater when `withUpdater`.
void makeRunDirectory(const testing::TempDir& dir, bool withUpdater) {
    // handOff does not create the up folder, so each test that expects a hand-off makes it here;
    // STUB_PROGRAM names the stub binary copied to the updater path.
    fs::create_directory(dir / "up");
    if (withUpdater)
        fs::copy_file(STUB_PROGRAM, fs::path(handoff::updaterPath(dir.str())));
}

// The addresses use port 1, where nothing listens; handOff only writes them into up.ini and
// fetches nothing.
update::UpdateDescriptor descriptor() {
    update::UpdateDescriptor d;
    d.version = "v0.2";
    d.updateAddress = "http://127.0.0.1:1/download/collector-new";
    d.releaseNotes = gbk::fromUtf8("新版本");
    d.manualDownloadAddress = "http://127.0.0.1:1/manual";
    return d;
}

TEST(HandOff, WritesUpIniAndStartsTheUpdaterWithoutArguments) {
    testing::TempDir dir;
    makeRunDirectory(dir, true);
    EXPECT_EQ(update::handOff(dir.str(), "collector", descriptor()),
              update::UpdateDecision::HandedOff);

    const auto v = handoff::readHandOffFile(handoff::handOffPathFromCollector(dir.str()));
    EXPECT_EQ(v.mark, "1");
    EXPECT_EQ(v.version, "v0.2");
    EXPECT_EQ(v.updateAddress, descriptor().updateAddress);
    EXPECT_EQ(v.releaseNotes, descriptor().releaseNotes);
    EXPECT_EQ(v.manualDownloadAddress, descriptor().manualDownloadAddress);
    // The run folder is stored as the directory given to handOff plus a trailing separator.
    EXPECT_EQ(v.runFolder, dir.str() + handoff::pathSeparator());
    EXPECT_EQ(v.programName, "collector");

    // The stub writes its argument count, so "started 0" shows the updater got no arguments.
    EXPECT_EQ(waitForStartLine(dir / "up" / "started.txt"), "started 0\n");
}

TEST(HandOff, MissingUpdaterIsReportedAfterUpIniIsWritten) {
    testing::TempDir dir;
    makeRunDirectory(dir, false);
    EXPECT_EQ(update::handOff(dir.str(), "collector", descriptor()),
              update::UpdateDecision::UpdaterMissing);
    // up.ini, with mark "1", is already written when the updater is found missing.
    EXPECT_EQ(handoff::readMark(handoff::handOffPathFromCollector(dir.str())), "1");
    EXPECT_EQ(update::updaterMissingCaption(), gbk::fromUtf8("   霁隼采集软件友情提示"));
    EXPECT_EQ(update::updaterMissingText(),
              gbk::fromUtf8("霁隼采集 文件不完整，请重新下载。\r\n本软件绿色，无毒无害请放心使用！"));
}

TEST(HandOff, MissingUpFolderIsNotCreated) {
    testing::TempDir dir;
    // Without the up folder writing up.ini fails, and that is reported as UpdaterMissing too.
    EXPECT_EQ(update::handOff(dir.str(), "collector", descriptor()),
              update::UpdateDecision::UpdaterMissing);
    EXPECT_FALSE(fs::exists(dir / "up"));
}

TEST(UpdateCheck, UnreachableServerMeansStartUpGoesOn) {
    testing::TempDir dir;
    makeRunDirectory(dir, true);
    // The current settings are copied, changed and installed again, so the checks below use this
    // host.
    Settings s = settings();
    s.updateHost = "127.0.0.1:1";  // nothing listens on port 1
    setSettings(s);
    const auto r = update::checkForUpdate(dir.str(), "collector");
    EXPECT_EQ(r.decision, update::UpdateDecision::Continue);
    EXPECT_FALSE(fs::exists(dir / "up" / "up.ini"));
    EXPECT_EQ(update::fetchStartNotice(), "");
}

#ifdef HAVE_MARKETSIM
TEST(UpdateCheck, AgainstTheUpdateServer) {
    struct Case {
        const char* name;
        std::string version;  // announced; empty = no descriptor (404)
        update::UpdateDecision decision;
        bool handOffFile;
        std::string refused = {};  // in up.ini before the start
        bool haveKey = true;
        std::string installed = {};  // in up.ini before the start
    } cases[] = {
        {"own version", "v0.1", update::UpdateDecision::Continue, false},
        {"new version", "v0.2", update::UpdateDecision::HandedOff, true},
        {"capital V is the own version", "V0.1", update::UpdateDecision::Continue, false},
        {"older version", "v0.0.9", update::UpdateDecision::Continue, false},
        {"no descriptor", "", update::UpdateDecision::Continue, false},
        {"version with a path", "../../evil9", update::UpdateDecision::Continue, false},
        {"refused before", "v0.2", update::UpdateDecision::Continue, true, "v0.2"},
        {"newer than the refused", "v0.3", update::UpdateDecision::HandedOff, true, "v0.2"},
        {"no update key", "v0.2", update::UpdateDecision::Continue, false, "", false},
        // A build installed as v0.2 that still calls itself v0.1.
        {"installed before", "v0.2", update::UpdateDecision::Continue, true, "", true, "v0.2"},
        {"older than the installed", "v0.1.5", update::UpdateDecision::Continue, true, "", true,
         "v0.2"},
        {"installed and refused before", "v0.2", update::UpdateDecision::Continue, true, "v0.2",
         true, "v0.2"},
        {"newer than the installed", "v0.3", update::UpdateDecision::HandedOff, true, "", true,
         "v0.2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        makeRunDirectory(dir, true);
        const auto ini = dir / "up" / "up.ini";
        // Seeds up.ini as an earlier start would have left it: the version is the installed one if
        // any, else the refused one, and the mark is "2" only when a version was installed.
        if (!c.refused.empty() || !c.installed.empty()) {
            handoff::HandOffValues v;
            v.version = c.installed.empty() ? c.refused : c.installed;
            v.mark = c.installed.empty() ? "1" : "2";
            handoff::writeHandOffFile(ini.string(), v);
            if (!c.refused.empty()) handoff::writeRefusedVersion(ini.string(), c.refused);
            if (!c.installed.empty()) handoff::writeInstalledVersion(ini.string(), c.installed);
        }
        // Snapshot used to show that cases which continue leave up.ini byte for byte as it was.
        const auto before = fs::exists(ini) ? slurp(ini) : std::string();
        marketsim::Options o;
        o.update.version = c.version;
        // The length 5 keeps the zero byte and "tail" in the notice, so the check below shows
        // fetchStartNotice stopping at the zero byte.
        o.update.notice = gbk::fromUtf8("欢迎使用") + std::string("\0tail", 5);
        marketsim::Simulator sim(o);
        ASSERT_TRUE(sim.start());
        Settings s = sim.settings();
        s.ownVersion = "v0.1";
        s.updatePubkey = c.haveKey ? "a key" : "";  // collector only needs to know there is one
        setSettings(s);

        EXPECT_EQ(update::fetchStartNotice(), gbk::fromUtf8("欢迎使用"));  // up to the zero byte
        const auto r = update::checkForUpdate(dir.str(), "collector");
        EXPECT_EQ(r.decision, c.decision);
        // The file exists after the check when it was seeded before or written by a hand-off.
        EXPECT_EQ(fs::exists(ini), c.handOffFile);
        if (c.decision == update::UpdateDecision::HandedOff) {
            const auto v = handoff::readHandOffFile(ini.string());
            EXPECT_EQ(v.version, c.version);
            EXPECT_EQ(v.mark, "1");
            EXPECT_EQ(handoff::readRefusedVersion(ini.string()), c.refused);  // left alone
            // The update address in up.ini carries the simulator's port, which shows it was taken
            // from the served descriptor.
            EXPECT_NE(v.updateAddress.find("127.0.0.1:" + std::to_string(sim.port())),
                      std::string::npos);
            EXPECT_EQ(waitForStartLine(dir / "up" / "started.txt"), "started 0\n");
        } else {
            EXPECT_FALSE(fs::exists(dir / "up" / "started.txt"));
            EXPECT_EQ(fs::exists(ini) ? slurp(ini) : std::string(), before);  // not written
        }
        // Only a version installed before is explained: the program says it
        // reports another version than the one installed.
        if (!c.installed.empty() && c.decision == update::UpdateDecision::Continue) {
            // When an installed version exists and the check continues, the result explains the
            // mismatch using the installed, own and announced versions, under the same caption as
            // the missing-updater notice.
            EXPECT_EQ(r.announcement, update::Announcement::AlreadyInstalled);
            EXPECT_EQ(r.message, update::alreadyInstalledText(c.installed, "v0.1", c.version));
            EXPECT_NE(gbk::toUtf8(r.message).find("已经安装过新版本 " + c.installed +
                                                  "，但安装后的程序报告的版本号是 v0.1"),
                      std::string::npos);
            EXPECT_EQ(r.caption, update::updaterMissingCaption());
        } else {
            EXPECT_EQ(r.message, "");
        }
        // Even cases that continue must have asked the server for the descriptor at least once.
        EXPECT_GE(sim.requestCount(marketsim::Route::Descriptor), 1u);
    }
}
#endif

}  // namespace
}  // namespace collector
