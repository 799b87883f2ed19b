#include "up/replace_program.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/gbk_text.h"
#include "common/handoff_file.h"
#include "temp_dir.h"
#include "up_test_support.h"

namespace collector {
namespace {

namespace fs = std::filesystem;

// A run folder with an old collector, up/up.ini with the mark "1", and the
// downloaded file (the stand-in program, so a successful start is seen).
struct RunFolder {
    testing::TempDir dir;
    handoff::HandOffValues values;
    std::string handOffPath;
    std::string downloaded;
    std::string newBytes;

    RunFolder(const std::string& updateAddress, const std::string& version = "v0.2") {
        fs::create_directory(dir / "up");
        testing::writeBytes(dir / "collector", "old program");
        values.version = version;
        values.updateAddress = updateAddress;
        values.runFolder = dir.str() + handoff::pathSeparator();
        values.programName = "collector";
        values.mark = "1";
        handOffPath = handoff::handOffPathFromCollector(dir.str());
        handoff::writeHandOffFile(handOffPath, values);
        newBytes = testing::readBytes(STUB_PROGRAM);
        downloaded = up::temporaryDownloadPath(values);
        testing::writeBytes(downloaded, newBytes);
    }

    up::ReplaceRequest request(const std::string& publicKey) const {
        up::ReplaceRequest r;
        r.values = values;
        r.handOffPath = handOffPath;
        r.downloadedFile = downloaded;
        r.downloadComplete = true;
        r.announcedSize = static_cast<std::int64_t>(newBytes.size());
        r.bytesReceived = r.announcedSize;
        r.publicKey = publicKey;
        return r;
    }
};

// The simulator serving the stand-in program, signed with `key`.
marketsim::Options signedStubUpdate(const testing::SigningKey& key) {
    const std::string stub = testing::readBytes(STUB_PROGRAM);
    marketsim::Options o;
    o.update.file = stub;
    o.update.signature = key.signatureLine(stub);
    return o;
}

TEST(ReplaceProgram, AVerifiedFileReplacesTheOldProgram) {
    testing::SigningKey key;
    const marketsim::Options o = signedStubUpdate(key);
    marketsim::Simulator sim(o);
    ASSERT_TRUE(sim.start());
    RunFolder run(testing::downloadAddress(sim, o.update));
    // A stale file of the new name from an earlier attempt is replaced.
    testing::writeBytes(up::newProgramPath(run.values), "stale");

    const auto r = up::replaceProgram(run.request(key.publicKey));
    EXPECT_EQ(r.outcome, up::ReplaceOutcome::Replaced);
    EXPECT_TRUE(r.message.empty());
    EXPECT_EQ(r.newProgramPath, run.dir.str() + "/" + handoff::newExecutableName("v0.2"));
    EXPECT_FALSE(fs::exists(run.dir / "collector"));       // the old program is gone
    EXPECT_FALSE(fs::exists(run.downloaded));              // moved, not copied
    EXPECT_TRUE(testing::readBytes(r.newProgramPath) == o.update.file);
    EXPECT_NE(fs::status(r.newProgramPath).permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(testing::waitForLine(run.dir / "started.txt"), "started 0\n");  // no arguments
    const auto after = handoff::readHandOffFile(run.handOffPath);
    EXPECT_EQ(after.mark, "2");
    EXPECT_EQ(after.version, "v0.2");  // every other value unchanged
    EXPECT_EQ(after.programName, "collector");
    EXPECT_EQ(sim.requestCount(marketsim::Route::Signature), 1u);
}

TEST(ReplaceProgram, EveryFailureLeavesTheOldProgramAndTheMark) {
    testing::SigningKey key;
    testing::SigningKey otherKey;
    const std::string stub = testing::readBytes(STUB_PROGRAM);
    using up::ReplaceOutcome;
    struct Case {
        const char* name;
        std::string signature;  // served as .sig (empty = not found)
        std::string version = "v0.2";
        std::function<void(up::ReplaceRequest&, RunFolder&)> change = {};
        ReplaceOutcome expected;
        const char* messageUtf8;
    };
    const std::string good = key.signatureLine(stub);
    const Case cases[] = {
        {"bad signature", otherKey.signatureLine(stub), "v0.2", {}, ReplaceOutcome::BadSignature,
         "更新文件的签名不正确，文件可能已被篡改，本次更新已取消，原程序保持不变。"},
        {"signature of other bytes", key.signatureLine(stub + "x"), "v0.2", {},
         ReplaceOutcome::BadSignature, nullptr},
        {"no signature published", "", "v0.2", {}, ReplaceOutcome::NoSignature,
         "没有取得更新文件的签名，无法确认更新文件的来源，本次更新已取消，原程序保持不变。"},
        {"signature not base64", "garbage\n", "v0.2", {}, ReplaceOutcome::NoSignature, nullptr},
        {"no key configured", good, "v0.2",
         [](up::ReplaceRequest& r, RunFolder&) { r.publicKey.clear(); }, ReplaceOutcome::NoKey,
         "本程序没有配置更新签名公钥，无法确认更新文件的来源，本次更新已取消，原程序保持不变。"},
        {"key not usable", good, "v0.2",
         [](up::ReplaceRequest& r, RunFolder&) { r.publicKey = "abc"; }, ReplaceOutcome::NoKey,
         nullptr},
        {"task not complete", good, "v0.2",
         [](up::ReplaceRequest& r, RunFolder&) { r.downloadComplete = false; },
         ReplaceOutcome::Incomplete, "更新文件没有下载完整，本次更新已取消，原程序保持不变。"},
        {"truncated file", good, "v0.2",
         [](up::ReplaceRequest&, RunFolder& f) {
             testing::writeBytes(f.downloaded, f.newBytes.substr(0, f.newBytes.size() / 2));
         },
         ReplaceOutcome::Incomplete, nullptr},
        {"bytes received differ", good, "v0.2",
         [](up::ReplaceRequest& r, RunFolder&) { r.bytesReceived -= 1; },
         ReplaceOutcome::Incomplete, nullptr},
        {"old program missing", good, "v0.2",
         [](up::ReplaceRequest&, RunFolder& f) { fs::remove(f.dir / "collector"); },
         ReplaceOutcome::OldMissing, "咦！，你把主程序删除了吗？怎么没有找到难道有神兽。"},
        {"unsafe version", good, "../v0.2", {}, ReplaceOutcome::UnsafeName,
         "更新信息中的版本号或程序名称不能用作文件名，本次更新已取消，原程序保持不变。"},
        {"program name with a folder", good, "v0.2",
         [](up::ReplaceRequest& r, RunFolder&) { r.values.programName = "../collector"; },
         ReplaceOutcome::UnsafeName, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        marketsim::Options o;
        o.update.file = stub;
        o.update.signature = c.signature;
        marketsim::Simulator sim(o);
        ASSERT_TRUE(sim.start());
        RunFolder run(testing::downloadAddress(sim, o.update), c.version);
        auto req = run.request(key.publicKey);
        if (c.change) c.change(req, run);
        const bool oldThere = fs::exists(run.dir / "collector");

        const auto r = up::replaceProgram(req);
        EXPECT_EQ(r.outcome, c.expected);
        EXPECT_FALSE(r.message.empty());
        if (c.messageUtf8) {
            EXPECT_EQ(r.message, gbk::fromUtf8(c.messageUtf8));
        }
        EXPECT_EQ(handoff::readMark(run.handOffPath), "1");
        if (oldThere) {
            EXPECT_EQ(testing::readBytes(run.dir / "collector"), "old program");
        }
        EXPECT_FALSE(fs::exists(run.downloaded));  // the temporary file is removed
        EXPECT_FALSE(fs::exists(up::newProgramPath(req.values)));
        EXPECT_FALSE(fs::exists(run.dir / "started.txt"));
    }
    EXPECT_EQ(up::messageCaption(), gbk::fromUtf8("霁隼采集器友情提示"));
}

TEST(ReplaceProgram, AnOldProgramThatCannotBeDeletedIsReported) {
    testing::SigningKey key;
    const marketsim::Options o = signedStubUpdate(key);
    marketsim::Simulator sim(o);
    ASSERT_TRUE(sim.start());
    RunFolder run(testing::downloadAddress(sim, o.update));
    // A folder that is not empty stands where the old program was.
    fs::remove(run.dir / "collector");
    fs::create_directory(run.dir / "collector");
    testing::writeBytes(run.dir / "collector" / "inside", "x");

    const auto r = up::replaceProgram(run.request(key.publicKey));
    EXPECT_EQ(r.outcome, up::ReplaceOutcome::OldNotDeletable);
    EXPECT_EQ(r.message, gbk::fromUtf8("真坑爹呀，怎么删除不了，草犸呢神兽出门了！"));
    EXPECT_EQ(handoff::readMark(run.handOffPath), "1");
    EXPECT_TRUE(fs::exists(run.dir / "collector" / "inside"));
    EXPECT_FALSE(fs::exists(run.dir / "started.txt"));  // nothing was started
}

}  // namespace
}  // namespace collector
