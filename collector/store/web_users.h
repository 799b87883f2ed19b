#pragma once
// The people who may sign in to the team's page (collector-web): a name and
// a password hash (libsodium's crypto_pwhash_str text; the store never sees
// a password). A role of its own beside Store: the file keeps them in its
// table MSysWebUsers, a team's server in the table web_user of its schema,
// which the team's viewer role reads and only its admin writes.

#include <optional>
#include <string>

namespace collector {

class WebUserStore {
public:
    virtual ~WebUserStore() = default;

    // The hash kept for `name`, or nothing when there is no such user. False
    // with `why` (UTF-8, one line, no password) when the store could not be read.
    virtual bool webUserHash(const std::string& name, std::optional<std::string>& hash,
                             std::string& why) = 0;
    // Adds `name` or replaces its hash. False with `why` when not written
    // (the login may not write it, the store is only read).
    virtual bool putWebUser(const std::string& name, const std::string& hash, std::string& why) = 0;
    // Removes `name`; `removed` says whether it was there. False with `why`
    // when the store could not be changed.
    virtual bool removeWebUser(const std::string& name, bool& removed, std::string& why) = 0;
};

}  // namespace collector
