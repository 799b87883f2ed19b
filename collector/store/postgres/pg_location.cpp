#include "store/postgres/pg_location.h"

#include <cctype>

namespace collector::pg {
namespace {

constexpr std::string_view kHidden = "***";

// Only s is lowered, so prefix must already be lower case.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    return true;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Decodes %XX escapes; a '%' without two hex digits after it is kept, so "x%4" stays "x%4".
std::string percentDecoded(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 &&
            hexDigit(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// A parameter whose value is a secret: password, sslpassword (any letter case,
// so a misspelt one is hidden too).
bool secretKey(std::string_view key) {
    std::string lower;
    for (char c : key) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return lower.find("password") != std::string::npos;
}

// Secrets are kept both raw and decoded, so a message that echoes either form can be masked.
struct Redaction {
    std::string text;
    std::vector<std::string> secrets;
};

// With `drop` a password is left out rather than shown as "***".
Redaction redactUri(std::string_view s, bool drop) {
    Redaction r;
    // Only strings accepted by isServerUri reach here, so "://" is present.
    const std::size_t schemeEnd = s.find("://") + 3;
    std::string_view rest = s.substr(schemeEnd);
    r.text = std::string(s.substr(0, schemeEnd));

    // The user part ends at the last '@' that is not inside the query (a '?'
    // followed by a '=' before it). libpq itself stops at the first '@' or '/',
    // so this takes in at least what libpq would read as a password.
    std::size_t at = std::string_view::npos;
    bool inQuery = false;
    std::size_t question = std::string_view::npos;
    // Example: in user:p@ss@host/db?x=a@b the user part ends at the '@' before host, giving the
    // password p@ss; the '@' after x= lies in the query.
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '?' && question == std::string_view::npos) question = i;
        if (rest[i] == '=' && question != std::string_view::npos) inQuery = true;
        if (rest[i] == '@' && !inQuery) at = i;
    }
    std::size_t hostStart = 0;
    if (at != std::string_view::npos) {
        const std::string_view user = rest.substr(0, at);
        const std::size_t colon = user.find(':');
        if (colon != std::string_view::npos) {
            const std::string_view password = user.substr(colon + 1);
            r.secrets.emplace_back(password);
            r.secrets.push_back(percentDecoded(password));
            // With drop the colon goes too: user:secret@host becomes user@host, and without drop
            // it becomes user:***@host.
            r.text += std::string(user.substr(0, drop ? colon : colon + 1)) +
                      std::string(drop ? std::string_view() : kHidden);
        } else {
            r.text += std::string(user);
        }
        r.text += '@';
        hostStart = at + 1;
    }
    const std::size_t query = rest.find('?', hostStart);
    r.text += std::string(rest.substr(hostStart, query == std::string_view::npos
                                                     ? std::string_view::npos
                                                     : query - hostStart));
    if (query == std::string_view::npos) return r;

    std::string_view params = rest.substr(query + 1);
    bool first = true;
    while (true) {
        const std::size_t amp = params.find('&');
        const std::string_view param = params.substr(0, amp);
        const std::size_t eq = param.find('=');
        const std::string_view key = param.substr(0, eq);
        // The key is percent-decoded before the test, so a password key written with %XX escapes
        // is still caught.
        const bool secret = eq != std::string_view::npos && secretKey(percentDecoded(key));
        // A dropped parameter adds no separator, so the first kept parameter still gets '?'.
        if (!(secret && drop)) {
            r.text += first ? '?' : '&';
            first = false;
        }
        if (secret) {
            const std::string_view value = param.substr(eq + 1);
            r.secrets.emplace_back(value);
            r.secrets.push_back(percentDecoded(value));
            if (!drop) r.text += std::string(key) + "=" + std::string(kHidden);
        } else {
            r.text += std::string(param);
        }
        if (amp == std::string_view::npos) break;
        params = params.substr(amp + 1);
    }
    return r;
}

// libpq's key=value form: keys and '=' with optional blanks around, values
// bare (backslash escapes) or in single quotes (backslash escapes).
Redaction redactKeyValue(std::string_view s, bool drop) {
    Redaction r;
    std::size_t i = 0;
    const auto blank = [&](std::size_t k) {
        return k < s.size() && std::isspace(static_cast<unsigned char>(s[k]));
    };
    while (true) {
        // Each round copies the leading blanks, reads a key up to '=' or a blank, skips blanks
        // around '=', then reads a quoted or bare value.
        const std::size_t lead = i;
        while (blank(i)) ++i;
        r.text += std::string(s.substr(lead, i - lead));
        if (i >= s.size()) return r;
        const std::size_t keyStart = i;
        while (i < s.size() && s[i] != '=' && !blank(i)) ++i;
        const std::string_view key = s.substr(keyStart, i - keyStart);
        while (blank(i)) ++i;
        if (i >= s.size() || s[i] != '=') {
            // Not key=value text: show nothing from here on.
            r.text += kHidden;
            r.secrets.emplace_back(s.substr(keyStart));
            return r;
        }
        ++i;
        while (blank(i)) ++i;
        const std::size_t valueStart = i;
        std::string value;
        bool closed = true;
        // Inside quotes a backslash keeps the next character. If the text ends before a closing
        // quote, closed stays false.
        if (i < s.size() && s[i] == '\'') {
            closed = false;
            for (++i; i < s.size(); ++i) {
                if (s[i] == '\\' && i + 1 < s.size()) {
                    value.push_back(s[++i]);
                } else if (s[i] == '\'') {
                    closed = true;
                    ++i;
                    break;
                } else {
                    value.push_back(s[i]);
                }
            }
        } else {
            // A bare value ends at the first blank; a backslash takes the following character,
            // even a blank.
            for (; i < s.size() && !blank(i); ++i) {
                if (s[i] == '\\' && i + 1 < s.size()) ++i;
                value.push_back(s[i]);
            }
        }
        const std::string_view written = s.substr(valueStart, i - valueStart);
        // An unclosed quote counts as a secret whatever its key, and redaction stops there. For
        // example, host=db password='a b' gives host=db password=***, with the secrets 'a b' (as
        // written) and a b.
        if (secretKey(key) || !closed) {
            r.secrets.emplace_back(written);
            r.secrets.push_back(value);
            if (!drop) r.text += std::string(key) + "=" + std::string(kHidden);
            if (!closed) return r;
        } else {
            r.text += std::string(key) + "=" + std::string(written);
        }
    }
}

Redaction redact(std::string_view location, bool drop = false) {
    // The scheme is lowered first, so the redacted text starts with a lower-case prefix.
    if (isServerUri(location)) return redactUri(normalisedLocation(location), drop);
    return redactKeyValue(location, drop);
}

}  // namespace

bool isServerUri(std::string_view location) {
    return startsWithNoCase(location, "postgresql://") || startsWithNoCase(location, "postgres://");
}

std::string normalisedLocation(std::string_view location) {
    std::string out(location);
    if (!isServerUri(location)) return out;
    for (std::size_t i = 0; i < out.size() && out[i] != ':'; ++i)
        out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
    return out;
}

std::string redactedLocation(std::string_view location) { return redact(location).text; }

std::string locationWithoutPassword(std::string_view location) {
    std::string text = redact(location, true).text;
    // A pair left out may leave blanks behind it.
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

std::vector<std::string> locationSecrets(std::string_view location) {
    std::vector<std::string> out;
    // Empty values are left out of the list.
    for (auto& s : redact(location).secrets)
        if (!s.empty()) out.push_back(std::move(s));
    return out;
}

std::string withoutSecrets(std::string message, const std::vector<std::string>& secrets) {
    for (const auto& secret : secrets) {
        if (secret.empty()) continue;
        // The search resumes after the inserted ***, so a secret that itself contains *** is not
        // matched again inside its replacement.
        for (std::size_t p = message.find(secret); p != std::string::npos;
             p = message.find(secret, p + kHidden.size()))
            message.replace(p, secret.size(), kHidden);
    }
    return message;
}

// Escapes every backslash and single quote with a backslash, the form redactKeyValue reads back;
// for example, it's becomes 'it\'s'.
std::string quotedLocationValue(std::string_view value) {
    std::string out = "'";
    for (const char c : value) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    return out + "'";
}

}  // namespace collector::pg
