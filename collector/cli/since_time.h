#pragma once
// The time --since names: "YYYY-MM-DD", "YYYY-MM-DDTHH:MM" or
// "YYYY-MM-DDTHH:MM:SS" (a blank for the T is taken too), local time.

#include <cstdint>
#include <optional>
#include <string>

namespace collector::cli {

// Milliseconds since 1970 (UTC) of that local time, or nothing when the text
// is not such a date and time (or names a day or time that does not exist).
std::optional<std::int64_t> parseLocalTime(const std::string& text);

}  // namespace collector::cli
