#pragma once
// A team connection file (NAME.collector-team): what one person needs to
// reach the team's store, made by collector-cli --team-add. UTF-8 text of
// key=value lines (host, port, dbname, schema, user, password, sslmode) and,
// when the server's CA certificate is known, its PEM block; lines beginning
// with '#' are comments. It holds a password: it is written readable by its
// owner only (mode 0600 where files have modes).
//
// --store, COLLECTOR_STORE and the window take the file's path wherever they
// take a server's address; the CA certificate is then kept as a file of its
// own in the user's folder (libpq reads a CA from a file only).

#include <string>
#include <string_view>

namespace collector {

inline constexpr const char* kTeamFileSuffix = ".collector-team";

struct TeamConnection {
    std::string host, port, dbname, schema, user, password, sslmode;
    std::string caPem;  // "-----BEGIN CERTIFICATE-----..." blocks; empty: not known
};

// Whether `location` names a team connection file (its name ends in
// ".collector-team", any letter case).
bool isTeamFilePath(std::string_view location);

// Reads the file at `path` (UTF-8 path). False with `why` (one line, never
// the password) when it cannot be read or is not such a file.
bool readTeamFile(const std::string& path, TeamConnection& out, std::string& why);

// The file's text.
std::string teamFileText(const TeamConnection& connection);

// Writes `connection` to `path` (replacing a file there), readable by its
// owner only. False with `why`.
bool writeTeamFile(const std::string& path, const TeamConnection& connection, std::string& why);

// `connection` as a libpq key=value location; `caPath` (when not empty) as
// its sslrootcert. The schema is not part of it.
std::string teamLocation(const TeamConnection& connection, const std::string& caPath);

// The file name a CA certificate is kept under: ca-<hash of its text>.pem,
// so two servers' certificates never take each other's place.
std::string caCertificateFileName(const std::string& pem);

// Keeps `caPem` in a file of the user's own (XDG cache or ~/.cache on POSIX,
// %LOCALAPPDATA% on Windows: collector/ca-<hash>.pem) and sets `path` to it.
// False with `why`.
bool keepCaCertificate(const std::string& caPem, std::string& path, std::string& why);

// A connection file's path as the location of the store it names: its
// address with the CA kept (keepCaCertificate) and its schema. False with `why`.
bool teamFileLocation(const std::string& path, std::string& location, std::string& schema,
                      std::string& why);

// A file at the UTF-8 `path`: whether it is there, and its bytes (empty
// when it cannot be read).
bool fileExists(const std::string& path);
std::string fileBytes(const std::string& path);

}  // namespace collector
