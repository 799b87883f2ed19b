#include "up/progress.h"

#include <algorithm>
#include <cmath>

namespace collector::up {

int progressPercent(std::int64_t bytesDone, double totalSize) {
    if (totalSize == 0) return 0;
    const double x = static_cast<double>(bytesDone) / totalSize * 100.0;
    const double whole = std::floor(std::fabs(x) + 0.5 + 1e-12);
    const double clamped = std::min(whole, 2147483647.0);
    return static_cast<int>(x < 0 ? -clamped : clamped);
}

std::string trimUpdateAddress(std::string_view a) {
    constexpr std::string_view kFullWidth = "\xA1\xA1";
    for (;;) {
        if (!a.empty() && a.front() == ' ') a.remove_prefix(1);
        else if (a.substr(0, 2) == kFullWidth) a.remove_prefix(2);
        else break;
    }
    for (;;) {
        if (!a.empty() && a.back() == ' ') {
            a.remove_suffix(1);
        } else if (a.size() >= 2 && a.substr(a.size() - 2) == kFullWidth) {
            // Only a character of its own: A1 A1 may also be the trail byte
            // of one character and the lead byte of the next.
            std::size_t i = 0;
            while (i < a.size() - 2) i += static_cast<unsigned char>(a[i]) >= 0x80 ? 2 : 1;
            if (i != a.size() - 2) break;
            a.remove_suffix(2);
        } else {
            break;
        }
    }
    return std::string(a);
}

}  // namespace collector::up
