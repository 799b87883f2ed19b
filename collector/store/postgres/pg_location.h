#pragma once
// Where the team store is, for messages: a postgresql:// URI or a libpq
// key=value string with every password taken out. A password is never
// printed, logged or shown; everything else of the location is kept so the
// user can tell which server is meant.

#include <string>
#include <string_view>
#include <vector>

namespace collector::pg {

// `location` as libpq reads it: a URI's scheme ("PostgreSQL://", "POSTGRES://")
// in small letters, which is the only spelling libpq knows; anything else as
// it is.
std::string normalisedLocation(std::string_view location);

// Whether `location` begins with a postgresql:// or postgres:// scheme, in
// any letter case.
bool isServerUri(std::string_view location);

// `location` with the password of its user part and the values of password
// parameters (password, sslpassword, as URI query or key=value) replaced by
// "***". Text that cannot be read as either form is cut at the point where it
// stops making sense, so a password hidden in it is not shown either.
std::string redactedLocation(std::string_view location);

// `location` with its passwords left out altogether (the user part without
// ":password", no password parameters): what a user can give again, with the
// password coming from where it came before (a password file, PGPASSWORD).
std::string locationWithoutPassword(std::string_view location);

// `value` as a value of libpq's key=value form: in single quotes, backslash
// and quote escaped (a Windows path's backslashes kept).
std::string quotedLocationValue(std::string_view value);

// The password texts `location` holds (as written and as decoded), for taking
// them out of messages that quote part of the location.
std::vector<std::string> locationSecrets(std::string_view location);

// `message` with every text of `secrets` replaced by "***".
std::string withoutSecrets(std::string message, const std::vector<std::string>& secrets);

}  // namespace collector::pg
