#pragma once
// Passwords of the page's users: argon2id hashes in libsodium's
// crypto_pwhash_str text (salt and costs inside), checked in constant time.

#include <string>

namespace collector::web {

// The hash of `password`; empty when libsodium could not make one (out of memory).
std::string hashPassword(const std::string& password);
// Whether `password` is the one `hash` was made of; false for a malformed hash.
bool passwordMatches(const std::string& hash, const std::string& password);
// The same work as a check, for a name that has no user, so the answer's
// time does not tell which names exist.
void passwordCheckDecoy(const std::string& password);

// A user name: 1 to 64 of lower-case ASCII letters, digits, '_', '-' and '.',
// beginning with a letter (the rule of the team's logins).
bool validUserName(const std::string& name);

}  // namespace collector::web
