#pragma once
// A throwaway PostgreSQL server for tests and benchmarks: initdb and pg_ctl in
// a temporary folder, reached on a Unix socket in that folder (and, when
// asked, on 127.0.0.1 with password logins), stopped and removed at the end.
// The server refuses to run as root: when this process is root, the server's
// programs run as the user "postgres" (runuser) and the folder is theirs.
// A Windows build's tests under Wine run the same Linux programs as Linux
// children (tests/child_process.h) and reach the server on 127.0.0.1 only,
// as the superuser with a password made for the run.

#include <string>
#include <vector>

namespace collector::testing {

class PgTestCluster {
public:
    struct Options {
        bool tcp = false;      // also listen on 127.0.0.1 (password logins there)
        bool durable = false;  // fsync on (benchmarks); tests run without it
        // TLS on 127.0.0.1 (implies tcp): a CA of the cluster's own signs the
        // server's certificate, for "localhost" and 127.0.0.1 (Linux only).
        bool tls = false;
    };
    PgTestCluster();
    explicit PgTestCluster(Options options);
    ~PgTestCluster();
    PgTestCluster(const PgTestCluster&) = delete;
    PgTestCluster& operator=(const PgTestCluster&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    double startSeconds() const { return startSeconds_; }

    // A libpq key=value location of the superuser "postgres" on the socket
    // (on Windows: on 127.0.0.1, with its password).
    std::string location(const std::string& database = "postgres") const;
    const std::string& socketDir() const { return dir_; }
    // The host of location(): the socket's folder, or 127.0.0.1 on Windows.
    std::string host() const;
    int tcpPort() const { return tcpPort_; }

    // A key=value location of `user` over TCP on 127.0.0.1 (tcp), with
    // `extra` key=value pairs added (sslmode, sslrootcert, ...).
    std::string tcpLocation(const std::string& user, const std::string& password,
                            const std::string& extra = {},
                            const std::string& database = "postgres") const;
    // A file of the cluster's folder as this program opens it (under Wine:
    // Z:\...).
    std::string clientPath(const std::string& path) const;
    // The CA certificate that signed the server's (tls).
    std::string caFile() const { return clientPath(dir_ + "/ca.crt"); }
    // Makes another CA of its own, NAME.crt in the cluster's folder, and
    // returns its clientPath(); empty with `error`.
    std::string makeOtherCa(const std::string& name, std::string& error) const;
    // Runs `sql` as the superuser on the socket; false with its output.
    bool psql(const std::string& sql, std::string& output) const;

    // Makes a CA of its own in `folder` (a path of the Linux side): NAME.crt
    // and NAME.key (openssl); false with `error`.
    static bool makeCa(const std::string& folder, const std::string& name, std::string& error);
    // Makes NAME.crt and NAME.key in `folder` for the names `san`
    // ("DNS:localhost,IP:127.0.0.1"), signed by the CA `caName` there.
    static bool makeCertificate(const std::string& folder, const std::string& name,
                                const std::string& caName, const std::string& san,
                                std::string& error);

    // A port on 127.0.0.1 that nothing listens on (for cases of a closed port).
    static int unusedTcpPort();

    // pg_ctl stop (fast: sessions are ended), start (nothing when running),
    // restart (fast).
    bool stop();
    bool start();
    bool restart();

    // Where the server's programs are (COLLECTOR_PG_BIN, else the build's default).
    static std::string binDir();

private:
    bool run(const std::vector<std::string>& command, std::string& output) const;
    bool pgCtl(const std::vector<std::string>& args);

    Options options_;
    std::string dir_;
    std::string data_;
    int tcpPort_ = 0;
    bool running_ = false;
    double startSeconds_ = 0;
    std::string error_;
    std::string password_;  // of "postgres" over TCP (Windows)
};

}  // namespace collector::testing
