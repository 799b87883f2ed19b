#pragma once
// The harvest: one company-search request, and the member login IDs that the
// result page names after "companyId=".

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace collector {

class TaskEvents;

// The IDs of a result page in page order, duplicates kept.
std::vector<std::string> parseMemberIds(std::string_view searchPageText);

// Fetches the first result page for `keyword` (GBK), retrying a transient
// failure, and returns its IDs, writing the two harvest status texts. Empty
// when the page could not be fetched (the task's search failed; reported
// through events.searchFailed) or when stopped.
std::optional<std::vector<std::string>> harvestMemberIds(const std::string& keyword,
                                                         TaskEvents& events,
                                                         std::stop_token stop = {});

}  // namespace collector
