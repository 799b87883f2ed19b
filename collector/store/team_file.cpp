/*
 * Reads and writes team connection files and turns them into libpq locations. readTeamFile parses
 * key=value lines and PEM blocks into a TeamConnection, and teamFileText renders one back.
 * writeTeamFile saves that text through writePrivate, which gives the file owner-only rights.
 * teamFileLocation reads a file, keeps its CA certificate as a file of its own, and builds a
 * key=value location with that file as sslrootcert. CA files live in a per-user folder and are
 * named by a hash of their text; each is written to a .part file and then renamed into place.
 */
#include "store/team_file.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "common/platform.h"
#include "store/postgres/pg_location.h"

namespace collector {
namespace {

namespace fs = std::filesystem;

// Trims both ends; the unsigned char cast keeps bytes above 0x7F valid for isspace.
std::string trimmed(std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    std::size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    return s.substr(i);
}

// Writes `text` to `path` readable by its owner only.
bool writePrivate(const fs::path& path, const std::string& text, std::string& why) {
#ifndef _WIN32
    // Mode 0600 applies only when the file is created.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        why = "cannot write " + platform::fromPath(path);
        return false;
    }
    // An existing file keeps its mode through O_TRUNC: set it.
    bool ok = ::fchmod(fd, 0600) == 0;
    std::size_t done = 0;
    // Partial writes are continued; a write returning 0 or -1 ends the loop as a failure.
    while (ok && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    // The file is closed even after a failed write, and a failing close also fails the call.
    ok = ::close(fd) == 0 && ok;
    if (!ok) why = "cannot write " + platform::fromPath(path);
    return ok;
#else
    // Files under the user's profile are the user's own on Windows.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) why = "cannot write " + platform::fromPath(path);
    return static_cast<bool>(out);
#endif
}

fs::path userFolder() {
#ifdef _WIN32
    if (const char* local = std::getenv("LOCALAPPDATA"); local && *local)
        return fs::path(local) / "collector";
    if (const char* temp = std::getenv("TEMP"); temp && *temp) return fs::path(temp) / "collector";
    return fs::path("collector");
#else
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache)
        return fs::path(cache) / "collector";
    if (const char* home = std::getenv("HOME"); home && *home)
        return fs::path(home) / ".cache" / "collector";
    // Last resort: the temp folder with the user's ID, so users do not share one folder.
    return fs::temp_directory_path() / ("collector-" + std::to_string(::getuid()));
#endif
}

}  // namespace

bool isTeamFilePath(std::string_view location) {
    const std::string_view suffix = kTeamFileSuffix;
    // The location needs at least one character before the suffix; ".collector-team" alone is not
    // a file path.
    if (location.size() <= suffix.size()) return false;
    const std::string_view end = location.substr(location.size() - suffix.size());
    // Each byte is lowercased before it is compared with the lowercase suffix, so
    // "Ann.Collector-Team" matches.
    for (std::size_t i = 0; i < suffix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(end[i])) != suffix[i]) return false;
    return true;
}

bool readTeamFile(const std::string& path, TeamConnection& out, std::string& why) {
    // Reset so nothing from an earlier read stays in `out`.
    out = {};
    std::ifstream in(platform::toPath(path), std::ios::binary);
    if (!in) {
        why = "cannot read the team connection file " + path;
        return false;
    }
    std::string line;
    int number = 0;
    bool inCertificate = false;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A UTF-8 byte order mark is stripped from the first line only.
        if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);  // a BOM
        const std::string t = trimmed(line);
        // A PEM block is copied trimmed from its BEGIN line through its END line, and several
        // blocks run together; lines inside a block are never read as keys.
        if (inCertificate || t.rfind("-----BEGIN ", 0) == 0) {
            out.caPem += t + "\n";
            inCertificate = t.rfind("-----END ", 0) != 0;
            continue;
        }
        if (t.empty() || t[0] == '#') continue;
        const auto eq = t.find('=');
        // The message gives the line's number, never its text, so a password cannot appear in why.
        if (eq == std::string::npos) {
            why = "the team connection file " + path + " has a line " + std::to_string(number) +
                  " that is not key=value";
            return false;
        }
        // Split at the first '=', so a value may itself hold '='; spaces around the key and value
        // are dropped.
        const std::string key = trimmed(t.substr(0, eq));
        const std::string value = trimmed(t.substr(eq + 1));
        if (key == "host") out.host = value;
        else if (key == "port") out.port = value;
        else if (key == "dbname") out.dbname = value;
        else if (key == "schema") out.schema = value;
        else if (key == "user") out.user = value;
        else if (key == "password") out.password = value;
        else if (key == "sslmode") out.sslmode = value;
        // Other keys are left for newer builds.
    }
    if (inCertificate) {
        why = "the team connection file " + path + " has a CA certificate without its END line";
        return false;
    }
    // port, schema, password and sslmode may be missing; host, dbname and user may not.
    if (out.host.empty() || out.dbname.empty() || out.user.empty()) {
        why = "the team connection file " + path + " does not name the server (host, dbname and "
              "user are needed)";
        return false;
    }
    return true;
}

