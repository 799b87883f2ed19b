#pragma once
// Which store the desktop program opens, and how that choice is kept.
//
// The choice lives in run directory + "/date/collector.ini" (UTF-8, CR LF):
//   [store]
//   kind=file | team
//   host=, port=, database=, user=, schema=   (the team's server)
//   sslmode=verify-full | require | disable   (加密并验证服务器 / 仅加密 / 不加密)
//   ca_certificate=                           (the server's CA, a file in date/)
//   remember_password=0 | 1
// It never holds a password. A password the user asked to keep goes where
// password_keeper.h says: on Windows the user's Credential Manager; elsewhere
// a libpq password file beside it, "collector.pgpass" (one line in the pgpass
// format, mode 0600: libpq ignores a password file others can read), and the
// server is reached with libpq's passfile parameter.
//
// COLLECTOR_STORE, when set, wins over the saved choice.

#include <optional>
#include <string>

#include "store/postgres/pg_probe.h"

namespace collector {

class PasswordKeeper;

// A team's PostgreSQL server as the settings name it.
struct TeamServer {
    std::string host;      // a host name, an address, or a socket folder
    int port = 5432;
    std::string database;
    std::string user;
    std::string schema = "collector";
    // How the connection is protected: "verify-full" (加密并验证服务器),
    // "require" (仅加密) or "disable" (不加密); empty when never chosen (an
    // older settings file): the engine's default then (pg_tls.h).
    std::string sslmode;
    // The server's CA certificate (libpq's sslrootcert): a file the program
    // keeps in its date folder. Empty: none known.
    std::string caFile;

    bool operator==(const TeamServer&) const = default;
};

struct StoreChoice {
    enum class Kind { LocalFile, Team };
    Kind kind = Kind::LocalFile;
    TeamServer server;
    bool rememberPassword = false;

    bool operator==(const StoreChoice&) const = default;
};

std::string storeSettingsPath(const std::string& runDirectory);      // date/collector.ini
std::string storePasswordFilePath(const std::string& runDirectory);  // date/collector.pgpass

// The saved choice; the local file when there is none (or it cannot be read).
StoreChoice readStoreChoice(const std::string& settingsPath);
// Writes the whole file in one step (temporary file, synced, renamed), making
// its folder when missing. False with `why` (UTF-8) when it cannot.
bool writeStoreChoice(const std::string& settingsPath, const StoreChoice& choice, std::string& why);

// One pgpass line for `server` (":" and "\" escaped, no line end).
std::string passwordFileLine(const TeamServer& server, const std::string& password);
// Writes `passFile` with the one line of `server` and `password`, readable
// and writable by its owner only, in one step. False with `why`.
bool writePasswordFile(const std::string& passFile, const TeamServer& server,
                       const std::string& password, std::string& why);
// The password the file keeps (of its first line), when there is one.
std::optional<std::string> savedPassword(const std::string& passFile);
// Removes the file; true when it is gone.
bool removePasswordFile(const std::string& passFile);

// The libpq location (key=value, every value quoted) of `server`: with
// `password` when one is given for this session, else with `passFile` when
// one is given (then libpq reads the password from there); with its sslmode
// and CA file. Choosing 不加密 is the user's explicit choice: connections to
// the server's host in clear are allowed from then on (pg_tls.h).
std::string serverLocation(const TeamServer& server, const std::string& passFile,
                           const std::string& password);

// The protection the window offers for `server` while the user has not
// chosen one: 加密并验证服务器 with a CA certificate, else 仅加密 to another
// machine, 不加密 to this one (a socket, localhost, 127.x).
std::string automaticSslMode(const TeamServer& server);
// Whether `server`'s host is this machine.
bool isThisMachine(const std::string& host);
// The server address `location` names: a team connection file's address
// (its CA certificate kept where team_file.h keeps it), else `location`
// itself. False with `why` when the file cannot be read.
bool serverAddressOf(const std::string& location, std::string& address, std::string& why);
// Whether a connection to `location` would cross the network unencrypted:
// another machine with sslmode disable, allow or prefer.
bool unencryptedToAnotherMachine(const std::string& location);
// The sslmode and the CA file a location names, as one text to compare
// (two locations of one server protected alike give the same).
std::string locationProtection(const std::string& location);

// Keeps the CA certificate `caPem` (PEM text) as a file in `folder` (the
// program's date folder), named after its content, and sets `path` to it.
// False with `why` when it cannot be written.
bool keepCaCertificateIn(const std::string& folder, const std::string& caPem, std::string& path,
                         std::string& why);
// The server as a URI for the title and messages:
// postgresql://user@host:port/database, never with a password.
std::string serverUri(const TeamServer& server);

// A postgresql:// URI (or key=value string) read into `server` (what it
// names replaces what `server` held, sslmode and sslrootcert as its sslmode
// and caFile; the schema stays) and `password` (when
// it holds one). False with `why` (no password in it) when it cannot be read
// or the build has no team store.
bool readServerLocation(const std::string& location, TeamServer& server,
                        std::optional<std::string>& password, std::string& why);

// The store to open.
struct StoreTarget {
    std::string location;  // as openStore() takes it: empty for the file beside the program
    std::string schema;    // a server's schema
    std::string shown;     // for the title: the file's path, or the server without a password
    bool server = false;   // a team's server, not a file
    bool fromEnvironment = false;  // COLLECTOR_STORE
    // COLLECTOR_STORE holds no team server's address: nothing is opened, and
    // this says what was expected (English, one line).
    std::string problem;
};

// COLLECTOR_STORE, when set and not empty (with COLLECTOR_STORE_SCHEMA, or
// "collector"): a team server's address, shown without its password, or a
// team connection file (with its own schema, as collector-cli takes it).
// Anything else (a file path, a mistyped address) gives a target with
// `problem` set, which is not opened: a file is chosen in the settings.
std::optional<StoreTarget> environmentStoreTarget();
// The target of a choice: the file `databaseFile`, or the server logging
// in with `password` (typed for this session), else, when the choice keeps
// the password, with the one `keeper` keeps for it.
StoreTarget choiceTarget(const StoreChoice& choice, const std::string& databaseFile,
                         const PasswordKeeper& keeper, const std::string& password);

// Whether this build can reach a team's server at all.
bool teamStoreBuilt();

// One connection attempt to a server location (pg_probe.h).
pg::ServerProbe checkServer(const std::string& location);

}  // namespace collector
