#pragma once
// The leads beside the merged list, as the page shows them: each company's
// lead (a company with a login ID but no kept lead is a new one nobody
// follows; a company without a login ID is no lead), what 跟进 counts and
// lists, and what 名单's lead filters and search need. Like TeamList it is
// made whole and then only read; TeamFeed makes a new one when the leads or
// the list change.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/lead_store.h"
#include "web/team_list.h"

namespace collector::web {

class TeamLeads {
public:
    // `kept`: every kept lead by login ID (GBK); `leadDays` the team's rule
    // (0: never); `nowMs` the time the rule and "today" are taken at;
    // `lapsedFrom`: for leads the rule gave back, whose they were (by login ID).
    static std::shared_ptr<const TeamLeads> make(std::shared_ptr<const TeamList> list,
                                                 const std::unordered_map<std::string, Lead>& kept, int leadDays,
                                                 std::int64_t nowMs,
                                                 const std::unordered_map<std::string, std::string>& lapsedFrom = {});

    const TeamList& list() const { return *list_; }
    const std::shared_ptr<const TeamList>& sharedList() const { return list_; }
    int leadDays() const { return leadDays_; }
    const std::string& today() const { return today_; }

    // Company i's lead: null for a company without a login ID; a new lead
    // (version 0, login ID not filled in) for one nobody changed yet.
    const Lead* of(std::size_t company) const;
    // Company i's lead cells folded for searching: 跟进人, 状态, 下次跟进, 备注.
    std::string_view searchText(std::size_t company) const;
    // Whether company i's lead is due: owned, 下次跟进 today or before, not 勿扰/已是客户.
    bool due(std::size_t company) const;
    // Whether company i's lead was left untouched past the team's rule: given
    // back to the pool by the rule (and not taken since), or still owned but
    // unchanged for longer than the rule (a store the rule is not applied
    // to: a file only read); 勿扰 and 已是客户 left out.
    bool untouched(std::size_t company) const;
    // Whose the lead was before the rule gave it back ("" when not known).
    const std::string& lapsedFrom(std::size_t company) const;

    // Owners of the list's leads (UTF-8), sorted.
    const std::vector<std::string>& owners() const { return owners_; }

    // 跟进 as JSON: the counts per status and per owner (the pool's too, with
    // how many of its leads the rule gave back), the due leads and
    // those left untouched (at most `shown` of each list, in the order the
    // page shows them).
    std::string summaryJson(std::size_t shown = 100) const;

private:
    std::shared_ptr<const TeamList> list_;
    int leadDays_ = 0;
    std::int64_t nowMs_ = 0;
    std::string today_;
    std::vector<Lead> leads_;              // the list's kept leads
    std::vector<std::string> texts_;       // their search text
    std::vector<std::string> lapsedFrom_;  // their owner before a lapse
    // Per company: its index into leads_, kNew (a new lead) or kNone (no login ID).
    static constexpr std::int32_t kNew = -1;
    static constexpr std::int32_t kNone = -2;
    std::vector<std::int32_t> index_;
    std::string newText_;  // a new lead's search text
    std::vector<std::string> owners_;
};

}  // namespace collector::web
