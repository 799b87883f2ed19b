/*
 * Compares version strings by their runs of digits: numericParts extracts the runs,
 * compareVersions pads the shorter list with "0" and compares run by run through compareNumbers,
 * and isNewerVersion adds the rule that a candidate needs a digit. compactVersion only drops dots.
 */
#include "version.h"

#include <algorithm>
#include <vector>

namespace collector {
namespace {

// The runs of digits, without their leading zeros (compared as text, so a
// long run cannot overflow).
std::vector<std::string_view> numericParts(std::string_view v) {
    // Example: "v0.10-rc02" gives "0", "10", "2"; a run of zeros keeps one digit, so "000" gives
    // "0".
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < v.size()) {
        if (v[i] < '0' || v[i] > '9') {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < v.size() && v[j] >= '0' && v[j] <= '9') ++j;
        std::string_view run = v.substr(i, j - i);
        while (run.size() > 1 && run.front() == '0') run.remove_prefix(1);
        parts.push_back(run);
        i = j;
    }
    return parts;
}

int compareNumbers(std::string_view a, std::string_view b) {
    // With leading zeros gone, the longer run is the larger number; equal lengths compare digit by
    // digit, so "10" > "9" and "12" < "13".
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

int compareVersions(std::string_view a, std::string_view b) {
    const auto pa = numericParts(a);
    const auto pb = numericParts(b);
    const std::size_t n = std::max(pa.size(), pb.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::string_view x = i < pa.size() ? pa[i] : std::string_view("0");
        const std::string_view y = i < pb.size() ? pb[i] : std::string_view("0");
        if (const int c = compareNumbers(x, y); c != 0) return c;
    }
    return 0;
}

bool isNewerVersion(std::string_view candidate, std::string_view own) {
    if (numericParts(candidate).empty()) return false;
    return compareVersions(candidate, own) > 0;
}

std::string compactVersion(std::string_view version) {
    std::string out;
    for (const char c : version)
        if (c != '.') out.push_back(c);
    return out;
}

}  // namespace collector