std::string teamFileText(const TeamConnection& c) {
    std::ostringstream out;
    out << "# The team's store for " << c.user << ": collector-cli --store THIS_FILE, or\n"
        << "# 数据库设置 > 导入连接文件… in the window. It holds a password: keep it to yourself.\n";
    out << "host=" << c.host << "\n";
    // Optional keys are left out when empty, while the password line is always written.
    if (!c.port.empty()) out << "port=" << c.port << "\n";
    out << "dbname=" << c.dbname << "\n";
    if (!c.schema.empty()) out << "schema=" << c.schema << "\n";
    out << "user=" << c.user << "\n";
    out << "password=" << c.password << "\n";
    if (!c.sslmode.empty()) out << "sslmode=" << c.sslmode << "\n";
    if (!c.caPem.empty()) {
        out << "# The server's CA certificate:\n" << c.caPem;
        if (c.caPem.back() != '\n') out << "\n";
    }
    return out.str();
}

bool writeTeamFile(const std::string& path, const TeamConnection& c, std::string& why) {
    return writePrivate(platform::toPath(path), teamFileText(c), why);
}

std::string teamLocation(const TeamConnection& c, const std::string& caPath) {
    // Every value is quoted for libpq; the schema is left out, and the password is added only when
    // it is not empty.
    std::string out = "host=" + pg::quotedLocationValue(c.host);
    if (!c.port.empty()) out += " port=" + pg::quotedLocationValue(c.port);
    out += " dbname=" + pg::quotedLocationValue(c.dbname) + " user=" + pg::quotedLocationValue(c.user);
    if (!c.password.empty()) out += " password=" + pg::quotedLocationValue(c.password);
    if (!c.sslmode.empty()) out += " sslmode=" + pg::quotedLocationValue(c.sslmode);
    if (!caPath.empty()) out += " sslrootcert=" + pg::quotedLocationValue(caPath);
    return out;
}

std::string caCertificateFileName(const std::string& pem) {
    // 64-bit FNV-1a over the PEM text, printed as 16 hex digits: "ca-" plus 16 digits plus ".pem"
    // is 23 characters, within the 40-byte buffer.
    std::uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (const unsigned char c : pem) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char name[40];
    std::snprintf(name, sizeof name, "ca-%016llx.pem", static_cast<unsigned long long>(h));
    return name;
}

bool keepCaCertificate(const std::string& caPem, std::string& path, std::string& why) {
    const fs::path folder = userFolder();
    std::error_code ec;
    // A folder that cannot be made is not reported here; the write below fails instead.
    fs::create_directories(folder, ec);
#ifndef _WIN32
    ::chmod(folder.c_str(), 0700);
#endif
    const std::string name = caCertificateFileName(caPem);
    const fs::path file = folder / name;
    // Kept already with this very text: used as it is.
    {
        std::ifstream in(file, std::ios::binary);
        const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A missing file reads as empty, which never matches the non-empty text keepCaCertificate
        // is given by teamFileLocation.
        if (in.good() || in.eof())
            if (kept == caPem) {
                path = platform::fromPath(file);
                return true;
            }
    }
    // Written beside it and moved in place, so a reader never sees half of it.
    const fs::path part = folder / (name + ".part");
    if (!writePrivate(part, caPem, why)) return false;
    // The rename replaces an older file of the same name.
    fs::rename(part, file, ec);
    if (ec) {
        why = "cannot keep the team's CA certificate in " + platform::fromPath(file) + ": " + ec.message();
        return false;
    }
    path = platform::fromPath(file);
    return true;
}

bool fileExists(const std::string& path) {
    std::error_code ec;
    return fs::exists(platform::toPath(path), ec);
}

std::string fileBytes(const std::string& path) {
    std::ifstream in(platform::toPath(path), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool teamFileLocation(const std::string& path, std::string& location, std::string& schema,
                      std::string& why) {
    TeamConnection c;
    if (!readTeamFile(path, c, why)) return false;
    std::string caPath;
    // The CA certificate is kept only when the file holds one.
    if (!c.caPem.empty() && !keepCaCertificate(c.caPem, caPath, why)) return false;
    location = teamLocation(c, caPath);
    // The schema is returned apart from the location, since the location cannot carry it.
    schema = c.schema;
    return true;
}

}  // namespace collector
