/*
 * Tests up::Downloader against a local marketsim::Simulator that serves a generated update file,
 * shaped by UpdateOptions with range support, Content-Length, cut-off answers and pacing. Each
 * test starts a Served simulator and a TempDir, adds one task built by settingsFor, and blocks in
 * EventRecorder::waitEnded until TaskEnded arrives. It then checks three things: the recorded
 * events, the task the recorder kept, and the bytes of the local file. Some tests call setUpdate
 * while a task runs, so a later request sees different server behaviour.
 */
#include "up/downloader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "temp_dir.h"
#include "update/update_manifest.h"
#include "up_test_support.h"

namespace collector {
namespace {

namespace fs = std::filesystem;
using testing::EventRecorder;

// Builds download-only settings whose event callback feeds `rec`; tests overwrite single fields
// such as timeouts, limits or mode afterwards.
up::DownloadTaskSettings settingsFor(const std::string& address, const fs::path& local,
                                     EventRecorder& rec) {
    // The values up sets.
    up::DownloadTaskSettings s;
    s.modeFlags = up::kModeDownload;
    s.sourceAddress = address;
    s.localFile = local.string();
    s.connections = 5;
    s.connectTimeoutMs = 5000;
    s.sendTimeoutMs = 5000;
    s.receiveTimeoutMs = 10000;
    s.receiveBlockBytes = 10240;
    s.eventCallback = rec.callback();
    return s;
}

// Starts the simulator in the constructor and throws if it does not start, so a test never runs
// against a dead server. The simulator is held by pointer so tests can call setUpdate and
// requestCount on it later.
struct Served {
    marketsim::UpdateOptions options;
    std::unique_ptr<marketsim::Simulator> sim;
    std::string address;

