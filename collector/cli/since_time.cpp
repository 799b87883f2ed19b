/*
 * Parses "YYYY-MM-DD", optionally followed by 'T' or a space and "HH:MM" with an optional ":SS",
 * as local time. It returns milliseconds since the epoch, or nullopt for any other shape or an
 * impossible date.
 */
#include "since_time.h"

#include <ctime>

namespace collector::cli {

std::optional<std::int64_t> parseLocalTime(const std::string& text) {
    // Fixed widths: a four-digit year, two-digit fields.
    auto digits = [&](std::size_t at, std::size_t n) {
        if (text.size() < at + n) return false;
        for (std::size_t i = at; i < at + n; ++i)
            if (text[i] < '0' || text[i] > '9') return false;
        return true;
    };
    auto number = [&](std::size_t at, std::size_t n) {
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (text[i] - '0');
        return v;
    };
    // Exactly 10 characters is a date alone; anything longer must carry a time.
    if (!digits(0, 4) || text.size() < 10 || text[4] != '-' || !digits(5, 2) || text[7] != '-' ||
        !digits(8, 2))
        return std::nullopt;
    const int y = number(0, 4), mo = number(5, 2), d = number(8, 2);
    int h = 0, mi = 0, s = 0;
    if (text.size() > 10) {
        if ((text[10] != 'T' && text[10] != ' ') || !digits(11, 2) || text.size() < 16 ||
            text[13] != ':' || !digits(14, 2))
            return std::nullopt;
        h = number(11, 2);
        mi = number(14, 2);
        if (text.size() > 16) {
            // Past the minutes, only the full 19-character form with seconds is accepted.
            if (text.size() != 19 || text[16] != ':' || !digits(17, 2)) return std::nullopt;
            s = number(17, 2);
        }
    }
    // The day is checked only against 31 here; month lengths are caught after `mktime`.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;  // whatever daylight saving time says for that day
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    // mktime moves an impossible day (Feb 30) on: such a date is refused.
    if (tm.tm_mday != d || tm.tm_mon != mo - 1) return std::nullopt;
    // `mktime` gives seconds; the result is in milliseconds.
    return static_cast<std::int64_t>(t) * 1000;
}

}  // namespace collector::cli
