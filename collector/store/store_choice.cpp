#include "store/store_choice.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "common/ini_file.h"
#include "common/platform.h"
#include "store/open_store.h"
#include "store/password_keeper.h"
#include "store/postgres/pg_location.h"
#include "store/team_file.h"

#ifdef COLLECTOR_HAVE_LIBPQ
#include "store/postgres/pg_tls.h"
#endif

namespace collector {
namespace {

constexpr const char* kSection = "store";

// A value as one line: an INI value cannot hold a line break.
std::string oneLine(const std::string& value) {
    // No line break leaves the value whole; "a\r\nb" becomes "a".
    return value.substr(0, value.find_first_of("\r\n"));
}

std::string folderOf(const std::string& path) {
    return platform::fromPath(platform::toPath(path).parent_path());
}

// Writes `content` to `path` in one step: a temporary file beside it, synced,
// then renamed over it. With `ownerOnly` the file is made readable by its
// owner alone before anything is written into it.
bool writeWhole(const std::string& path, const std::string& content, bool ownerOnly,
                std::string& why) {
    std::error_code ec;
    const std::string folder = folderOf(path);
    std::filesystem::create_directories(platform::toPath(folder), ec);
    // The temporary sits in the same folder, so the rename below stays within one file system.
    const std::string temporary = path + ".new";
#ifdef _WIN32
    (void)ownerOnly;
    std::FILE* f = platform::openFile(temporary, "wb");
    if (!f) {
        why = "cannot write " + temporary + ": " + std::strerror(errno);
        return false;
    }
    const bool written = std::fwrite(content.data(), 1, content.size(), f) == content.size() &&
                         std::fflush(f) == 0;
    std::fclose(f);
#else
    ::unlink(temporary.c_str());  // one left by a crash may have other rights
    // O_EXCL after the unlink ensures the file is created fresh with these rights, rather than
    // reusing one left behind.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                          ownerOnly ? 0600 : 0644);
    if (fd < 0) {
        why = "cannot write " + temporary + ": " + std::strerror(errno);
        return false;
    }
    bool written = !ownerOnly || ::fchmod(fd, 0600) == 0;  // whatever the umask
    // Handles partial writes and retries on EINTR; a write of zero bytes counts as a failure so
    // the loop cannot spin.
    for (std::size_t done = 0; written && done < content.size();) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) written = false;
        else done += static_cast<std::size_t>(n);
    }
    written = written && ::fsync(fd) == 0;
    ::close(fd);
#endif
    if (!written) {
        why = "cannot write " + temporary + ": " + std::strerror(errno);
        platform::removeFile(temporary);
        return false;
    }
#ifdef _WIN32
    platform::syncFile(temporary);
#endif
    // The rename puts the new content in place in a single step; syncing the folder afterwards
    // makes the rename itself durable.
    if (!platform::replaceFile(temporary, path)) {
        why = "cannot replace " + path + ": " + std::strerror(errno);
        platform::removeFile(temporary);
        return false;
    }
    platform::syncFolder(folder);
    return true;
}

