#include "up/replace_program.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/gbk_text.h"
#include "common/handoff_file.h"
#include "common/platform.h"
#include "temp_dir.h"
#include "up_test_support.h"

namespace collector {
namespace {

namespace fs = std::filesystem;

// A run folder with an old collector (the stand-in program, so a start of it
// is seen in started.txt), up/up.ini with the mark "1", and the downloaded
// file.
struct RunFolder {
    // Owns the temporary directory, so the whole layout is removed when the RunFolder goes out of
    // scope.
    testing::TempDir dir;
    fs::path root;  // the run folder: dir, or a folder in it
    // The hand-off values exactly as written to up.ini; request() copies them, so a change made
    // here after construction is not in the file.
    handoff::HandOffValues values;
    std::string handOffPath;
    // Path of the downloaded file as up computes it from the values, in the hand-off file's
    // encoding; it is converted with platform::toPath before the bytes are written.
    std::string downloaded;
    std::string oldBytes;
    std::string newBytes;

    // An empty folderName makes the temporary directory itself the run folder. Tests that look at
    // dir / "collector" or dir / "started.txt" rely on this, so only the test of a Chinese folder
    // name passes one.
    RunFolder(const std::string& updateAddress, const std::string& newFile,
              const std::string& version = "v0.2", const std::string& folderName = {})
        : root(folderName.empty() ? dir.path() : dir.path() / platform::toPath(folderName)) {
        // create_directories and not create_directory, because root may be a subfolder that does
        // not exist yet; up.ini lives in the up folder below it.
        fs::create_directories(root / "up");
        oldBytes = testing::readBytes(STUB_PROGRAM);
        testing::writeBytes(root / "collector", oldBytes);
        fs::permissions(root / "collector", fs::perms::owner_all, fs::perm_options::add);
        values.version = version;
        values.updateAddress = updateAddress;
        // As collector writes it: in the hand-off file's encoding.
        values.runFolder = handoff::toHandOffPath(platform::fromPath(root)) + handoff::pathSeparator();
        values.programName = "collector";
        values.mark = "1";
        handOffPath = handoff::handOffPathFromCollector(platform::fromPath(root));
        handoff::writeHandOffFile(handOffPath, values);
        newBytes = newFile;
        // Derived from values, so this must come after they are filled in; replaceProgram looks
        // for the download at this path.
        downloaded = up::temporaryDownloadPath(values);
        testing::writeBytes(platform::toPath(downloaded), newBytes);
    }

