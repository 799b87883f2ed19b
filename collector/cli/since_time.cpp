#include "since_time.h"

#include <cstdio>
#include <ctime>

namespace collector::cli {

std::optional<std::int64_t> parseLocalTime(const std::string& text) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    char sep = 0;
    int used = 0;
    const char* c = text.c_str();
    // Fixed widths: four-digit year, two-digit fields.
    auto digits = [&](std::size_t at, std::size_t n) {
        if (text.size() < at + n) return false;
        for (std::size_t i = at; i < at + n; ++i)
            if (text[i] < '0' || text[i] > '9') return false;
        return true;
    };
    if (!digits(0, 4) || !digits(5, 2) || !digits(8, 2) || text[4] != '-' || text[7] != '-')
        return std::nullopt;
    if (std::sscanf(c, "%4d-%2d-%2d%n", &y, &mo, &d, &used) != 3 || used != 10)
        return std::nullopt;
    if (text.size() > 10) {
        sep = text[10];
        if ((sep != 'T' && sep != ' ') || !digits(11, 2) || text.size() < 16 || text[13] != ':' ||
            !digits(14, 2))
            return std::nullopt;
        h = (text[11] - '0') * 10 + (text[12] - '0');
        mi = (text[14] - '0') * 10 + (text[15] - '0');
        if (text.size() > 16) {
            if (text.size() != 19 || text[16] != ':' || !digits(17, 2)) return std::nullopt;
            s = (text[17] - '0') * 10 + (text[18] - '0');
        }
    }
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
    return static_cast<std::int64_t>(t) * 1000;
}

}  // namespace collector::cli
