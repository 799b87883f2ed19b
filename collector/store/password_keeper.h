#pragma once
// Where 记住密码 keeps the password of a team's server, for the signed-in
// user only, and how a connection then logs in with it:
//  - elsewhere than Windows, a libpq password file beside the settings
//    (date/collector.pgpass, one line, mode 0600), which libpq reads itself
//    (its passfile parameter);
//  - on Windows, the user's Windows Credential Manager: a generic credential
//    named after the server, port, database and user. The program reads it
//    and hands it to libpq as the password of that session; it is never
//    written to a file. (A password file beside the program means little
//    there: the program is unpacked anywhere, often on a shared folder or a
//    USB stick, where file modes protect nothing.)
// A kept password belongs to one server, port, database and user: another
// server never gets it.

#include <memory>
#include <optional>
#include <string>

#include "store/store_choice.h"

namespace collector {

class PasswordKeeper {
public:
    virtual ~PasswordKeeper() = default;

    // Keeps `password` for `server`, in place of one kept for it before.
    // False with `why` (no password in it) when it cannot.
    virtual bool keep(const TeamServer& server, const std::string& password, std::string& why) = 0;
    // The password kept for `server`, if any.
    virtual std::optional<std::string> kept(const TeamServer& server) const = 0;
    // Forgets the password kept for `server` (none kept: nothing to do).
    // False with `why` when it is still kept.
    virtual bool forget(const TeamServer& server, std::string& why) = 0;
    // The libpq location (key=value) of `server` that logs in with the
    // password kept for it (without a password when none is).
    virtual std::string location(const TeamServer& server) const = 0;
};

// The libpq password file `passFile`: one line, for the server kept last.
std::unique_ptr<PasswordKeeper> passwordFileKeeper(const std::string& passFile);

// The generic credential's name for `server` in the Windows Credential
// Manager: `prefix` + ":" + serverUri(server), e.g.
// "collector:postgresql://alice@db.lan:5432/team".
std::string credentialName(const TeamServer& server, const std::string& prefix = "collector");

#ifdef _WIN32
// The signed-in user's Windows Credential Manager, credentials named by
// credentialName(server, prefix).
std::unique_ptr<PasswordKeeper> credentialManagerKeeper(const std::string& prefix = "collector");
#endif

// This system's keeper for the program in `runDirectory`: the Credential
// Manager on Windows, else the password file storePasswordFilePath() names.
std::unique_ptr<PasswordKeeper> platformPasswordKeeper(const std::string& runDirectory);

}  // namespace collector