    explicit Served(marketsim::UpdateOptions u) : options(std::move(u)) {
        marketsim::Options o;
        o.update = options;
        sim = std::make_unique<marketsim::Simulator>(o);
        if (!sim->start()) throw std::runtime_error("simulator did not start");
        address = testing::downloadAddress(*sim, options);
    }
};

// A set, so a start offset reported more than once is counted once and arrival order does not
// matter.
std::set<std::int64_t> rangeStarts(EventRecorder& rec) {
    std::set<std::int64_t> starts;
    for (const auto& e : rec.events())
        if (e.type == up::RangeStarted) starts.insert(e.value1);
    return starts;
}

// The events of a task that ended: SizeKnown once (when the size was learnt)
// before TaskEnded, TaskEnded once and last, all on one thread that is not
// the caller's.
void expectEventOrder(EventRecorder& rec, bool sizeKnown) {
    // Takes one copy so every check below looks at the same list.
    const auto events = rec.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().type, up::TaskEnded);
    EXPECT_EQ(rec.count(up::TaskEnded), 1);
    EXPECT_EQ(rec.count(up::SizeKnown), sizeKnown ? 1 : 0);
    for (const auto& e : events) {
        // Every event must come from the one worker thread that raised the first event, never from
        // the test's thread.
        EXPECT_NE(e.thread, std::this_thread::get_id());
        EXPECT_EQ(e.thread, events.front().thread);
    }
}

TEST(Downloader, RangesOverFiveConnectionsReassembleByteForByte) {
    // The size is not a multiple of five, so the last range is shorter than the others.
    const std::string bytes = testing::patternBytes(1'000'003);
    marketsim::UpdateOptions u;
    u.file = bytes;
    Served served(u);
    testing::TempDir dir;
    EventRecorder rec;
    const auto local = dir / "collectorv0.2.download";
    {
        up::Downloader d;
        ASSERT_TRUE(d.addTask(settingsFor(served.address, local, rec)));
        rec.waitEnded();
        EXPECT_EQ(d.bytesDone(), static_cast<std::int64_t>(bytes.size()));
    }
    expectEventOrder(rec, true);
    const auto events = rec.events();
    for (const auto& e : events) {
        if (e.type == up::SizeKnown) {
            EXPECT_EQ(e.value1, static_cast<std::int64_t>(bytes.size()));
            EXPECT_EQ(e.text, local.string());
        }
        if (e.type == up::TaskEnded) {
            EXPECT_EQ(e.value1, static_cast<std::int64_t>(bytes.size()));
        }
    }
    ASSERT_NE(rec.task(), nullptr);
    EXPECT_TRUE(rec.task()->complete());
    EXPECT_TRUE(rec.task()->rangesSupported());
    EXPECT_EQ(rec.task()->connectionsUsed(), 5);
    // Ceiling division by five: (1'000'003 + 4) / 5 = 200'001. The ranges then start at 0, 200001,
    // 400002, 600003 and 800004, and the last one holds 199'999 bytes.
    const std::int64_t chunk = (1'000'003 + 4) / 5;
    EXPECT_EQ(rangeStarts(rec), (std::set<std::int64_t>{0, chunk, 2 * chunk, 3 * chunk, 4 * chunk}));
    EXPECT_EQ(rec.count(up::RangeFailed), 0);
    // At least one request per range; retries would only raise the count.
    EXPECT_GE(served.sim->requestCount(marketsim::Route::Download), 5u);
    EXPECT_TRUE(testing::readBytes(local) == bytes);
}

// Each case gives the number of connections expected for one server shape. The limit lies between
// 20479 and 20480, and 20480 is twice the receiveBlockBytes that settingsFor sets. A server
// without ranges uses one connection, but a missing Content-Length alone does not stop five.
TEST(Downloader, WhenOneConnectionIsUsed) {
    struct Case {
        const char* name;
        std::size_t size;
        bool rangeSupport;
        bool contentLength;
        int connections;  // expected
    } cases[] = {
        {"small http file", 20479, true, true, 1},
        {"at the small-file limit", 20480, true, true, 5},
        {"server without ranges", 300'000, false, true, 1},
        {"ranges, no Content-Length", 300'000, true, false, 5},
        {"no file (not found)", 0, false, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = testing::patternBytes(c.size, 11);
        marketsim::UpdateOptions u;
        u.file = bytes;
        u.rangeSupport = c.rangeSupport;
        u.contentLength = c.contentLength;
        // Leaves the simulator with no file to serve, so the download address answers "not found".
        if (c.size == 0) u.file.clear();
        Served served(u);
        if (c.size == 0) {
            // The simulator answers "not found" without a file: the task
            // fails at once.
            testing::TempDir dir;
            EventRecorder rec;
            up::Downloader d;
            ASSERT_TRUE(d.addTask(settingsFor(served.address, dir / "f", rec)));
            rec.waitEnded();
            EXPECT_FALSE(rec.task()->complete());
            EXPECT_EQ(rec.count(up::RangeFailed), 1);  // a 404 is not retried
            continue;
        }
        testing::TempDir dir;
        EventRecorder rec;
        const auto local = dir / "f";
        up::Downloader d;
        ASSERT_TRUE(d.addTask(settingsFor(served.address, local, rec)));
        rec.waitEnded();
        expectEventOrder(rec, true);
        EXPECT_TRUE(rec.task()->complete());
        EXPECT_EQ(rec.task()->connectionsUsed(), c.connections);
        // The number of distinct range starts must equal the number of connections used.
        EXPECT_EQ(static_cast<int>(rangeStarts(rec).size()), c.connections);
        EXPECT_TRUE(testing::readBytes(local) == bytes);
    }
}

TEST(Downloader, ADroppedRangeIsRetriedFromWhereItStopped) {
    const std::string bytes = testing::patternBytes(2'000'000, 3);
    marketsim::UpdateOptions u;
    u.file = bytes;
    u.dropMidFile = 1.0;  // every answer is cut off after half its bytes ...
    Served served(u);
    testing::TempDir dir;
    EventRecorder rec;
    auto settings = settingsFor(served.address, dir / "f", rec);
    auto record = settings.eventCallback;
    marketsim::UpdateOptions healed = u;
    healed.dropMidFile = 0;
    bool healedOnce = false;
    // Wraps the recorder's callback, so every event is still recorded. The only addition is the
    // first RangeFailed, which switches the simulator to whole answers.
    settings.eventCallback = [&](up::TransferEvent& e) {
        // ... until the first failure is seen; the retries then get whole answers.
        if (e.type == up::RangeFailed && !healedOnce) {
            healedOnce = true;
            served.sim->setUpdate(healed);
        }
        return record(e);
    };
    up::Downloader d;
    ASSERT_TRUE(d.addTask(settings));
    rec.waitEnded();
    expectEventOrder(rec, true);
    EXPECT_GE(rec.count(up::RangeFailed), 1);
    EXPECT_TRUE(rec.task()->complete());
    // The count equals the file size exactly, so bytes fetched again after a cut are not counted
    // twice.
    EXPECT_EQ(rec.task()->bytesReceived(), static_cast<std::int64_t>(bytes.size()));
    EXPECT_TRUE(testing::readBytes(dir / "f") == bytes);
    // A retry asks only for what its range still misses.
    for (const auto& e : rec.events())
        if (e.type == up::RangeFailed) {
            // The ranges start at multiples of (2'000'000 + 4) / 5 = 400'000. A failure cut after
            // half of a first range reports 200'000, and 200'000 % 400'000 = 200'000 is greater
            // than 0. A value on a range boundary would mean the retry had started that range
            // over.
            EXPECT_GT(e.value1 % ((2'000'000 + 4) / 5), 0);
        }
}

TEST(Downloader, AnIncompleteTransferIsReportedAsSuch) {
    struct Case {
        const char* name;
        bool rangeSupport;
        bool contentLength;
        bool wrongLength;
        double dropMidFile;
        bool complete;
        bool sizeKnown;
    } cases[] = {
        // Without a size there is nothing to check the file against.
        {"no Content-Length, no ranges", false, false, false, 0, false, false},
        // A Content-Length larger than the file: never complete.
        {"wrong length, no ranges", false, true, true, 0, false, true},
        // With ranges the Content-Range tells the truth; the bytes are all there.
        {"wrong length, ranges", true, true, true, 0, true, true},
        // Every answer cut: retries make progress, and give up when none is left to make.
        {"always cut, no ranges", false, true, false, 1.0, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = testing::patternBytes(200'000, 5);
        marketsim::UpdateOptions u;
        u.file = bytes;
        u.rangeSupport = c.rangeSupport;
        u.contentLength = c.contentLength;
        u.wrongLength = c.wrongLength;
        u.dropMidFile = c.dropMidFile;
        Served served(u);
        testing::TempDir dir;
        EventRecorder rec;
        up::Downloader d;
        ASSERT_TRUE(d.addTask(settingsFor(served.address, dir / "f", rec)));
        rec.waitEnded();
        // SizeKnown is expected only when the server sent a Content-Length; with "wrong length" it
        // is still raised, though the size is false.
        expectEventOrder(rec, c.sizeKnown);
        EXPECT_EQ(rec.task()->complete(), c.complete);
        if (c.complete) {
            EXPECT_TRUE(testing::readBytes(dir / "f") == bytes);
        } else {
            // An incomplete task must carry a non-empty error text.
            EXPECT_FALSE(rec.task()->error().empty());
        }
    }
}

// The limits of an update: a size over the cap is refused before a byte is
// written; a server slower on average than the floor is given up on, even
// though it never falls silent long enough for the idle limit.
// The SHA-256 is taken while the ranges are written, whatever order they
// arrive in, and after retries: it is the hash of the file on the disk.
TEST(Downloader, TheHashIsTakenWhileDownloading) {
    struct Case {
        const char* name;
        bool rangeSupport;
        double dropMidFile;
        std::size_t rate;
    } cases[] = {
        {"five ranges", true, 0, 0},
        {"five ranges, paced", true, 0, 400'000},
        {"ranges cut midway and resumed", true, 0.5, 0},
        {"no ranges, cut and fetched again", false, 0.5, 0},
    };
    // Each case reaches the same file by a different path: parallel ranges, paced ranges, ranges
    // resumed after a cut, or one stream fetched again.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = testing::patternBytes(1'500'007, 17);
        marketsim::UpdateOptions u;
        u.file = bytes;
        u.rangeSupport = c.rangeSupport;
        u.dropMidFile = c.dropMidFile;
        u.bytesPerSecondPerConnection = c.rate;
        Served served(u);
        testing::TempDir dir;
        EventRecorder rec;
        up::Downloader d;
        ASSERT_TRUE(d.addTask(settingsFor(served.address, dir / "f", rec)));
        rec.waitEnded();
        // On failure the task's error text is printed with the assertion.
        ASSERT_TRUE(rec.task()->complete()) << rec.task()->error();
        std::int64_t size = 0;
        std::string onDisk;
        ASSERT_TRUE(manifest::hashFile((dir / "f").string(), size, onDisk));
        // The hash the task computed while writing must match a fresh hash of the finished file.
        // The 64 characters are the length of a SHA-256 written in hex.
        EXPECT_EQ(rec.task()->sha256(), onDisk);
        EXPECT_EQ(onDisk.size(), 64u);
    }
}

// A maxBytes or minSpeed of 0 sets no limit in these cases. In the "trickling" case at most five
// connections deliver 2'000 bytes/s each, which is 10'000 bytes/s, far under the 50'000 floor.
TEST(Downloader, SizeCapAndAverageSpeedFloor) {
    struct Case {
        const char* name;
        std::size_t fileBytes;
        std::size_t rate;  // bytes per second per connection, 0 = unlimited
        std::int64_t maxBytes;
        std::int64_t minSpeed;
        up::TaskFailure failure;
    } cases[] = {
        {"under the cap", 100'000, 0, 100'000, 0, up::TaskFailure::None},
        {"over the cap", 100'001, 0, 100'000, 0, up::TaskFailure::TooLarge},
        {"far over the cap, ranges", 3'000'000, 0, 1'000, 0, up::TaskFailure::TooLarge},
        {"trickling", 300'000, 2'000, 0, 50'000, up::TaskFailure::TooSlow},
        {"fast enough", 300'000, 0, 0, 50'000, up::TaskFailure::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        marketsim::UpdateOptions u;
        u.file = testing::patternBytes(c.fileBytes, 11);
        u.bytesPerSecondPerConnection = c.rate;
        Served served(u);
        testing::TempDir dir;
        EventRecorder rec;
        auto s = settingsFor(served.address, dir / "f", rec);
        s.maxBytes = c.maxBytes;
        s.minAverageBytesPerSecond = c.minSpeed;
        // Gives the speed floor half a second before the average is judged.
        s.averageGraceMs = 500;
        up::Downloader d;
        ASSERT_TRUE(d.addTask(s));
        rec.waitEnded();
        EXPECT_EQ(rec.task()->failure(), c.failure) << rec.task()->error();
        EXPECT_EQ(rec.task()->complete(), c.failure == up::TaskFailure::None);
        // A size over the cap ends the task before SizeKnown is raised and before the local file
        // is created.
        if (c.failure == up::TaskFailure::TooLarge) {
            EXPECT_EQ(rec.count(up::SizeKnown), 0);
            EXPECT_FALSE(fs::exists(dir / "f"));  // nothing pre-sized on the disk
        }
        if (c.failure == up::TaskFailure::TooSlow) {
            // A task given up as too slow has fetched only part of the file.
            EXPECT_LT(rec.task()->bytesReceived(), static_cast<std::int64_t>(c.fileBytes));
        }
    }
}

TEST(Downloader, StopMidDownloadEndsTheTaskAndEmptiesTheDownloader) {
    const std::string bytes = testing::patternBytes(4'000'000, 9);
    marketsim::UpdateOptions u;
    u.file = bytes;
    // Pacing 4'000'000 bytes at 100'000 bytes/s per connection keeps the task running long enough
    // to be stopped midway.
    u.bytesPerSecondPerConnection = 100'000;
    Served served(u);
    testing::TempDir dir;
    EventRecorder rec;
    up::Downloader d;
    ASSERT_TRUE(d.addTask(settingsFor(served.address, dir / "f", rec)));
    while (d.bytesDone() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A second task is refused while one runs.
    EventRecorder other;
    EXPECT_FALSE(d.addTask(settingsFor(served.address, dir / "g", other)));
    d.stop();
    // Right after stop() returns, the downloader reports no bytes, because the stopped task is no
    // longer counted.
    EXPECT_EQ(d.bytesDone(), 0);
    rec.waitEnded();  // already delivered: stop waited for the task to end
    expectEventOrder(rec, true);
    EXPECT_TRUE(rec.task()->stopped());
    EXPECT_FALSE(rec.task()->complete());
    EXPECT_LT(rec.task()->bytesReceived(), static_cast<std::int64_t>(bytes.size()));
    // The downloader takes a new task after the stop.
    marketsim::UpdateOptions fast = u;
    fast.bytesPerSecondPerConnection = 0;
    // Removes the pacing so the follow-up task ends quickly.
    served.sim->setUpdate(fast);
    EventRecorder again;
    ASSERT_TRUE(d.addTask(settingsFor(served.address, dir / "h", again)));
    again.waitEnded();
    EXPECT_TRUE(again.task()->complete());
}

TEST(Downloader, AnExistingLocalFileIsAskedAbout) {
    const std::string bytes = testing::patternBytes(50'000, 13);
    marketsim::UpdateOptions u;
    u.file = bytes;
    Served served(u);
    // The answer is the recorder's reply to FileExists: 0 writes to "f(1)", 1 writes nothing, and
    // 2 writes to the name supplied in newName.
    struct Case {
        int answer;
        const char* newName;   // for answer 2
        const char* writtenTo; // empty: nothing written
    } cases[] = {
        {0, "", "f(1)"},
        {1, "", ""},
        {2, "chosen", "chosen"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        testing::TempDir dir;
        testing::writeBytes(dir / "f", "old");
        EventRecorder rec;
        rec.fileExistsAnswer = c.answer;
        rec.newName = c.newName[0] ? (dir / c.newName).string() : "";
        up::Downloader d;
        ASSERT_TRUE(d.addTask(settingsFor(served.address, dir / "f", rec)));
        rec.waitEnded();
        EXPECT_EQ(rec.count(up::FileExists), 1);
        // The existing file keeps its content whatever the answer.
        EXPECT_EQ(testing::readBytes(dir / "f"), "old");
        if (c.writtenTo[0]) {
            EXPECT_TRUE(rec.task()->complete());
            EXPECT_EQ(rec.task()->localFile(), (dir / c.writtenTo).string());
            EXPECT_TRUE(testing::readBytes(dir / c.writtenTo) == bytes);
        } else {
            EXPECT_FALSE(rec.task()->complete());
            // Declining leaves only the original "f" in the folder.
            EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
        }
    }
}

// Every case breaks exactly one rule, and each one must be refused at addTask without starting a
// transfer.
TEST(Downloader, TasksThatCannotBeAdded) {
    testing::TempDir dir;
    EventRecorder rec;
    struct Case {
        const char* name;
        std::uint32_t mode;
        const char* address;
        bool local;
    } cases[] = {
        {"empty address", up::kModeDownload, "", true},
        {"file address", up::kModeDownload, "file:///etc/passwd", true},
        {"other scheme", up::kModeDownload, "gopher://127.0.0.1/x", true},
        {"upload", up::kModeUpload, "http://127.0.0.1:1/x", true},
        {"no download flag", 1, "http://127.0.0.1:1/x", true},
        {"no local file", up::kModeDownload, "http://127.0.0.1:1/x", false},
    };
    for (const auto& c : cases) {
        // An empty fs::path gives an empty localFile string.
        auto s = settingsFor(c.address, c.local ? dir / "f" : fs::path(), rec);
        s.modeFlags = c.mode;
        up::Downloader d;
        EXPECT_FALSE(d.addTask(s)) << c.name;
        EXPECT_EQ(d.bytesDone(), 0) << c.name;
    }
    // One recorder serves every case, so this checks that none of the six refusals raised an
    // event.
    EXPECT_TRUE(rec.events().empty());  // a task that was not added raises no event
}

TEST(Downloader, ASilentConnectionTimesOutAndTheRangeResumes) {
    // The server sends a first slice of 1024 bytes, then nothing for a long
    // time: each request runs into the receive timeout and the next one asks
    // for the bytes still missing.
    const std::string bytes = testing::patternBytes(3000, 17);
    marketsim::UpdateOptions u;
    u.file = bytes;
    u.bytesPerSecondPerConnection = 1;
    Served served(u);
    testing::TempDir dir;
    EventRecorder rec;
    auto s = settingsFor(served.address, dir / "f", rec);
    // With 300 ms as the receive timeout, the silence after each slice ends each request quickly.
    s.receiveTimeoutMs = 300;
    up::Downloader d;
    ASSERT_TRUE(d.addTask(s));
    rec.waitEnded();
    expectEventOrder(rec, true);
    EXPECT_TRUE(rec.task()->complete());
    EXPECT_TRUE(testing::readBytes(dir / "f") == bytes);
    std::vector<std::int64_t> resumedAt;
    for (const auto& e : rec.events()) {
        if (e.type == up::RangeFailed) {
            EXPECT_EQ(e.text, "no data for 300 ms");
            resumedAt.push_back(e.value1);
        }
    }
    // The file is 3000 bytes: a first request gets bytes 0 to 1023 and times out, the second
    // resumes at 1024 and times out at 2048, and the third gets the last 952 bytes and completes.
    // That makes exactly two failures.
    EXPECT_EQ(resumedAt, (std::vector<std::int64_t>{1024, 2048}));
}

TEST(Downloader, AnUnreachableServerEndsTheTaskAfterBoundedRetries) {
    testing::TempDir dir;
    EventRecorder rec;
    up::Downloader d;
    // Port 1 on the loopback address has no listener, so every connect fails.
    ASSERT_TRUE(d.addTask(settingsFor("http://127.0.0.1:1/collector-new", dir / "f", rec)));
    rec.waitEnded();
    expectEventOrder(rec, false);
    EXPECT_FALSE(rec.task()->complete());
    // Five failed attempts and then the task ends. No size was learnt, so the local file was never
    // created.
    EXPECT_EQ(rec.count(up::RangeFailed), 5);
    EXPECT_FALSE(fs::exists(dir / "f"));
}

}  // namespace
}  // namespace collector
