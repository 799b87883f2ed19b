#pragma once
// The JSON the page's script reads for 名单 and 新增, and the list query a
// request's parameters ask for. Every text goes through appendJsonString.

#include <cstdint>
#include <functional>
#include <string>

#include "web/team_leads.h"
#include "web/team_list.h"

namespace collector::web {

// The query of the parameters q, mobile, keyword, day, sort, desc, page and
// the lead filters status (0-6, "all"; missing: all but 勿扰 and 已是客户),
// owner, pool, due and untouched (`param` gives a parameter's value, empty
// when missing). Values out of range are taken as their default.
ListQuery listQueryFrom(const std::function<std::string(const char*)>& param);

// {"total","page","pages","pageSize","keywords":[...],"columns":[...],
//  "rows":[{"keyword","first","fields":[12]}]} for the page `q` asks
// (clamped to the last page). With `leads` (made for `list`) also
// "leadColumns", "statuses", "owners" and each row's "lead" (owner, status,
// next, note: its first line, noteAll: the whole note; null without a login ID).
std::string listJson(const TeamList& list, ListQuery q, const TeamLeads* leads = nullptr);

// {"days":[...],"all":[...],"keywords":[{"name","counts":[...]}]} over the
// last 30 days up to `nowMs`.
std::string newJson(const TeamList& list, std::int64_t nowMs);

}  // namespace collector::web
