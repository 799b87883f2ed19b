// The hand-off with real processes in a temporary run folder, the simulator
// as the update server: collector (this build, v0.1) finds an update
// announced, writes up/up.ini, starts up/up and ends; up downloads, checks
// the signed manifest and either installs the new program and starts it, or
// refuses, says why, remembers the version and starts the old program again.
// Each case checks the run folder's files afterwards, the mark, the message,
// and that the next start of collector does not hand off again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "child_process.h"
#include "common/handoff_file.h"
#include "common/version.h"
#include "temp_dir.h"
#include "up/replace_program.h"
#include "up_test_support.h"

extern char** environ;

namespace collector {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

// Programs are copied, not linked: each finds its run directory from its
// own executable's path.
void install(const std::string& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_all, fs::perm_options::add);
}

void waitUntil(const std::function<bool()>& done) {
    while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Starts `program` with `args` and the test's environment plus `env`, less
// the variables named in `unset`, its output appended to `log`; does not wait.
pid_t spawn(const fs::path& program, const Env& env, const fs::path& log,
            std::vector<std::string> args = {}, const std::set<std::string>& unset = {}) {
    Env merged;
    for (char** e = environ; *e; ++e) {
        const std::string s = *e;
        const auto eq = s.find('=');
        if (eq != std::string::npos) merged[s.substr(0, eq)] = s.substr(eq + 1);
    }
    for (const auto& [k, v] : env) merged[k] = v;
    for (const auto& k : unset) merged.erase(k);
    std::vector<std::string> strings;
    for (const auto& [k, v] : merged) strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string path = program.string();
    std::vector<char*> argv{path.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Exit code of a child of the test (-1 when a signal ended it).
int waitChild(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The running processes whose executable is `program` (started by the
// programs under test, so not children of the test).
std::set<pid_t> processesOf(const fs::path& program) {
    std::set<pid_t> pids;
    std::error_code ec;
    const fs::path want = fs::weakly_canonical(program, ec);
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec2;
        const fs::path exe = fs::read_symlink(e.path() / "exe", ec2);
        if (!ec2 && exe == want) pids.insert(static_cast<pid_t>(std::stoi(name)));
    }
    return pids;
}

// Ends the processes of `program` with SIGTERM (as a logout does) and waits
// until they are gone.
void terminateAll(const fs::path& program) {
    for (const pid_t pid : processesOf(program)) kill(pid, SIGTERM);
    waitUntil([&] { return processesOf(program).empty(); });
}

// Ends a chain of programs that start each other (a hand-off loop): up and
// collector alike, until none of them runs any more.
void endAll(const std::vector<fs::path>& programs) {
    for (;;) {
        bool any = false;
        for (const auto& p : programs) {
            const auto pids = processesOf(p);
            any = any || !pids.empty();
            for (const pid_t pid : pids) kill(pid, SIGKILL);
        }
        if (!any) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::set<std::string> namesIn(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

std::string upMessage(const std::string& utf8) { return "up: " + utf8; }

struct Stage {
    testing::SigningKey key;
    testing::TempDir run;
    testing::TempDir logs;
    std::unique_ptr<marketsim::Simulator> sim;
    marketsim::UpdateOptions update;
    Env env;

    // `serve`: the file and what to change about the update server.
    Stage(std::string file, const std::function<void(Stage&)>& change = {}) {
        update.version = "v0.2";
        update.file = std::move(file);
        if (change) change(*this);  // may set entries of env, which stay
        if (update.signature.empty()) update.signature = key.manifestFor(update.file, "v0.2");
        marketsim::Options o;
        o.update = update;
        sim = std::make_unique<marketsim::Simulator>(o);
        if (!sim->start()) throw std::runtime_error("simulator did not start");
        const std::string port = std::to_string(sim->port());
        env.insert({
            {"QT_QPA_PLATFORM", "offscreen"},
            {"COLLECTOR_UPDATE_HOST", "127.0.0.1:" + port},
            {"COLLECTOR_SEARCH_HOST", "127.0.0.1:" + port},
            {"COLLECTOR_CARD_HOST", "127.0.0.1:" + port},
            {"COLLECTOR_MEMBER_DOMAIN", "localhost:" + port},
            {"COLLECTOR_UPDATE_PUBKEY", key.publicKey},
        });
        fs::create_directory(run / "up");
        install(UP_PROGRAM, run / "up" / "up");
    }
    fs::path log() const { return logs / "output.txt"; }
    std::string output() const { return testing::readBytes(log()); }
    std::string ini() const { return handoff::handOffPathFromCollector(run.str()); }
    std::size_t count(marketsim::Route r) const { return sim->requestCount(r); }
    std::string address() const { return testing::downloadAddress(*sim, update); }

    // up.ini as collector writes it, for the cases that start up directly.
    void writeHandOff(const std::string& runFolder) const {
        handoff::HandOffValues v;
        v.version = update.version;
        v.updateAddress = address();
        v.runFolder = runFolder;
        v.programName = "collector";
        v.mark = "1";
        handoff::writeHandOffFile(ini(), v);
    }
};

// The next start of collector: it checks the descriptor again and stays
// (handing off, it would end by itself and start a second up). Ends it.
void expectNoSecondHandOff(Stage& s, const fs::path& program, std::size_t descriptorsBefore,
                           const std::set<pid_t>& upsBefore) {
    waitUntil([&] { return s.count(marketsim::Route::Descriptor) > descriptorsBefore; });
    const auto running = processesOf(program);
    EXPECT_EQ(running.size(), 1u) << "the program started again is running";
    terminateAll(program);  // handled after the check: it has decided by now
    EXPECT_EQ(processesOf(s.run / "up" / "up"), upsBefore) << "no second up";
}

// collector v0.1 hands off; up refuses. Afterwards: the old program intact
// and started again, the version remembered, the mark "1", the message shown,
// and the restarted collector does not hand off again.
TEST(HandOffEndToEnd, RefusedUpdatesGiveTheOldProgramBack) {
    const std::string stub = testing::readBytes(STUB_PROGRAM);
    const std::string notAProgram = "#!/nonexistent/interpreter\n";
    struct Case {
        const char* name;
        std::string file;
        std::function<void(Stage&)> change;
        const char* message;
    } cases[] = {
        {"replay: the manifest of v0.2 served as v0.3", stub,
         [](Stage& s) {
             s.update.signature = s.key.manifestFor(s.update.file, "v0.2");
             s.update.version = "v0.3";
         },
         "更新文件的签名属于另一个版本，与公布的版本号不符，本次更新已取消，原程序保持不变。"},
        {"huge size", stub, [](Stage& s) { s.env["COLLECTOR_UPDATE_MAX_BYTES"] = "1000"; },
         "更新文件超过允许的大小，本次更新已取消，原程序保持不变。"},
        {"trickling server", stub,
         [](Stage& s) {
             s.update.bytesPerSecondPerConnection = 2000;
             s.env["COLLECTOR_UPDATE_MIN_SPEED"] = "50000";
             s.env["COLLECTOR_UPDATE_SPEED_GRACE_MS"] = "1000";
         },
         "更新文件下载太慢，服务器迟迟没有传完，本次更新已取消，原程序保持不变。"},
        {"wrong hash", stub,
         [](Stage& s) {
             s.update.signature = s.key.manifestFor(s.update.file, "v0.2");
             s.update.file[s.update.file.size() / 3] ^= 0x40;
         },
         "更新文件的大小或校验值与签名不符，文件可能已被篡改，本次更新已取消，原程序保持不变。"},
        {"truncated file", stub,
         [](Stage& s) {
             s.update.rangeSupport = false;
             s.update.wrongLength = true;
         },
         "更新文件没有下载完整，本次更新已取消，原程序保持不变。"},
        {"new program not startable", notAProgram, {},
         "新版本程序无法启动，已恢复原程序，本次更新已取消，原程序保持不变。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stage s(c.file, c.change);
        install(COLLECTOR_PROGRAM, s.run / "collector");
        const std::string oldBytes = testing::readBytes(s.run / "collector");
        const std::string announced = s.update.version;

        EXPECT_EQ(waitChild(spawn(s.run / "collector", s.env, s.log())), 0);  // handed off
        const auto ups = processesOf(s.run / "up" / "up");
        ASSERT_EQ(ups.size(), 1u) << s.output();
        waitUntil([&] { return s.output().find("up: ") != std::string::npos; });
        EXPECT_NE(s.output().find(upMessage(c.message)), std::string::npos) << s.output();
        expectNoSecondHandOff(s, s.run / "collector", 1, ups);
        terminateAll(s.run / "up" / "up");  // the message was open

        EXPECT_EQ(handoff::readMark(s.ini()), "1");
        EXPECT_EQ(handoff::readRefusedVersion(s.ini()), announced);
        EXPECT_EQ(handoff::readInstalledVersion(s.ini()), "");  // nothing was installed
        EXPECT_TRUE(testing::readBytes(s.run / "collector") == oldBytes);
        EXPECT_EQ(namesIn(s.run.path()), (std::set<std::string>{"collector", "date", "up"}));
        EXPECT_EQ(s.count(marketsim::Route::Descriptor), 2u);
    }
}

// Announcements collector does not hand off for: nothing is written, no up
// runs, the program starts normally.
TEST(HandOffEndToEnd, AnnouncementsThatAreNoUpdate) {
    struct Case {
        const char* name;
        std::function<void(Stage&)> change;
    } cases[] = {
        {"rollback: an older signed build",
         [](Stage& s) {
             s.update.version = "v0.0.9";
             s.update.signature = s.key.manifestFor(s.update.file, "v0.0.9");
         }},
        {"version with a path", [](Stage& s) { s.update.version = "v9/../../x"; }},
        {"bytes over 0x80 around separators",
         [](Stage& s) { s.update.version = "v9\x81/\x81.\x81.\x81/x"; }},
        {"no key", [](Stage& s) { s.env["COLLECTOR_UPDATE_PUBKEY"] = ""; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stage s(testing::readBytes(STUB_PROGRAM), c.change);
        install(COLLECTOR_PROGRAM, s.run / "collector");
        const pid_t pid = spawn(s.run / "collector", s.env, s.log());
        waitUntil([&] { return s.count(marketsim::Route::Descriptor) == 1; });
        EXPECT_EQ(processesOf(s.run / "collector").size(), 1u);
        kill(pid, SIGTERM);
        EXPECT_EQ(waitChild(pid), 0);
        EXPECT_FALSE(fs::exists(s.ini()));
        EXPECT_TRUE(processesOf(s.run / "up" / "up").empty());
        EXPECT_EQ(s.count(marketsim::Route::Download), 0u);
        EXPECT_EQ(namesIn(s.run.path()), (std::set<std::string>{"collector", "date", "up"}));
    }
}

// The README's publishing steps, with this build as v0.1 and the same
// program built as v0.2 (only its version differs): the new build replaces
// the old, starts, and does not hand off again.
TEST(HandOffEndToEnd, APublishedBuildReplacesTheOldOneAndStaysPut) {
    testing::TempDir publish;
    const auto tool = [&](std::vector<std::string> args) {
        return testing::runChild(SIGN_UPDATE_PROGRAM, args);
    };
    const std::string pub = (publish / "update.pub").string();
    const std::string sec = (publish / "update.sec").string();
    const std::string newBuild = (publish / "collector-new").string();
    fs::copy_file(COLLECTOR_NEXT_PROGRAM, newBuild);
    ASSERT_EQ(tool({"keygen", pub, sec}).exitCode, 0);
    const auto sig = tool({"sign", sec, newBuild, "v0.2"});
    ASSERT_EQ(sig.exitCode, 0);
    testing::writeBytes(newBuild + ".sig", sig.out);
    ASSERT_EQ(tool({"verify", pub, newBuild, newBuild + ".sig", "v0.2"}).exitCode, 0);
    std::string key = testing::readBytes(pub);
    key.pop_back();  // the line end

    Stage s(testing::readBytes(newBuild), [&](Stage& st) {
        st.update.signature = testing::readBytes(newBuild + ".sig");
    });
    s.env["COLLECTOR_UPDATE_PUBKEY"] = key;
    install(COLLECTOR_PROGRAM, s.run / "collector");

    EXPECT_EQ(waitChild(spawn(s.run / "collector", s.env, s.log())), 0);
    waitUntil([&] { return processesOf(s.run / "up" / "up").empty(); });  // up ended
    EXPECT_EQ(handoff::readMark(s.ini()), "2");
    EXPECT_EQ(s.output().find("up: "), std::string::npos) << s.output();
    expectNoSecondHandOff(s, s.run / "collectorv0.2", 1, {});
    EXPECT_EQ(handoff::readMark(s.ini()), "2");
    EXPECT_EQ(handoff::readRefusedVersion(s.ini()), "");
    EXPECT_EQ(handoff::readInstalledVersion(s.ini()), "v0.2");
    EXPECT_FALSE(fs::exists(s.run / "collector"));
    EXPECT_TRUE(testing::readBytes(s.run / "collectorv0.2") == s.update.file);
    EXPECT_EQ(namesIn(s.run.path()), (std::set<std::string>{"collectorv0.2", "date", "up"}));
    EXPECT_EQ(s.count(marketsim::Route::Signature), 1u);
    EXPECT_EQ(s.count(marketsim::Route::Descriptor), 2u);

    // Started again by hand, up finds the mark "2" and ends at once, silently.
    const auto again = testing::runChild((s.run / "up" / "up").string(), {}, s.env);
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_EQ(handoff::readMark(s.ini()), "2");
}

// A build published as v0.2 whose version was not raised: it still calls
// itself v0.1. The publisher's tool refuses to sign it as v0.2. Signed
// anyway, it is installed once: started by up, it finds v0.2 announced and
// installed already, says that it reports another version and runs on,
// instead of handing off to the same update again (and again).
TEST(HandOffEndToEnd, ABuildThatCallsItselfAnotherVersionIsInstalledOnce) {
    const std::string own(buildVersion());  // this build's version, v0.1
    ASSERT_NE(own, "v0.2");
    {
        SCOPED_TRACE("sign-update");
        testing::TempDir publish;
        const std::string pub = (publish / "update.pub").string();
        const std::string sec = (publish / "update.sec").string();
        ASSERT_EQ(testing::runChild(SIGN_UPDATE_PROGRAM, {"keygen", pub, sec}).exitCode, 0);
        const auto r =
            testing::runChild(SIGN_UPDATE_PROGRAM, {"sign", sec, COLLECTOR_PROGRAM, "v0.2"});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, "");  // no manifest to publish
        EXPECT_NE(r.err.find("was built as version '" + own + "', not 'v0.2'"), std::string::npos)
            << r.err;
        const auto asBuilt =
            testing::runChild(SIGN_UPDATE_PROGRAM, {"sign", sec, COLLECTOR_PROGRAM, own});
        EXPECT_EQ(asBuilt.exitCode, 0) << asBuilt.err;  // as the version it was built as
    }

    Stage s(testing::readBytes(COLLECTOR_PROGRAM));  // signed as v0.2 all the same
    install(COLLECTOR_PROGRAM, s.run / "collector");
    const fs::path installed = s.run / "collectorv0.2";
    const fs::path up = s.run / "up" / "up";
    const std::string message =
        "collector: 已经安装过新版本 v0.2，但安装后的程序报告的版本号是 " + own + "，";
    const auto told = [&](std::size_t times) {
        std::size_t n = 0;
        for (auto at = s.output().find(message); at != std::string::npos;
             at = s.output().find(message, at + 1))
            ++n;
        return n >= times;
    };

    EXPECT_EQ(waitChild(spawn(s.run / "collector", s.env, s.log())), 0);  // handed off
    // The installed program either says why it stays, or hands off again (a
    // second update checks its signature again).
    const auto handedOffAgain = [&] {
        return s.count(marketsim::Route::Signature) > 1 ||
               s.output().find("up: ") != std::string::npos;
    };
    waitUntil([&] { return told(1) || handedOffAgain(); });
    const bool stayed = told(1);
    EXPECT_TRUE(stayed) << s.output();
    if (!stayed) return endAll({up, installed});
    waitUntil([&] { return processesOf(up).empty(); });  // up ended after the replacement
    EXPECT_EQ(processesOf(installed).size(), 1u) << "the installed program runs";
    EXPECT_EQ(s.count(marketsim::Route::Signature), 1u);  // one update checked
    EXPECT_EQ(s.count(marketsim::Route::Descriptor), 2u);
    EXPECT_EQ(handoff::readMark(s.ini()), "2");
    EXPECT_EQ(handoff::readInstalledVersion(s.ini()), "v0.2");
    EXPECT_EQ(s.output().find("up: "), std::string::npos) << s.output();
    terminateAll(installed);  // its message was open

    // Started again by hand: the same, no second hand-off.
    const pid_t again = spawn(installed, s.env, s.log());
    waitUntil([&] { return told(2) || handedOffAgain(); });
    EXPECT_TRUE(told(2)) << s.output();
    EXPECT_TRUE(processesOf(up).empty());
    kill(again, SIGTERM);
    EXPECT_EQ(waitChild(again), 0);
    endAll({up, installed});
    EXPECT_EQ(s.count(marketsim::Route::Signature), 1u);  // one update checked
    EXPECT_EQ(s.count(marketsim::Route::Descriptor), 3u);
    EXPECT_EQ(handoff::readMark(s.ini()), "2");
    EXPECT_EQ(namesIn(s.run.path()), (std::set<std::string>{"collectorv0.2", "date", "up"}));
}

// up needs no window system to say what it does.
TEST(UpProgram, HelpNeedsNoDisplay) {
    testing::TempDir logs;
    const fs::path log = logs / "output.txt";
    const pid_t pid = spawn(UP_PROGRAM, {}, log, {"--help"},
                            {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"});
    EXPECT_EQ(waitChild(pid), 0);
    const std::string out = testing::readBytes(log);
    EXPECT_EQ(out.rfind("usage: up\n", 0), 0u) << out;
    EXPECT_NE(out.find("COLLECTOR_UPDATE_PUBKEY"), std::string::npos) << out;
}

// up started on an up.ini as collector writes it (the old program is the
// stand-in, which notes each start in started.txt).
TEST(HandOffEndToEnd, UpOnItsOwn) {
    const std::string stub = testing::readBytes(STUB_PROGRAM);

    {
        SCOPED_TRACE("软件运行目录 elsewhere");
        Stage s(stub);
        testing::TempDir elsewhere;
        install(STUB_PROGRAM, elsewhere / "collector");
        install(STUB_PROGRAM, s.run / "collector");
        s.writeHandOff(elsewhere.str() + "/");
        const pid_t up = spawn(s.run / "up" / "up", s.env, s.log());
        waitUntil([&] { return s.output().find("up: ") != std::string::npos; });
        EXPECT_NE(s.output().find(upMessage(
                      "更新信息中的程序目录不是更新程序所在的目录，本次更新已取消，原程序保持不变。")),
                  std::string::npos);
        kill(up, SIGTERM);  // the message was open
        EXPECT_EQ(waitChild(up), 0);
        EXPECT_EQ(s.count(marketsim::Route::Download), 0u);
        EXPECT_EQ(namesIn(elsewhere.path()), std::set<std::string>{"collector"});
        EXPECT_EQ(namesIn(s.run.path()), (std::set<std::string>{"collector", "up"}));
        EXPECT_EQ(handoff::readMark(s.ini()), "1");
        EXPECT_EQ(handoff::readRefusedVersion(s.ini()), "v0.2");
    }
    {
        SCOPED_TRACE("version installed before");
        // A collector that still asks for the version up installed last
        // reports another version than it was published as: not again.
        Stage s(stub);
        install(STUB_PROGRAM, s.run / "collector");
        s.writeHandOff(s.run.str() + "/");
        handoff::writeInstalledVersion(s.ini(), "v0.2");
        const pid_t up = spawn(s.run / "up" / "up", s.env, s.log());
        waitUntil([&] {
            return s.output().find("up: ") != std::string::npos || handoff::readMark(s.ini()) == "2";
        });
        EXPECT_NE(s.output().find(upMessage(
                      "公布的版本已经安装过，但安装后的程序报告的是另一个版本号（发布的程序版本号有误），"
                      "不再重复安装，本次更新已取消，原程序保持不变。")),
                  std::string::npos)
            << s.output();
        kill(up, SIGTERM);  // the message was open
        EXPECT_EQ(waitChild(up), 0);
        EXPECT_EQ(testing::waitForLine(s.run / "started.txt"), "started 0\n");  // the old one again
        EXPECT_EQ(s.count(marketsim::Route::Download), 0u);
        EXPECT_EQ(handoff::readMark(s.ini()), "1");
        EXPECT_EQ(handoff::readRefusedVersion(s.ini()), "v0.2");
        EXPECT_EQ(namesIn(s.run.path()), (std::set<std::string>{"collector", "started.txt", "up"}));
    }
    {
        SCOPED_TRACE("old program missing");
        Stage s(stub);
        s.writeHandOff(s.run.str() + "/");
        EXPECT_EQ(waitChild(spawn(s.run / "up" / "up", s.env, s.log())), 0);
        EXPECT_EQ(handoff::readMark(s.ini()), "2");
        EXPECT_EQ(testing::waitForLine(s.run / "started.txt"), "started 0\n");
        EXPECT_TRUE(testing::readBytes(s.run / "collectorv0.2") == stub);
        EXPECT_EQ(namesIn(s.run.path()),
                  (std::set<std::string>{"collectorv0.2", "started.txt", "up"}));
    }
    {
        SCOPED_TRACE("closing mid-download");
        Stage s(testing::patternBytes(3'000'000), [](Stage& st) {
            st.update.bytesPerSecondPerConnection = 20'000;
        });
        install(STUB_PROGRAM, s.run / "collector");
        s.writeHandOff(s.run.str() + "/");
        const pid_t up = spawn(s.run / "up" / "up", s.env, s.log());
        const auto partial = s.run / "collectorv0.2.download";
        waitUntil([&] {
            std::error_code ec;
            return fs::exists(partial) && s.count(marketsim::Route::Download) > 0;
        });
        kill(up, SIGTERM);
        EXPECT_EQ(waitChild(up), 0);
        EXPECT_EQ(handoff::readMark(s.ini()), "1");
        EXPECT_EQ(handoff::readRefusedVersion(s.ini()), "");  // closing refuses nothing
        EXPECT_TRUE(testing::readBytes(s.run / "collector") == stub);
        EXPECT_EQ(namesIn(s.run.path()), (std::set<std::string>{"collector", "up"}));
        EXPECT_EQ(s.output().find("up: "), std::string::npos) << s.output();
    }
    {
        SCOPED_TRACE("closing mid-replacement");
        // The new program keeps running, so up watches it for a second after
        // the first file operation; the close arrives in that second.
        Stage s(testing::readBytes(COLLECTOR_NEXT_PROGRAM));
        install(STUB_PROGRAM, s.run / "collector");
        s.writeHandOff(s.run.str() + "/");
        const pid_t up = spawn(s.run / "up" / "up", s.env, s.log());
        waitUntil([&] { return fs::exists(s.run / "collectorv0.2"); });
        kill(up, SIGTERM);
        EXPECT_EQ(waitChild(up), 0);
        // Carried out whole: the new program in place and running, the old
        // one gone, the mark "2".
        EXPECT_EQ(handoff::readMark(s.ini()), "2");
        EXPECT_FALSE(fs::exists(s.run / "collector"));
        EXPECT_FALSE(fs::exists(s.run / "collector.old"));
        EXPECT_EQ(processesOf(s.run / "collectorv0.2").size(), 1u);
        terminateAll(s.run / "collectorv0.2");
        EXPECT_TRUE(testing::readBytes(s.run / "collectorv0.2") == s.update.file);
    }
}

}  // namespace
}  // namespace collector
