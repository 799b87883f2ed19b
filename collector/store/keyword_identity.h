#pragma once
// What makes two keywords the same task. A keyword's identity is its table
// name as the store compares names: the file's database ignores ASCII letter
// case in table names (LED and led are one table), so the task state and
// every check of a stored name fold ASCII case the same way. Names that begin
// with "MSys" (any letter case) belong to the task state and are no keyword.

#include <string>
#include <string_view>
#include <vector>

namespace collector {

// The start table every new database file is created with; it is listed like
// any keyword but is no task (not resumed, not merged).
inline constexpr std::string_view kStartTableName = "123";

// True when `a` and `b` (GBK) name the same keyword: equal but for the letter
// case of ASCII letters.
bool sameKeyword(std::string_view a, std::string_view b);

// True for a name the task state reserves: it begins with "MSys", any case.
bool isReservedName(std::string_view gbk);

// The stored name among `names` that `keyword` means, or null.
const std::string* findStoredName(const std::vector<std::string>& names, std::string_view keyword);

}  // namespace collector