// A pgpass field: ':' and '\' are escaped with '\'.
std::string passFileField(const std::string& value) {
    std::string out;
    for (char c : value) {
        // "a:b\c" becomes "a\:b\\c", which savedPassword reads back to the original.
        if (c == ':' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// Percent-encoded for a URI; bytes of non-ASCII characters are left as they
// are, so a name in Chinese reads as such in the title.
std::string uriPart(const std::string& value) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : value) {
        // Unreserved characters and bytes of 0x80 and above stay as they are; any other byte
        // becomes %XX, so a space becomes %20 and '@' becomes %40.
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c >= 0x80) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

std::string storeSettingsPath(const std::string& runDirectory) {
    // The password file sits beside it in the same folder.
    return runDirectory + "/date/collector.ini";
}

std::string storePasswordFilePath(const std::string& runDirectory) {
    return runDirectory + "/date/collector.pgpass";
}

StoreChoice readStoreChoice(const std::string& settingsPath) {
    StoreChoice c;
    const auto value = [&](const char* key) { return ini::readValue(settingsPath, kSection, key); };
    // The server's fields are kept while the file is chosen, for the next
    // time the team's server is.
    if (value("kind") == "team") c.kind = StoreChoice::Kind::Team;
    c.server.host = value("host");
    const std::string port = value("port");
    // A port counts only when the whole value is a decimal number from 1 to 65535, so "80x" or "0"
    // keeps the default port.
    if (!port.empty()) {
        char* end = nullptr;
        const long p = std::strtol(port.c_str(), &end, 10);
        if (end && *end == '\0' && p > 0 && p < 65536) c.server.port = static_cast<int>(p);
    }
    c.server.database = value("database");
    c.server.user = value("user");
    const std::string schema = value("schema");
    // An empty schema keeps StoreChoice's default.
    if (!schema.empty()) c.server.schema = schema;
    c.server.sslmode = value("sslmode");
    // A CA file in the settings' own folder is named alone: the program's
    // folder may move (a USB stick, another drive letter).
    const std::string ca = value("ca_certificate");
    if (!ca.empty())
        c.server.caFile =
            platform::toPath(ca).is_absolute() ? ca : folderOf(settingsPath) + "/" + ca;
    // Only an exact "1" turns it on.
    c.rememberPassword = value("remember_password") == "1";
    return c;
}

bool writeStoreChoice(const std::string& settingsPath, const StoreChoice& choice, std::string& why) {
    const bool team = choice.kind == StoreChoice::Kind::Team;
    std::ostringstream out;
    // The whole file is replaced, so no other section or key in it survives. Lines end in CRLF.
    out << "[" << kSection << "]\r\n"
        << "kind=" << (team ? "team" : "file") << "\r\n"
        << "host=" << oneLine(choice.server.host) << "\r\n"
        << "port=" << choice.server.port << "\r\n"
        << "database=" << oneLine(choice.server.database) << "\r\n"
        << "user=" << oneLine(choice.server.user) << "\r\n"
        << "schema=" << oneLine(choice.server.schema) << "\r\n";
    // An empty sslmode is left out, so reading the file back gives it empty again.
    if (!choice.server.sslmode.empty()) out << "sslmode=" << oneLine(choice.server.sslmode) << "\r\n";
    if (!choice.server.caFile.empty()) {
        const std::filesystem::path ca = platform::toPath(choice.server.caFile);
        // A CA file in the settings' folder is written by name alone; readStoreChoice resolves
        // that name against the same folder, so the choice round-trips.
        const bool beside = ca.parent_path() == platform::toPath(folderOf(settingsPath));
        out << "ca_certificate="
            << oneLine(beside ? platform::fromPath(ca.filename()) : choice.server.caFile) << "\r\n";
    }
    out
        << "remember_password=" << (choice.rememberPassword ? 1 : 0) << "\r\n";
    // Not owner-only, because the file holds no password.
    return writeWhole(settingsPath, out.str(), false, why);
}

std::string passwordFileLine(const TeamServer& server, const std::string& password) {
    // Gives host:port:database:user:password, with an empty host written as "localhost" and an
    // empty database or user as the wildcard "*". For example, host "", port 5432, database "crm",
    // user "" and password "p:w" give "localhost:5432:crm:*:p\:w".
    return passFileField(server.host.empty() ? "localhost" : server.host) + ":" +
           std::to_string(server.port) + ":" +
           passFileField(server.database.empty() ? "*" : server.database) + ":" +
           passFileField(server.user.empty() ? "*" : server.user) + ":" + passFileField(password);
}

bool writePasswordFile(const std::string& passFile, const TeamServer& server,
                       const std::string& password, std::string& why) {
    // Owner-only because it holds a password; the single line replaces whatever the file held
    // before.
    return writeWhole(passFile, passwordFileLine(server, password) + "\n", true, why);
}

std::optional<std::string> savedPassword(const std::string& passFile) {
    std::ifstream in(platform::toPath(passFile), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        // Strips CR so files with CRLF line endings read the same; blank lines and lines starting
        // with '#' are skipped.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        // The fifth field, unescaped: the rest of the line after four ':'.
        int colons = 0;
        std::string password;
        // A backslash takes the next character literally, so an escaped ':' in an earlier field
        // does not count as a separator; a lone trailing backslash is kept. Colons after the
        // fourth belong to the password, so "h:1:d:u:p\:w" yields "p:w".
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size()) {
                if (colons == 4) password += line[i + 1];
                ++i;
            } else if (line[i] == ':' && colons < 4) {
                ++colons;
            } else if (colons == 4) {
                password += line[i];
            }
        }
        // The first line with five fields wins, whichever server it names.
        if (colons == 4) return password;
    }
    return std::nullopt;
}

