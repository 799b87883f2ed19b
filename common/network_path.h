#pragma once
// Whether a file lies on a network file system or share rather than on a
// disk of this machine: a database file there is only read (SQLite's WAL
// mode needs memory shared on one machine, and several machines writing one
// file over a share can corrupt it).
//
// Linux asks statfs for the file system's type (NFS, SMB/CIFS, ...).
// Windows takes a UNC path (\\server\share\...) for a share without asking,
// else asks GetDriveTypeW of the path's volume (DRIVE_REMOTE: a mapped
// network drive).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace collector::platform {

// The system's word for the file system `path` lies on: statfs's f_type on
// Linux, GetDriveTypeW's drive type on Windows. A path that does not exist
// yet is asked of its nearest existing folder. Nothing when the system
// cannot tell.
std::optional<std::uint64_t> fileSystemType(const std::string& path);

// The name of a network file system type (fileSystemType's word): "NFS",
// "SMB", "CIFS", ...; nothing for a local one.
std::optional<std::string> networkFileSystemName(std::uint64_t type);

// The network file system or share `path` lies on ("NFS", "SMB", "CIFS",
// ...; on Windows "UNC path" or "network drive"), or nothing when it lies on
// this machine (or the system cannot tell).
std::optional<std::string> networkFileSystem(const std::string& path);

namespace testing {
// A test's stand-in for the system: `source` gives the file system type of
// a path in place of fileSystemType()'s question to the system (nothing: ask
// the system). An empty function restores the system's answers. For tests
// only; not thread-safe against concurrent lookups.
using FileSystemTypeSource = std::function<std::optional<std::uint64_t>(const std::string& path)>;
void setFileSystemTypeSource(FileSystemTypeSource source);
}  // namespace testing

}  // namespace collector::platform
