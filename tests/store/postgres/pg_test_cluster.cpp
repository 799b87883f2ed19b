/*
 * Starts a throwaway PostgreSQL server for the tests. The constructor checks that initdb exists,
 * makes a private temporary folder (handed to the user "postgres" when running as root), runs
 * initdb with trust for the local socket and SCRAM over TCP, appends its own settings, and starts
 * the server through pg_ctl. Under Windows every step instead goes through /bin/sh on the Linux
 * side, with TCP forced and a random superuser password. Any failure leaves a message in error_
 * and returns early, while running_ tells the destructor whether to stop the server before it
 * deletes the folder. location, tcpLocation and psql are then used to reach the running server.
 */
#include "pg_test_cluster.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include <random>

#include "child_process.h"
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>

#ifndef COLLECTOR_PG_BIN_DEFAULT
#define COLLECTOR_PG_BIN_DEFAULT "/usr/lib/postgresql/15/bin"
#endif

namespace collector::testing {
namespace {

#ifdef _WIN32
using Socket = SOCKET;
void closeSocket(SOCKET s) { closesocket(s); }
#else
using Socket = int;
void closeSocket(int s) { close(s); }
#endif

// Binds a socket to port 0 on loopback so the system picks a free port, reads that port back, and
// closes the socket; returns 0 when the socket cannot be made or bound.
int freeTcpPort() {
#ifdef _WIN32
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);  // counted: as often as needed
#endif
    const Socket s = socket(AF_INET, SOCK_STREAM, 0);
#ifdef _WIN32
    if (s == INVALID_SOCKET) return 0;
#else
    if (s < 0) return 0;
#endif
    // Zero-initialized, so sin_port is 0, which means "any port".
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    closeSocket(s);
    return port;
}

#ifdef _WIN32
// A text as one word of a shell line.
std::string shellWord(const std::string& s) {
    // Wraps the text in single quotes and turns each ' into '\'' , so it's becomes 'it'\''s'.
    std::string out = "'";
    for (const char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a shell line on the Linux side, as the user Wine runs as.
ChildResult shell(const std::string& line) {
    // A fixed PATH, so id, runuser and openssl are found whatever environment the child inherits.
    return runChild("/bin/sh", {"-c", "PATH=/usr/sbin:/usr/bin:/sbin:/bin; export PATH; " + line});
}

std::string randomPassword() {
    std::random_device seed;
    std::string out;
    // 24 hex digits, each one of 16 values drawn from std::random_device.
    for (int i = 0; i < 24; ++i) out += "0123456789abcdef"[seed() % 16];
    return out;
}
#else
// Hands `path` and everything in it to `owner`.
void chownAll(const std::string& path, uid_t uid, gid_t gid) {
    // The folder itself gets chown, and every entry gets lchown, so a symlink is changed itself
    // and not its target; iteration errors are ignored through ec.
    chown(path.c_str(), uid, gid);
    std::error_code ec;
    for (auto& e : std::filesystem::recursive_directory_iterator(path, ec))
        lchown(e.path().c_str(), uid, gid);
}
#endif

// A file of the server's folder (the server log), whole.
std::string fileText(const std::string& path) {
#ifdef _WIN32
    // The path is a Linux path, so it is read by cat on that side.
    return shell("cat " + shellWord(path)).out;
#else
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
#endif
}

// Adds `text` at the end of the file at `path` (the server's configuration).
bool appendText(const std::string& path, const std::string& text) {
#ifdef _WIN32
    // With printf '%s' the text is written literally, with no format escapes being read.
    return shell("printf '%s' " + shellWord(text) + " >> " + shellWord(path)).exitCode == 0;
#else
    std::ofstream out(path, std::ios::app);
    out << text;
    // The result reports whether the write actually reached the file.
    return static_cast<bool>(out.flush());
#endif
}

}  // namespace

int PgTestCluster::unusedTcpPort() { return freeTcpPort(); }

std::string PgTestCluster::binDir() {
    const char* env = std::getenv("COLLECTOR_PG_BIN");
    // The variable counts only when it is set and non-empty; otherwise the compiled-in default is
    // used.
    return env && *env ? env : COLLECTOR_PG_BIN_DEFAULT;
}

#ifdef _WIN32
// As the user "postgres" when Wine runs as root, the way the Linux build does.
bool PgTestCluster::run(const std::vector<std::string>& command, std::string& output) const {
    // The sh script gets "sh" as $0 and the command as "$@"; when it runs as uid 0 it re-executes
    // the command as postgres through runuser, because the PostgreSQL server programs will not run
    // as root.
    std::vector<std::string> args = {
        "-c",
        "cd / && if [ \"$(/usr/bin/id -u)\" = 0 ]; then exec /usr/sbin/runuser -u postgres -- \"$@\"; fi; "
        "exec \"$@\"",
        "sh"};
    args.insert(args.end(), command.begin(), command.end());
    const ChildResult r = runChild("/bin/sh", args);
    // Standard output and standard error are joined so that a failure message carries both.
    output = r.out + r.err;
    return r.exitCode == 0;
}
#else
bool PgTestCluster::run(const std::vector<std::string>& command, std::string& output) const {
    std::vector<std::string> argv;
    // When running as root, the command is run as postgres, matching the folder's owner.
    if (geteuid() == 0) argv = {"/usr/sbin/runuser", "-u", "postgres", "--"};
    argv.insert(argv.end(), command.begin(), command.end());
    // Everything the child needs is made before fork: other threads may hold
    // the allocator's lock at that moment.
    std::vector<char*> args;
    // These pointers point into argv's strings, which outlive the child's exec and the parent's
    // wait.
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) return false;
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // Both standard output and standard error of the child go to the pipe's write end.
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        // The child runs inside the cluster folder; exit code 126 marks a failed chdir and 127 a
        // failed exec.
        if (chdir(dir_.c_str()) != 0) _exit(126);
        execv(args[0], args.data());
        _exit(127);
    }
    // The parent must close its copy of the write end, or read would never see end-of-file after
    // the child exits.
    close(fds[1]);
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) output.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Success only when the child exited normally with status 0; a signal or a non-zero exit
    // counts as failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