    // A complete download: downloadComplete is set and announcedSize equals bytesReceived equals
    // the file's length. ownVersion "v0.1" makes the default "v0.2" newer, so only the changed
    // field decides the outcome.
    up::ReplaceRequest request(const std::string& publicKey) const {
        up::ReplaceRequest r;
        r.values = values;
        r.handOffPath = handOffPath;
        r.sourceAddress = values.updateAddress;
        r.downloadedFile = downloaded;
        r.downloadComplete = true;
        r.announcedSize = static_cast<std::int64_t>(newBytes.size());
        r.bytesReceived = r.announcedSize;
        r.publicKey = publicKey;
        r.ownVersion = "v0.1";
        return r;
    }
    bool started() const { return fs::exists(dir / "started.txt"); }
};

// Serves `file` as the update and `manifest` as its .sig; the cases treat an empty manifest as
// none published.
struct Server {
    marketsim::Options options;
    std::unique_ptr<marketsim::Simulator> sim;
    explicit Server(std::string file, std::string manifest) {
        options.update.file = std::move(file);
        options.update.signature = std::move(manifest);
        sim = std::make_unique<marketsim::Simulator>(options);
        if (!sim->start()) throw std::runtime_error("simulator did not start");
    }
    std::string address() const { return testing::downloadAddress(*sim, options.update); }
};

TEST(ReplaceProgram, AVerifiedFileReplacesTheOldProgram) {
    testing::SigningKey key;
    const std::string stub = testing::readBytes(STUB_PROGRAM);
    // The manifest binds the file's bytes to "v0.2", the version the RunFolder announces by
    // default.
    Server server(stub, key.manifestFor(stub, "v0.2"));
    RunFolder run(server.address(), stub);
    // A stale file of the new name from an earlier attempt is replaced.
    testing::writeBytes(up::newProgramPath(run.values), "stale");

    // Called without a stop token, and the request sets no mayCommit, so the replacement runs
    // through to the start of the new program.
    const auto r = up::replaceProgram(run.request(key.publicKey));
    EXPECT_EQ(r.outcome, up::ReplaceOutcome::Replaced);
    EXPECT_TRUE(r.message.empty());
    EXPECT_EQ(platform::toPath(r.newProgramPath), run.dir / handoff::newExecutableName("v0.2"));
    EXPECT_FALSE(fs::exists(run.dir / "collector"));       // the old program is gone
    EXPECT_FALSE(fs::exists(run.dir / "collector.old"));   // and not kept aside
    EXPECT_FALSE(fs::exists(run.downloaded));              // moved, not copied
    EXPECT_TRUE(testing::readBytes(r.newProgramPath) == stub);
    EXPECT_NE(fs::status(r.newProgramPath).permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(testing::waitForLine(run.dir / "started.txt"), "started 0\n");  // no arguments
    const auto after = handoff::readHandOffFile(run.handOffPath);
    EXPECT_EQ(after.mark, "2");
    EXPECT_EQ(after.version, "v0.2");  // every other value unchanged
    EXPECT_EQ(after.programName, "collector");
    EXPECT_EQ(handoff::readRefusedVersion(run.handOffPath), "");
    // One request for the signature: the manifest is fetched once from the source address.
    EXPECT_EQ(server.sim->requestCount(marketsim::Route::Signature), 1u);
}

// The run folder's name reaches up through the hand-off file in its
// encoding (GBK on Windows) and the files are reached by their full names.
TEST(ReplaceProgram, ARunFolderWithAChineseNameIsUpdated) {
    testing::SigningKey key;
    const std::string stub = testing::readBytes(STUB_PROGRAM);
    Server server(stub, key.manifestFor(stub, "v0.2"));
    // The name contains a space and characters outside ASCII, so every path must pass through the
    // hand-off encoding and back.
    RunFolder run(server.address(), stub, "v0.2", "霁隼 采集器");
    // The run folder, as stored in the hand-off encoding, and the up folder's platform path must
    // resolve to the same parent for the update to go ahead.
    EXPECT_TRUE(up::isUpdatersParentFolder(run.values.runFolder,
                                           platform::fromPath(run.root / "up")));
    const auto r = up::replaceProgram(run.request(key.publicKey));
    EXPECT_EQ(r.outcome, up::ReplaceOutcome::Replaced) << r.message;
    EXPECT_EQ(platform::toPath(r.newProgramPath), run.root / handoff::newExecutableName("v0.2"));
    EXPECT_TRUE(testing::readBytes(run.root / handoff::newExecutableName("v0.2")) == stub);
    EXPECT_FALSE(fs::exists(run.root / "collector"));
    EXPECT_EQ(testing::waitForLine(run.root / "started.txt"), "started 0\n");
    EXPECT_EQ(handoff::readMark(run.handOffPath), "2");
}

TEST(ReplaceProgram, AMissingOldProgramDoesNotStopAVerifiedUpdate) {
    testing::SigningKey key;
    const std::string stub = testing::readBytes(STUB_PROGRAM);
    Server server(stub, key.manifestFor(stub, "v0.2"));
    RunFolder run(server.address(), stub);
    // With no old program there is nothing to move aside, and the verified file is still installed
    // and started.
    fs::remove(run.dir / "collector");
    const auto r = up::replaceProgram(run.request(key.publicKey));
    EXPECT_EQ(r.outcome, up::ReplaceOutcome::Replaced);
    EXPECT_TRUE(r.message.empty());
    EXPECT_TRUE(testing::readBytes(up::newProgramPath(run.values)) == stub);
    EXPECT_EQ(testing::waitForLine(run.dir / "started.txt"), "started 0\n");
    EXPECT_EQ(handoff::readMark(run.handOffPath), "2");
}

// Every refusal: the old program is there and started again, the download
// is gone, the mark stays "1" and the version is remembered as refused.
TEST(ReplaceProgram, EveryRefusalLeavesTheOldProgramAndRemembersTheVersion) {
    testing::SigningKey key;
    // A valid manifest made with a key the request does not carry, so the signature check itself
    // fails.
    testing::SigningKey otherKey;
    const std::string stub = testing::readBytes(STUB_PROGRAM);
    std::string flipped = stub;
    // Flipping one bit keeps the length, so only the hash can tell the file from the one signed.
    flipped[flipped.size() / 2] ^= 1;
    // Signed, but no program: the start fails at once.
    const std::string notAProgram = "#!/nonexistent/interpreter\n";
    using up::ReplaceOutcome;
    struct Case {
        const char* name;
        std::string manifest;           // served as .sig (empty = not found)
        std::string downloaded = {};    // the file the download left (empty: the stand-in)
        std::string version = "v0.2";   // announced in up.ini
        std::function<void(up::ReplaceRequest&)> change = {};
        // Defaults let most cases list only the fields that differ; each case still states its
        // expected outcome.
        ReplaceOutcome expected = ReplaceOutcome::Incomplete;
        const char* messageUtf8 = nullptr;
    };
    const std::string good = key.manifestFor(stub, "v0.2");
    const Case cases[] = {
        {"other key", otherKey.manifestFor(stub, "v0.2"), {}, "v0.2", {},
         ReplaceOutcome::BadSignature,
         "更新文件的签名不正确，文件可能已被篡改，本次更新已取消，原程序保持不变。"},
        {"wrong hash", good, flipped, "v0.2", {}, ReplaceOutcome::BadFile,
         "更新文件的大小或校验值与签名不符，文件可能已被篡改，本次更新已取消，原程序保持不变。"},
        {"manifest of a longer file", key.manifestFor(stub + "x", "v0.2"), {}, "v0.2", {},
         ReplaceOutcome::BadFile, nullptr},
        {"replay: v0.2 served as v0.3", good, {}, "v0.3", {}, ReplaceOutcome::WrongVersion,
         "更新文件的签名属于另一个版本，与公布的版本号不符，本次更新已取消，原程序保持不变。"},
        {"rollback: an older signed build", key.manifestFor(stub, "v0.0.9"), {}, "v0.0.9", {},
         ReplaceOutcome::NotNewer,
         "公布的版本不比本程序的版本新，不能退回旧版本，本次更新已取消，原程序保持不变。"},
        {"the own version again", good, {}, "v0.2",
         [](up::ReplaceRequest& r) { r.ownVersion = "v0.2"; }, ReplaceOutcome::NotNewer, nullptr},
        {"no manifest published", "", {}, "v0.2", {}, ReplaceOutcome::NoSignature,
         "没有取得更新文件的签名，无法确认更新文件的来源，本次更新已取消，原程序保持不变。"},
        {"a bare signature of the bytes", key.signatureLine(stub), {}, "v0.2", {},
         ReplaceOutcome::NoSignature, nullptr},
        {"no key configured", good, {}, "v0.2", [](up::ReplaceRequest& r) { r.publicKey.clear(); },
         ReplaceOutcome::NoKey,
         "本程序没有配置更新签名公钥，无法确认更新文件的来源，本次更新已取消，原程序保持不变。"},
        {"key not usable", good, {}, "v0.2", [](up::ReplaceRequest& r) { r.publicKey = "abc"; },
         ReplaceOutcome::NoKey, nullptr},
        {"task not complete", good, {}, "v0.2",
         [](up::ReplaceRequest& r) { r.downloadComplete = false; }, ReplaceOutcome::Incomplete,
         "更新文件没有下载完整，本次更新已取消，原程序保持不变。"},
        {"truncated file", good, stub.substr(0, stub.size() / 2), "v0.2",
         [&](up::ReplaceRequest& r) { r.announcedSize = r.bytesReceived = stub.size(); },
         ReplaceOutcome::Incomplete, nullptr},
        {"bytes received differ", good, {}, "v0.2",
         [](up::ReplaceRequest& r) { r.bytesReceived -= 1; }, ReplaceOutcome::Incomplete, nullptr},
        {"too large", good, {}, "v0.2",
         [](up::ReplaceRequest& r) {
             r.downloadComplete = false;
             r.failure = up::TaskFailure::TooLarge;
         },
         ReplaceOutcome::TooLarge, "更新文件超过允许的大小，本次更新已取消，原程序保持不变。"},
        {"too slow", good, {}, "v0.2",
         [](up::ReplaceRequest& r) {
             r.downloadComplete = false;
             r.failure = up::TaskFailure::TooSlow;
         },
         ReplaceOutcome::TooSlow,
         "更新文件下载太慢，服务器迟迟没有传完，本次更新已取消，原程序保持不变。"},
        {"new program cannot start", key.manifestFor(notAProgram, "v0.2"), notAProgram, "v0.2", {},
         ReplaceOutcome::NotStartable, "新版本程序无法启动，已恢复原程序，本次更新已取消，原程序保持不变。"},
        {"unsafe version", good, {}, "../v0.2", {}, ReplaceOutcome::UnsafeName,
         "更新信息中的版本号或程序名称不能用作文件名，本次更新已取消，原程序保持不变。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = c.downloaded.empty() ? stub : c.downloaded;
        Server server(file, c.manifest);
        // A fresh run folder per case, so the files and started.txt of one case cannot satisfy the
        // checks of the next.
        RunFolder run(server.address(), file, c.version);
        auto req = run.request(key.publicKey);
        if (c.change) c.change(req);

        const auto r = up::replaceProgram(req);
        EXPECT_EQ(r.outcome, c.expected);
        // Every case here, TooLarge and TooSlow included, must count as a refusal, since that is
        // what starts the old program and records the refused version.
        EXPECT_TRUE(up::isRefusal(r.outcome));
        EXPECT_FALSE(r.message.empty());
        if (c.messageUtf8) {
            // Messages are produced in GBK, so the expected UTF-8 text is converted before
            // comparing.
            EXPECT_EQ(r.message, gbk::fromUtf8(c.messageUtf8));
        }
        EXPECT_EQ(handoff::readMark(run.handOffPath), "1");
        EXPECT_EQ(handoff::readRefusedVersion(run.handOffPath), c.version);
        EXPECT_TRUE(testing::readBytes(run.dir / "collector") == run.oldBytes);
        EXPECT_FALSE(fs::exists(run.dir / "collector.old"));
        EXPECT_FALSE(fs::exists(run.downloaded));  // the temporary file is removed
        // For "../v0.2" newProgramPath would name a path outside the run folder, so the check is
        // made only for versions accepted as file names.
        if (handoff::isSafeVersion(c.version)) {
            EXPECT_FALSE(fs::exists(up::newProgramPath(req.values)));
        }
        EXPECT_TRUE(r.oldProgramStarted);
        EXPECT_EQ(testing::waitForLine(run.dir / "started.txt"), "started 0\n");  // the old one, once
    }
    // The caption of the message box, also compared in GBK.
    EXPECT_EQ(up::messageCaption(), gbk::fromUtf8("霁隼采集器友情提示"));
}

TEST(ReplaceProgram, AnOldProgramThatCannotBeMovedIsReported) {
    testing::SigningKey key;
    const std::string stub = testing::readBytes(STUB_PROGRAM);
    Server server(stub, key.manifestFor(stub, "v0.2"));
    RunFolder run(server.address(), stub);
    // A folder that is not empty stands where the old program was.
    fs::remove(run.dir / "collector");
    fs::create_directory(run.dir / "collector");
    testing::writeBytes(run.dir / "collector" / "inside", "x");

    const auto r = up::replaceProgram(run.request(key.publicKey));
    // This outcome is reached before any file operation: the mark stays "1", no new program is
    // placed and nothing is started.
    EXPECT_EQ(r.outcome, up::ReplaceOutcome::OldNotDeletable);
    EXPECT_EQ(r.message, gbk::fromUtf8("真坑爹呀，怎么删除不了，草犸呢神兽出门了！"));
    EXPECT_EQ(handoff::readMark(run.handOffPath), "1");
    EXPECT_TRUE(fs::exists(run.dir / "collector" / "inside"));
    EXPECT_FALSE(fs::exists(up::newProgramPath(run.values)));
    EXPECT_FALSE(run.started());  // nothing was started
}

TEST(ReplaceProgram, ClosedBeforeTheFirstFileOperationNothingChanges) {
    testing::SigningKey key;
    const std::string stub = testing::readBytes(STUB_PROGRAM);
    Server server(stub, key.manifestFor(stub, "v0.2"));
    // Two ways to close before the first file operation: a stop already requested, or mayCommit
    // answering false.
    for (const bool byStop : {false, true}) {
        SCOPED_TRACE(byStop ? "stopped" : "commit refused");
        RunFolder run(server.address(), stub);
        auto req = run.request(key.publicKey);
        int asked = 0;
        // The count shows whether replaceProgram asked at all: with a stop already requested it
        // returns before asking, otherwise it asks exactly once.
        req.mayCommit = [&] {
            ++asked;
            return false;
        };
        std::stop_source stop;
        if (byStop) stop.request_stop();
        const auto r = up::replaceProgram(req, stop.get_token());
        EXPECT_EQ(r.outcome, up::ReplaceOutcome::Cancelled);
        EXPECT_EQ(asked, byStop ? 0 : 1);
        EXPECT_TRUE(r.message.empty());
        EXPECT_EQ(handoff::readMark(run.handOffPath), "1");
        // A cancellation records no refused version, so a later hand-off may try the same version
        // again.
        EXPECT_EQ(handoff::readRefusedVersion(run.handOffPath), "");  // not a refusal
        EXPECT_TRUE(testing::readBytes(run.dir / "collector") == run.oldBytes);
        EXPECT_FALSE(fs::exists(run.downloaded));
        EXPECT_FALSE(fs::exists(up::newProgramPath(run.values)));
        EXPECT_FALSE(run.started());
    }
}

TEST(ReplaceProgram, TheRunFolderMustHoldTheUpdatersFolder) {
    testing::TempDir dir;
    testing::TempDir elsewhere;
    fs::create_directory(dir / "up");
    // The separator of the hand-off file's paths, which may differ from the one std::filesystem
    // uses.
    const std::string sep(1, handoff::pathSeparator());
    const std::string up = (dir / "up").string();
    EXPECT_TRUE(up::isUpdatersParentFolder(dir.str() + sep, up));
    // ".." inside the path is resolved, so a run folder given as up/.. still names the updater's
    // parent.
    EXPECT_TRUE(up::isUpdatersParentFolder(dir.str() + sep + "up" + sep + ".." + sep, up));
    EXPECT_FALSE(up::isUpdatersParentFolder(dir.str(), up));  // the separator belongs to it
    EXPECT_FALSE(up::isUpdatersParentFolder(elsewhere.str() + sep, up));
    EXPECT_FALSE(up::isUpdatersParentFolder(up + sep, up));
    EXPECT_FALSE(up::isUpdatersParentFolder("", up));
    // A folder that does not exist is rejected, even though its name lies inside dir.
    EXPECT_FALSE(up::isUpdatersParentFolder((dir / "missing").string() + sep, up));
}

}  // namespace
}  // namespace collector