bool removePasswordFile(const std::string& passFile) {
    std::error_code ec;
    std::filesystem::remove(platform::toPath(passFile), ec);
    // Success is judged by the file's absence, so a file that never existed also counts as
    // removed.
    return !std::filesystem::exists(platform::toPath(passFile), ec);
}

std::string serverLocation(const TeamServer& server, const std::string& passFile,
                           const std::string& password) {
    std::string out;
    // Empty values are left out entirely; the rest are joined with spaces as key=value pairs.
    const auto add = [&out](const char* key, const std::string& value) {
        if (value.empty()) return;
        if (!out.empty()) out += ' ';
        out += std::string(key) + "=" + pg::quotedLocationValue(value);
    };
    add("host", server.host);
    add("port", std::to_string(server.port));
    add("dbname", server.database);
    add("user", server.user);
    // An inline password takes the place of the password file. With neither given, no credential
    // key is written at all.
    if (!password.empty()) add("password", password);
    else add("passfile", passFile);
    add("sslmode", server.sslmode);
    add("sslrootcert", server.caFile);
#ifdef COLLECTOR_HAVE_LIBPQ
    // Building a location with sslmode "disable" also calls pg::allowPlainConnection for its host,
    // a side effect of this function.
    if (server.sslmode == "disable") pg::allowPlainConnection(server.host);
#endif
    return out;
}

bool isThisMachine(const std::string& host) {
#ifdef COLLECTOR_HAVE_LIBPQ
    return pg::isLocalHost(host);
#else
    // Without libpq, only an empty host, "localhost", a 127.* address or a socket folder starting
    // with '/' counts as this machine; the empty check comes first, which keeps host[0] in range.
    return host.empty() || host == "localhost" || host.rfind("127.", 0) == 0 || host[0] == '/';
#endif
}

std::string automaticSslMode(const TeamServer& server) {
    // A CA file means the server's name is verified; otherwise the host decides: "disable" on this
    // machine, "require" anywhere else.
    if (!server.caFile.empty()) return "verify-full";
    return isThisMachine(server.host) ? "disable" : "require";
}

bool serverAddressOf(const std::string& location, std::string& address, std::string& why) {
    // A plain address is returned unchanged; for a connection file, the address is read from it
    // and its schema is ignored.
    if (!isTeamFilePath(location)) {
        address = location;
        return true;
    }
    std::string schema;
    return teamFileLocation(location, address, schema, why);
}

bool unencryptedToAnotherMachine(const std::string& location) {
#ifdef COLLECTOR_HAVE_LIBPQ
    std::string address, why;
    if (!serverAddressOf(location, address, why)) return false;
    const pg::ConnectionSecurity s = pg::connectionSecurity(address);
    std::string mode = s.givenMode;
    // True only for a host on another machine with a mode that may send traffic unencrypted; a
    // connection file that cannot be read gives false.
    for (char& ch : mode) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return !s.local && (mode == "disable" || mode == "allow" || mode == "prefer");
#else
    (void)location;
    return false;
#endif
}

std::string locationProtection(const std::string& location) {
#ifdef COLLECTOR_HAVE_LIBPQ
    pg::LocationParts parts;
    std::string why;
    if (!pg::parseLocation(location, parts, why)) return {};
    // Both parts are joined with a newline, so the result changes when either one does; it is
    // empty when the location cannot be parsed.
    return parts.sslmode + "\n" + parts.sslrootcert;
#else
    (void)location;
    return {};
#endif
}

bool keepCaCertificateIn(const std::string& folder, const std::string& caPem, std::string& path,
                         std::string& why) {
    // The file is rewritten only when its kept content differs from `caPem`, and `path` is set
    // only when this succeeds.
    const std::string file = folder + "/" + caCertificateFileName(caPem);
    std::ifstream in(platform::toPath(file), std::ios::binary);
    const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (kept != caPem && !writeWhole(file, caPem, false, why)) return false;
    path = file;
    return true;
}

