#pragma once
// Where the team store is, for messages: a postgresql:// URI or a libpq
// key=value string with every password taken out. A password is never
// printed, logged or shown; everything else of the location is kept so the
// user can tell which server is meant.

#include <string>
#include <string_view>
#include <vector>

namespace collector::pg {

// `location` with the password of its user part and the values of password
// parameters (password, sslpassword, as URI query or key=value) replaced by
// "***". Text that cannot be read as either form is cut at the point where it
// stops making sense, so a password hidden in it is not shown either.
std::string redactedLocation(std::string_view location);

// The password texts `location` holds (as written and as decoded), for taking
// them out of messages that quote part of the location.
std::vector<std::string> locationSecrets(std::string_view location);

// `message` with every text of `secrets` replaced by "***".
std::string withoutSecrets(std::string message, const std::vector<std::string>& secrets);

}  // namespace collector::pg
