#pragma once
// The new password of --add-user: asked twice without echo on a terminal,
// else the first line of standard input (so scripts can make users).

#include <string>

namespace collector::web {

// False with `why` when none was given or the two did not match.
bool readNewPassword(std::string& password, std::string& why);

}  // namespace collector::web