std::string serverUri(const TeamServer& server) {
    std::string host = server.host;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";  // an IPv6 address
    else host = uriPart(host);
    return "postgresql://" + (server.user.empty() ? std::string() : uriPart(server.user) + "@") +
           host + ":" + std::to_string(server.port) + "/" + uriPart(server.database);
}

bool readServerLocation(const std::string& location, TeamServer& server,
                        std::optional<std::string>& password, std::string& why) {
#ifdef COLLECTOR_HAVE_LIBPQ
    pg::LocationParts parts;
    if (!pg::parseLocation(location, parts, why)) return false;
    // Only the fields the location holds overwrite `server`, and the port is checked before
    // anything changes. The password is cleared, then set whenever the location carries one, even
    // an empty one.
    int port = server.port;
    if (!parts.port.empty()) {
        char* end = nullptr;
        const long p = std::strtol(parts.port.c_str(), &end, 10);
        if (!end || *end != '\0' || p <= 0 || p >= 65536) {
            why = "the port \"" + parts.port + "\" is no port number";
            return false;
        }
        port = static_cast<int>(p);
    }
    if (!parts.host.empty()) server.host = parts.host;
    server.port = port;
    if (!parts.dbname.empty()) server.database = parts.dbname;
    if (!parts.user.empty()) server.user = parts.user;
    if (!parts.sslmode.empty()) server.sslmode = parts.sslmode;
    if (!parts.sslrootcert.empty()) server.caFile = parts.sslrootcert;
    password.reset();
    if (parts.hasPassword) password = parts.password;
    return true;
#else
    (void)location;
    (void)server;
    (void)password;
    why = "this build has no PostgreSQL support";
    return false;
#endif
}

std::optional<StoreTarget> environmentStoreTarget() {
    const char* location = std::getenv("COLLECTOR_STORE");
    // An unset or empty variable means no store is named by the environment.
    if (!location || !*location) return std::nullopt;
    StoreTarget t;
    t.location = location;
    t.server = true;
    // For an address that does not parse, only the variable's name is shown, never its value.
    if (std::string why; !isStoreAddress(t.location, why)) {
        // Never shown: a mistyped address may hold a password.
        t.problem = "COLLECTOR_STORE is no team server's address: " + why;
        t.shown = "COLLECTOR_STORE";
    } else {
        t.shown = redactedStoreLocation(t.location);
    }
    const char* schema = std::getenv("COLLECTOR_STORE_SCHEMA");
    // The schema defaults to "collector"; a readable connection file with a schema overrides even
    // COLLECTOR_STORE_SCHEMA.
    t.schema = schema && *schema ? schema : "collector";
    // A connection file names the schema its login is for.
    TeamConnection file;
    if (std::string why; isTeamFilePath(t.location) && readTeamFile(t.location, file, why) &&
                         !file.schema.empty())
        t.schema = file.schema;
    t.fromEnvironment = true;
    return t;
}

StoreTarget choiceTarget(const StoreChoice& choice, const std::string& databaseFile,
                         const PasswordKeeper& keeper, const std::string& password) {
    StoreTarget t;
    if (choice.kind == StoreChoice::Kind::LocalFile) {
        // For the local file, only the display text is set; the location stays empty and server
        // stays false.
        t.shown = databaseFile;
        return t;
    }
    t.server = true;
    // The password keeper's location is used only when a password is remembered and none was
    // typed; otherwise the typed password goes inline.
    t.location = password.empty() && choice.rememberPassword
                     ? keeper.location(choice.server)
                     : serverLocation(choice.server, {}, password);
    t.schema = choice.server.schema.empty() ? "collector" : choice.server.schema;
    t.shown = serverUri(choice.server);
    return t;
}

bool teamStoreBuilt() {
#ifdef COLLECTOR_HAVE_LIBPQ
    return true;
#else
    return false;
#endif
}

pg::ServerProbe checkServer(const std::string& location) {
#ifdef COLLECTOR_HAVE_LIBPQ
    return pg::probeServer(location);
#else
    pg::ServerProbe p;
    // Without libpq, every probe reports BadLocation.
    p.result = pg::ProbeResult::BadLocation;
    p.detail = "this build has no PostgreSQL support";
    (void)location;
    return p;
#endif
}

}  // namespace collector
