// The hand-off with real processes in a temporary run directory: collector
// finds v0.2 announced, writes up/up.ini, starts up/up and ends; up downloads
// the signed build, verifies it, puts it in place of the old collector,
// starts it and writes the mark "2".
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "child_process.h"
#include "common/handoff_file.h"
#include "temp_dir.h"
#include "up/replace_program.h"
#include "up_test_support.h"

namespace collector {
namespace {

namespace fs = std::filesystem;

// Programs are copied, not linked: each finds its run directory from its
// own executable's path.
void install(const char* from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_all, fs::perm_options::add);
}

TEST(HandOffEndToEnd, CollectorHandsOffAndUpReplacesIt) {
    testing::SigningKey key;
    marketsim::Options o;
    o.update.version = "v0.2";
    o.update.file = testing::readBytes(STUB_PROGRAM);  // the "new collector"
    o.update.signature = key.signatureLine(o.update.file);
    marketsim::Simulator sim(o);
    ASSERT_TRUE(sim.start());

    testing::TempDir run;
    fs::create_directory(run / "up");
    install(COLLECTOR_PROGRAM, run / "collector");
    install(UP_PROGRAM, run / "up" / "up");
    const std::string port = std::to_string(sim.port());
    const std::map<std::string, std::string> env = {
        {"QT_QPA_PLATFORM", "offscreen"},
        {"COLLECTOR_UPDATE_HOST", "127.0.0.1:" + port},
        {"COLLECTOR_SEARCH_HOST", "127.0.0.1:" + port},
        {"COLLECTOR_CARD_HOST", "127.0.0.1:" + port},
        {"COLLECTOR_MEMBER_DOMAIN", "localhost:" + port},
        {"COLLECTOR_UPDATE_PUBKEY", key.publicKey},
    };

    // up inherits collector's output, so this returns once both have ended.
    const auto collector = testing::runChild((run / "collector").string(), {}, env);
    EXPECT_EQ(collector.exitCode, 0) << collector.err;

    const std::string ini = handoff::handOffPathFromCollector(run.str());
    EXPECT_EQ(testing::waitForLine(run / "started.txt"), "started 0\n");  // the new program ran
    EXPECT_EQ(handoff::readMark(ini), "2");
    const auto v = handoff::readHandOffFile(ini);
    EXPECT_EQ(v.version, "v0.2");
    EXPECT_EQ(v.runFolder, run.str() + "/");
    EXPECT_EQ(v.programName, "collector");
    EXPECT_EQ(v.updateAddress, "http://127.0.0.1:" + port + "/download/collector-new");
    EXPECT_FALSE(fs::exists(run / "collector"));  // the old executable is gone
    EXPECT_TRUE(testing::readBytes(run / "collectorv0.2") == o.update.file);
    EXPECT_FALSE(fs::exists(run / "collectorv0.2.download"));
    EXPECT_EQ(sim.requestCount(marketsim::Route::Notice), 1u);
    EXPECT_EQ(sim.requestCount(marketsim::Route::Descriptor), 1u);
    EXPECT_EQ(sim.requestCount(marketsim::Route::Signature), 1u);

    // Started again by hand, up finds the mark "2" and ends at once, silently.
    sim.resetCounts();
    const auto again = testing::runChild((run / "up" / "up").string(), {}, env);
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_EQ(sim.requestCount(marketsim::Route::Download), 0u);
    EXPECT_EQ(handoff::readMark(ini), "2");
}

}  // namespace
}  // namespace collector
