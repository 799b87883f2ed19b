#pragma once
// Which store this is and what this process may do with it: its place,
// the identity that holds tasks through it, whether it answers, and the
// login's rights on a team's server.
// One of the store's roles (store.h): callers take the role they use.

#include <string>
#include <vector>

#include "common/process_identity.h"
#include "store/task_types.h"

namespace collector {

class StoreIdentity {
public:
    virtual ~StoreIdentity() = default;

    // Where the store is, for messages: the file's path, or the server's
    // address without its password.
    virtual std::string location() const = 0;
    // The process identity that holds tasks through this store.
    virtual const ProcessIdentity& self() const = 0;
    // Why the store cannot be reached right now (UTF-8, one line, without a
    // password); empty while it answers. A server's operations wait for it
    // and try again meanwhile, up to the lease; after that they fail at once
    // until it answers again.
    virtual std::string unreachable() const { return {}; }
    // Why the server refused this login when it connected again (the login
    // was taken away, its password changed, its certificate does not check
    // out); empty otherwise. unreachable() says the same meanwhile.
    virtual std::string refused() const { return {}; }
    // A store several machines share (a team's server), not one program's file.
    virtual bool shared() const { return false; }
    // The network file system or share the store's file lies on ("NFS",
    // "SMB", "network drive", ...), when it does: such a file is only read
    // (SQLite's WAL mode needs memory shared on one machine, and several
    // machines writing one file over a share can corrupt it), so every write
    // fails. Empty for a store that takes writes.
    virtual std::string networkFileSystem() const { return {}; }
    bool readOnly() const { return !networkFileSystem().empty(); }
    // What this login may do with a team's store (the server enforces it
    // too): Full for a file, the team's admin and logins outside the team's
    // roles; Worker collects, joins, refreshes, imports and exports but does
    // not delete, empty or re-collect keywords; Viewer only reads.
    virtual StoreAccess access() const { return StoreAccess::Full; }
    // The server's login of this session (empty for a file).
    virtual std::string login() const { return {}; }
    // The team's log of deletes, emptyings and re-collects, oldest first
    // (empty for a file).
    virtual std::vector<OperationRecord> operationLog() { return {}; }
};

}  // namespace collector
