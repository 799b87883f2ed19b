#include "pg_test_cluster.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#ifndef COLLECTOR_PG_BIN_DEFAULT
#define COLLECTOR_PG_BIN_DEFAULT "/usr/lib/postgresql/15/bin"
#endif

namespace collector::testing {
namespace {

int freeTcpPort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

// Hands `path` and everything in it to `owner`.
void chownAll(const std::string& path, uid_t uid, gid_t gid) {
    chown(path.c_str(), uid, gid);
    std::error_code ec;
    for (auto& e : std::filesystem::recursive_directory_iterator(path, ec))
        lchown(e.path().c_str(), uid, gid);
}

}  // namespace

std::string PgTestCluster::binDir() {
    const char* env = std::getenv("COLLECTOR_PG_BIN");
    return env && *env ? env : COLLECTOR_PG_BIN_DEFAULT;
}

bool PgTestCluster::run(const std::vector<std::string>& command, std::string& output) const {
    std::vector<std::string> argv;
    if (geteuid() == 0) argv = {"/usr/sbin/runuser", "-u", "postgres", "--"};
    argv.insert(argv.end(), command.begin(), command.end());
    // Everything the child needs is made before fork: other threads may hold
    // the allocator's lock at that moment.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) return false;
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        if (chdir(dir_.c_str()) != 0) _exit(126);
        execv(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) output.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool PgTestCluster::pgCtl(const std::vector<std::string>& args) {
    std::vector<std::string> command = {binDir() + "/pg_ctl", "-D", data_, "-l", dir_ + "/server.log", "-w", "-t", "60"};
    command.insert(command.end(), args.begin(), args.end());
    std::string out;
    if (run(command, out)) return true;
    std::ifstream log(dir_ + "/server.log");
    std::string tail((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    error_ = "pg_ctl " + args.front() + " failed: " + out + "\nserver log:\n" + tail;
    return false;
}

PgTestCluster::PgTestCluster() : PgTestCluster(Options{}) {}

PgTestCluster::PgTestCluster(Options options) : options_(options) {
    const auto began = std::chrono::steady_clock::now();
    if (access((binDir() + "/initdb").c_str(), X_OK) != 0) {
        error_ = "no PostgreSQL server programs in " + binDir() +
                 " (install Debian's postgresql, or set COLLECTOR_PG_BIN)";
        return;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "collector-pg-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        error_ = "cannot make a temporary folder";
        return;
    }
    dir_ = pattern;
    data_ = dir_ + "/data";
    if (geteuid() == 0) {
        const passwd* pw = getpwnam("postgres");
        if (!pw) {
            error_ = "running as root, but there is no user \"postgres\" to run the server as";
            return;
        }
        chownAll(dir_, pw->pw_uid, pw->pw_gid);
    }
    std::string out;
    const std::vector<std::string> initdb = {binDir() + "/initdb", "-D", data_, "-U", "postgres",
                                             "--auth-local=trust", "--auth-host=scram-sha-256",
                                             "-E", "UTF8", "--locale=C", "--no-sync", "--no-instructions"};
    if (!run(initdb, out)) {
        error_ = "initdb failed: " + out;
        return;
    }
    tcpPort_ = options_.tcp ? freeTcpPort() : 0;
    {
        std::ofstream conf(data_ + "/postgresql.conf", std::ios::app);
        conf << "\nlisten_addresses = '" << (options_.tcp ? "127.0.0.1" : "") << "'\n"
             << "unix_socket_directories = '" << dir_ << "'\n"
             << "port = " << (options_.tcp ? tcpPort_ : 5432) << "\n"
             << "max_connections = 50\n";
        if (!options_.durable) conf << "fsync = off\nfull_page_writes = off\n";
    }
    if (!start()) return;
    startSeconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

PgTestCluster::~PgTestCluster() {
    if (running_) pgCtl({"stop", "-m", "immediate"});
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

std::string PgTestCluster::location(const std::string& database) const {
    return "host=" + dir_ + " port=" + std::to_string(options_.tcp ? tcpPort_ : 5432) +
           " user=postgres dbname=" + database;
}

bool PgTestCluster::start() {
    if (running_) return true;
    if (!pgCtl({"start"})) return false;
    running_ = true;
    return true;
}

bool PgTestCluster::stop() {
    if (!pgCtl({"stop", "-m", "fast"})) return false;
    running_ = false;
    return true;
}

bool PgTestCluster::restart() { return pgCtl({"restart", "-m", "fast"}) && (running_ = true); }

}  // namespace collector::testing
