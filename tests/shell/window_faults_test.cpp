// Faults of the window, each against the real thing: closing while a name
// lookup hangs, and a termination request while a start-up message box is
// open, both in real child processes.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "collect/task_runner.h"
#include "common/gbk_text.h"
#include "common/settings.h"
#include "shell/task_creator.h"
#include "shell_test_support.h"
#include "tools/marketsim/marketsim.h"

namespace collector {
namespace {

namespace fs = std::filesystem;

// A name server that never answers: a UDP socket on a loopback address that
// takes every query and keeps it. A query that comes again (same bytes) is
// the resolver's retry after its timeout.
class SwallowingResolver {
public:
    bool start() {
        // Port 53 on a loopback address of its own, so tests running side by
        // side do not meet.
        for (int attempt = 0; attempt < 50 && fd_ < 0; ++attempt) {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(53);
            address_ = "127.53." + std::to_string(1 + (::getpid() + attempt) % 250) + "." +
                       std::to_string(1 + attempt % 250);
            ::inet_pton(AF_INET, address_.c_str(), &a.sin_addr);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                fd_ = fd;
            } else {
                ::close(fd);
                if (errno == EACCES || errno == EPERM) return false;
            }
        }
        if (fd_ < 0) return false;
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                char buf[1500];
                const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
                if (n <= 0) continue;
                std::lock_guard lock(mutex_);
                ++queries_;
                if (!seen_.insert(std::string(buf, static_cast<std::size_t>(n))).second) ++repeats_;
            }
        });
        return true;
    }
    ~SwallowingResolver() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    const std::string& address() const { return address_; }
    std::size_t queries() const {
        std::lock_guard lock(mutex_);
        return queries_;
    }
    std::size_t repeats() const {
        std::lock_guard lock(mutex_);
        return repeats_;
    }

private:
    int fd_ = -1;
    std::string address_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::size_t queries_ = 0;
    std::size_t repeats_ = 0;
    std::set<std::string> seen_;
};

constexpr const char* kChildDirectory = "WINDOW_FAULTS_DNS_DIRECTORY";

// The child: a window whose new search waits on the hanging lookup. When the
// parent has seen the query, the window is closed; "closed" is written as
// soon as closing has returned.
[[noreturn]] void runDnsChild(const fs::path& dir) {
    int code = 0;
    {
        testing::Program p;
        Settings s = settings();
        s.searchHost = "lookup-never-answers.test";
        setSettings(s);
        p.state->prepareTemporaryDatabase();
        p.window->show();
        if (p.window->taskCreator().submitSearch("dns") != SubmitOutcome::Started) code = 3;
        testing::waitUntil([&] { return fs::exists(dir / "seen"); });
        p.window->close();
        std::ofstream(dir / "closed") << "closed";
        for (const auto& t : p.state->tasks)
            if (!t->runner->finished()) code = 4;  // closing did not end the run
    }
    std::_Exit(code);
}

TEST(WindowFaults, ClosingWhileANameLookupHangsDoesNotWaitForIt) {
    if (const char* dir = std::getenv(kChildDirectory)) runDnsChild(dir);

    SwallowingResolver resolver;
    if (!resolver.start()) GTEST_SKIP() << "no port 53 on a loopback address (needs root)";
    if (QProcess::execute(QStringLiteral("unshare"), {QStringLiteral("-m"), QStringLiteral("--"),
                                                      QStringLiteral("true")}) != 0)
        GTEST_SKIP() << "no mount namespace of its own for the child (unshare -m)";
    testing::TempDir dir;
    // The child's own view of /etc/resolv.conf: only the swallowing server,
    // a 3-second timeout and a second try, so a retry shows that the lookup
    // was still waited for.
    std::ofstream(dir / "resolv.conf")
        << "nameserver " << resolver.address() << "\noptions timeout:3 attempts:2\n";
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kChildDirectory), QString::fromStdString(dir.str()));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    // A mount namespace of its own, where the file above is /etc/resolv.conf.
    child.start(
        QStringLiteral("unshare"),
        {QStringLiteral("-m"), QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"),
         QStringLiteral("mount --bind \"$0\" /etc/resolv.conf && exec \"$@\""),
         QString::fromStdString((dir / "resolv.conf").string()),
         QString::fromStdString(fs::read_symlink("/proc/self/exe").string()),
         QStringLiteral(
             "--gtest_filter=WindowFaults.ClosingWhileANameLookupHangsDoesNotWaitForIt")});
    ASSERT_TRUE(child.waitForStarted(-1));
    testing::waitUntil(
        [&] { return resolver.queries() > 0 || child.state() == QProcess::NotRunning; });
    ASSERT_GT(resolver.queries(), 0u) << "the child never asked the resolver";
    std::ofstream(dir / "seen") << "seen";
    testing::waitUntil(
        [&] { return fs::exists(dir / "closed") || child.state() == QProcess::NotRunning; });
    const std::size_t repeatsAtClose = resolver.repeats();
    child.waitForFinished(-1);
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0);
    EXPECT_TRUE(fs::exists(dir / "closed"));
    EXPECT_EQ(repeatsAtClose, 0u)
        << "the window closed only after the resolver had tried again: it waited on the lookup";
}

// The program with a start-up message box (the database cannot be used),
// ended by a termination request while the box is up: the process ends,
// with exit code 0, instead of running on without a window.
TEST(WindowFaults, TerminationRequestDuringAStartUpBoxEndsWithZero) {
    marketsim::Simulator sim;
    ASSERT_TRUE(sim.start());
    testing::TempDir run;
    const fs::path program = run / "collector";
    fs::copy_file(COLLECTOR_PROGRAM, program);
    std::ofstream(run / "date") << "a file where the date folder should be";

    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const QString host = QStringLiteral("127.0.0.1:%1").arg(sim.port());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("COLLECTOR_SEARCH_HOST"), host);
        env.insert(QStringLiteral("COLLECTOR_CARD_HOST"), host);
        env.insert(QStringLiteral("COLLECTOR_UPDATE_HOST"), host);
        env.insert(QStringLiteral("COLLECTOR_MEMBER_DOMAIN"),
                   QStringLiteral("localhost:%1").arg(sim.port()));
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        sim.resetCounts();
        child.start(QString::fromStdString(program.string()), {});
        ASSERT_TRUE(child.waitForStarted(-1));
        // The signal handlers are in place (before the window is shown, and
        // the box comes right after it): from then on the request reaches
        // the box's event loop, however soon it comes.
        const std::string status = "/proc/" + std::to_string(child.processId()) + "/status";
        const std::string exe = "/proc/" + std::to_string(child.processId()) + "/exe";
        const auto caught = [&] {
            std::error_code ec;
            // The program itself, not the forked copy of this test before exec.
            if (fs::read_symlink(exe, ec) != program) return 0ull;
            std::ifstream in(status);
            std::string line;
            while (std::getline(in, line))
                if (line.rfind("SigCgt:", 0) == 0)
                    return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
            return 0ull;
        };
        testing::waitUntil([&] { return caught() != 0 || child.state() == QProcess::NotRunning; });
        ::kill(static_cast<pid_t>(child.processId()), signal);
        child.waitForFinished(-1);
        EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(child.exitCode(), 0);
        EXPECT_EQ(sim.requestCount(marketsim::Route::Descriptor), 0u)
            << "start-up ended with the box: no update check after it";
    }
}

}  // namespace
}  // namespace collector
