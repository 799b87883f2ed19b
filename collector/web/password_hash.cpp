/*
 * Hashes and checks the page users' passwords in libsodium's argon2id string form, and checks user
 * names. ready starts libsodium once and remembers the outcome for every later call.
 * passwordCheckDecoy spends the same verification work on a fixed hash, so a name with no user
 * takes as long to refuse as a wrong password.
 */
#include "web/password_hash.h"

#include <sodium.h>

#include <mutex>

namespace collector::web {
namespace {

bool ready() {
    // A function-local static, so sodium_init runs once even when threads call in together.
    static const bool ok = sodium_init() >= 0;
    return ok;
}

}  // namespace

std::string hashPassword(const std::string& password) {
    if (!ready()) return {};
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        return {};
    return out;
}

bool passwordMatches(const std::string& hash, const std::string& password) {
    // A hash of crypto_pwhash_STRBYTES or more cannot be a string crypto_pwhash_str made, since
    // that size includes its terminating zero.
    if (!ready() || hash.empty() || hash.size() >= crypto_pwhash_STRBYTES) return false;
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

void passwordCheckDecoy(const std::string& password) {
    static std::once_flag once;
    static std::string decoy;
    std::call_once(once, [] { decoy = hashPassword("decoy password of no user"); });
    (void)passwordMatches(decoy, password);
}

bool validUserName(const std::string& name) {
    if (name.empty() || name.size() > 64 || name[0] < 'a' || name[0] > 'z') return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

}  // namespace collector::web