#endif

bool PgTestCluster::pgCtl(const std::vector<std::string>& args) {
    // -w waits for the operation to finish, with up to 60 seconds given by -t, and the server's
    // log goes to server.log in the cluster folder.
    std::vector<std::string> command = {binDir() + "/pg_ctl", "-D", data_, "-l", dir_ + "/server.log", "-w", "-t", "60"};
    command.insert(command.end(), args.begin(), args.end());
    std::string out;
    if (run(command, out)) return true;
    // args.front() is the pg_ctl subcommand; the whole server log is added because pg_ctl's own
    // output rarely says why a start failed.
    error_ = "pg_ctl " + args.front() + " failed: " + out + "\nserver log:\n" + fileText(dir_ + "/server.log");
    return false;
}

PgTestCluster::PgTestCluster() : PgTestCluster(Options{}) {}

PgTestCluster::PgTestCluster(Options options) : options_(options) {
    // Start time for startSeconds_, which is set only once the server is up.
    const auto began = std::chrono::steady_clock::now();
#ifdef _WIN32
    options_.tcp = true;  // no Unix socket for a Windows program
    if (shell("test -x " + shellWord(binDir() + "/initdb")).exitCode != 0) {
        error_ = "no PostgreSQL server programs in " + binDir() +
                 " (install Debian's postgresql, or set COLLECTOR_PG_BIN)";
        return;
    }
    // The folder on the Linux side (in COLLECTOR_PG_TMP when set, where
    // scripts/test-windows.sh finds the servers a test left running), with
    // the superuser's password for initdb, the server's user's when root.
    password_ = randomPassword();
    const char* parent = std::getenv("COLLECTOR_PG_TMP");
    // Makes the folder, writes the password file, hands both to postgres when root, and prints the
    // folder's path, which becomes made.out. password_ holds only hex digits, so it is passed
    // unquoted.
    const ChildResult made = shell(
        "d=$(mktemp -d " + shellWord(std::string(parent && *parent ? parent : "/tmp") + "/collector-pg-XXXXXX") +
        ") && printf '%s\\n' " + password_ +
        " > \"$d/pw\" && { [ \"$(id -u)\" != 0 ] || chown -R postgres: \"$d\"; } && printf %s \"$d\"");
    if (made.exitCode != 0 || made.out.empty()) {
        error_ = "cannot make a temporary folder: " + made.err;
        return;
    }
    dir_ = made.out;
#else
    if (access((binDir() + "/initdb").c_str(), X_OK) != 0) {
        error_ = "no PostgreSQL server programs in " + binDir() +
                 " (install Debian's postgresql, or set COLLECTOR_PG_BIN)";
        return;
    }
    // mkdtemp replaces the XXXXXX in place, which is why the string's own buffer is passed.
    std::string pattern = (std::filesystem::temp_directory_path() / "collector-pg-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        error_ = "cannot make a temporary folder";
        return;
    }
    dir_ = pattern;
    // initdb and the server run as postgres through run, so that user must own the folder.
    if (geteuid() == 0) {
        const passwd* pw = getpwnam("postgres");
        if (!pw) {
            error_ = "running as root, but there is no user \"postgres\" to run the server as";
            return;
        }
        chownAll(dir_, pw->pw_uid, pw->pw_gid);
    }
#endif
    data_ = dir_ + "/data";
    // TLS is only reachable over TCP, so it turns TCP on.
    if (options_.tls) options_.tcp = true;
    std::string out;
    std::vector<std::string> initdb = {binDir() + "/initdb", "-D", data_, "-U", "postgres",
                                       "--auth-local=trust", "--auth-host=scram-sha-256",
                                       "-E", "UTF8", "--locale=C", "--no-sync", "--no-instructions"};
    // password_ is set only under Windows; without it, the superuser has no password.
    if (!password_.empty()) initdb.push_back("--pwfile=" + dir_ + "/pw");
    if (!run(initdb, out)) {
        error_ = "initdb failed: " + out;
        return;
    }
    tcpPort_ = options_.tcp ? freeTcpPort() : 0;
    // These lines are appended after initdb's defaults, and in postgresql.conf a later setting
    // wins. An empty listen_addresses turns TCP off, and port 5432 is then used only for the
    // socket inside this private folder.
    std::string conf = "\nlisten_addresses = '" + std::string(options_.tcp ? "127.0.0.1" : "") + "'\n" +
                       "unix_socket_directories = '" + dir_ + "'\n" +
                       "port = " + std::to_string(options_.tcp ? tcpPort_ : 5432) + "\n" +
                       "max_connections = 50\n";
    // Without durability, fsync and full-page writes are off, which makes the test server faster.
    if (!options_.durable) conf += "fsync = off\nfull_page_writes = off\n";
    if (options_.tls) {
#ifdef _WIN32
        std::string why;
        if (!makeCa(dir_, "ca", why) ||
            !makeCertificate(dir_, "server", "ca", "DNS:localhost,IP:127.0.0.1", why)) {
            error_ = why;
            return;
        }
        // The new key and certificates were made by the current user, so they are handed to
        // postgres again; the server refuses a private key that others can read, hence mode 600.
        shell("{ [ \"$(id -u)\" != 0 ] || chown -R postgres: " + shellWord(dir_) + "; } && chmod 600 " +
              shellWord(dir_ + "/server.key"));
        conf += "ssl = on\nssl_cert_file = '" + dir_ + "/server.crt'\nssl_key_file = '" + dir_ +
                "/server.key'\nssl_ca_file = '" + dir_ + "/ca.crt'\n";
#else
        std::string why;
        if (!makeCa(dir_, "ca", why) ||
            !makeCertificate(dir_, "server", "ca", "DNS:localhost,IP:127.0.0.1", why)) {
            error_ = why;
            return;
        }
        // Ownership is redone after the files are made, as on the other branch, and only when
        // running as root.
        if (const passwd* pw = getpwnam("postgres"); pw && geteuid() == 0) chownAll(dir_, pw->pw_uid, pw->pw_gid);
        chmod((dir_ + "/server.key").c_str(), 0600);
        conf += "ssl = on\nssl_cert_file = '" + dir_ + "/server.crt'\nssl_key_file = '" + dir_ +
                "/server.key'\nssl_ca_file = '" + dir_ + "/ca.crt'\n";
#endif
    }
    if (!appendText(data_ + "/postgresql.conf", conf)) {
        error_ = "cannot write " + data_ + "/postgresql.conf";
        return;
    }
    // On failure pgCtl has already filled error_, and startSeconds_ stays unset.
    if (!start()) return;
    startSeconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

PgTestCluster::~PgTestCluster() {
    // An immediate stop, only when the server was started; no clean shutdown is needed for a
    // folder about to be deleted.
    if (running_) pgCtl({"stop", "-m", "immediate"});
    if (!dir_.empty()) {
#ifdef _WIN32
        shell("rm -rf " + shellWord(dir_));
#else
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
#endif
    }
}

std::string PgTestCluster::location(const std::string& database) const {
    // On Linux the host is the socket folder, since libpq reads a host starting with / as a socket
    // directory; the password is added only when one was set.
    return "host=" + host() + " port=" + std::to_string(options_.tcp ? tcpPort_ : 5432) +
           " user=postgres dbname=" + database + (password_.empty() ? "" : " password=" + password_);
}

std::string PgTestCluster::host() const {
#ifdef _WIN32
    return "127.0.0.1";
#else
    return dir_;
#endif
}

std::string PgTestCluster::tcpLocation(const std::string& user, const std::string& password,
                                       const std::string& extra, const std::string& database) const {
    // Always loopback TCP on tcpPort_, which is 0 unless TCP was turned on.
    std::string out = "host=127.0.0.1 port=" + std::to_string(tcpPort_) + " user=" + user +
                      " dbname=" + database;
    if (!password.empty()) out += " password=" + password;
    if (!extra.empty()) out += " " + extra;
    return out;
}

std::string PgTestCluster::clientPath(const std::string& path) const {
#ifdef _WIN32
    // Wine's Z: drive maps to the Linux root, so /tmp/x becomes Z:\tmp\x.
    std::string out = "Z:" + path;
    for (char& c : out)
        if (c == '/') c = '\\';
    return out;
#else
    return path;
#endif
}

std::string PgTestCluster::makeOtherCa(const std::string& name, std::string& error) const {
    // An empty string means failure, with the reason left in `error`.
    return makeCa(dir_, name, error) ? clientPath(dir_ + "/" + name + ".crt") : std::string();
}

bool PgTestCluster::psql(const std::string& sql, std::string& output) const {
    output.clear();
#ifdef _WIN32
    // Over TCP as the superuser, with its password.
    return run({"/usr/bin/env", "PGPASSWORD=" + password_, binDir() + "/psql", "-X", "-q", "-A", "-t",
                "-v", "ON_ERROR_STOP=1", "-h", host(), "-p", std::to_string(tcpPort_), "-U", "postgres",
                "-d", "postgres", "-c", sql},
               output);
#endif
    // -X skips psqlrc, -A and -t print bare values, and ON_ERROR_STOP turns a failing statement
    // into a non-zero exit.
    return run({binDir() + "/psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", host(),
                "-p", std::to_string(options_.tcp ? tcpPort_ : 5432), "-U", "postgres", "-d",
                "postgres", "-c", sql},
               output);
}

#ifdef _WIN32
// openssl on the Linux side, in a folder of the Linux side.
bool PgTestCluster::makeCa(const std::string& folder, const std::string& name, std::string& error) {
    // A self-signed P-256 CA, valid for 30 days, with CA:TRUE and certificate-signing key usage;
    // openssl's messages are merged into its output for the error.
    const ChildResult r = shell(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
        shellWord(folder + "/" + name + ".key") + " -out " + shellWord(folder + "/" + name + ".crt") +
        " -days 30 -subj " + shellWord("/CN=collector test CA " + name) +
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>&1");
    if (r.exitCode != 0) error = "openssl failed: " + r.out + r.err;
    return r.exitCode == 0;
}
bool PgTestCluster::makeCertificate(const std::string& folder, const std::string& name,
                                    const std::string& caName, const std::string& san,
                                    std::string& error) {
    const std::string base = folder + "/" + name;
    // Writes the extension file, makes a key and a request, then signs the request with the CA
    // named caName; -CAcreateserial makes the serial file on first use. The && chain stops at the
    // first failing step.
    const ChildResult r = shell(
        "printf 'subjectAltName=%s\\nbasicConstraints=CA:FALSE\\n' " + shellWord(san) + " > " +
        shellWord(base + ".ext") +
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
        shellWord(base + ".key") + " -out " + shellWord(base + ".csr") + " -subj " + shellWord("/CN=" + name) +
        " && openssl x509 -req -in " + shellWord(base + ".csr") + " -CA " +
        shellWord(folder + "/" + caName + ".crt") + " -CAkey " + shellWord(folder + "/" + caName + ".key") +
        " -CAcreateserial -out " + shellWord(base + ".crt") + " -days 30 -extfile " + shellWord(base + ".ext") +
        " 2>&1");
    if (r.exitCode != 0) error = "openssl failed: " + r.out + r.err;
    return r.exitCode == 0;
}
#else
namespace {
// Runs `argv` (openssl), output kept for the error.
bool runOpenssl(const std::vector<std::string>& argv, std::string& error) {
    std::string line;
    // Each argument is single-quoted for the shell that popen starts, and stderr is merged so its
    // messages land in `out`.
    for (const auto& a : argv) line += "'" + a + "' ";
    line += "2>&1";
    FILE* p = popen(line.c_str(), "r");
    if (!p) {
        error = "cannot run openssl";
        return false;
    }
    std::string out;
    char buf[512];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // A non-zero result from pclose covers a failed run or a non-zero openssl exit.
    if (pclose(p) != 0) {
        error = "openssl failed: " + out;
        return false;
    }
    return true;
}
}  // namespace

bool PgTestCluster::makeCa(const std::string& folder, const std::string& name, std::string& error) {
    return runOpenssl({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                       "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", folder + "/" + name + ".key",
                       "-out", folder + "/" + name + ".crt", "-days", "30", "-subj",
                       "/CN=collector test CA " + name, "-addext",
                       "basicConstraints=critical,CA:TRUE", "-addext",
                       "keyUsage=critical,keyCertSign,cRLSign"},
                      error);
}

bool PgTestCluster::makeCertificate(const std::string& folder, const std::string& name,
                                    const std::string& caName, const std::string& san,
                                    std::string& error) {
    const std::string base = folder + "/" + name;
    {
        // The inner block closes and flushes the extension file before openssl reads it.
        std::ofstream ext(base + ".ext");
        ext << "subjectAltName=" << san << "\nbasicConstraints=CA:FALSE\n";
    }
    // The request is signed only after it was made, and `error` keeps the message of the first
    // failing step.
    return runOpenssl({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                       "-nodes", "-keyout", base + ".key", "-out", base + ".csr", "-subj",
                       "/CN=" + name},
                      error) &&
           runOpenssl({"openssl", "x509", "-req", "-in", base + ".csr", "-CA",
                       folder + "/" + caName + ".crt", "-CAkey", folder + "/" + caName + ".key",
                       "-CAcreateserial", "-out", base + ".crt", "-days", "30", "-extfile",
                       base + ".ext"},
                      error);
}
#endif

bool PgTestCluster::start() {
    // Calling it again while the server is already running does nothing.
    if (running_) return true;
    if (!pgCtl({"start"})) return false;
    running_ = true;
    return true;
}

bool PgTestCluster::stop() {
    // running_ stays true when pg_ctl fails, so the destructor still tries to stop the server.
    if (!pgCtl({"stop", "-m", "fast"})) return false;
    running_ = false;
    return true;
}

// The assignment evaluates to true, so this returns pgCtl's result and marks the server running
// only on success.
bool PgTestCluster::restart() { return pgCtl({"restart", "-m", "fast"}) && (running_ = true); }

}  // namespace collector::testing
