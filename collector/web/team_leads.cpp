/*
 * Builds, for one TeamList, an index from each company row to its lead, and answers per-row
 * questions and the summary JSON from it. make maps a row with a login ID either to a slot in
 * leads_, with its search text and former owner kept alongside, or to kNew when no lead is kept
 * for it; a row without a login ID stays kNone. due and untouched read through of(). summaryJson
 * counts over every row that has a lead and lists the due and untouched rows.
 */
#include "web/team_leads.h"

#include <algorithm>
#include <set>

#include "web/web_text.h"

namespace collector::web {
namespace {

constexpr std::int64_t kDayMs = 86400000;

// A default Lead shared by every row without a kept lead; the static lives for the whole program,
// so pointers to it stay valid.
const Lead& newLead() {
    static const Lead lead;
    return lead;
}

// The fields are joined with a 0x1f byte between them, then folded once for searching.
std::string leadSearchText(const Lead& l) {
    std::string h = l.owner;
    h += '\x1f';
    h += leadStatusText(l.status);
    h += '\x1f';
    h += l.nextDate;
    h += '\x1f';
    h += l.note;
    return foldedForSearch(h);
}

void appendStatusCounts(std::string& out, const std::array<std::size_t, kLeadStatusCount>& counts) {
    out += '[';
    for (int s = 0; s < kLeadStatusCount; ++s) {
        if (s) out += ',';
        out += std::to_string(counts[static_cast<std::size_t>(s)]);
    }
    out += ']';
}

}  // namespace

std::shared_ptr<const TeamLeads> TeamLeads::make(std::shared_ptr<const TeamList> list,
                                                 const std::unordered_map<std::string, Lead>& kept, int leadDays,
                                                 std::int64_t nowMs,
                                                 const std::unordered_map<std::string, std::string>& lapsedFrom) {
    auto t = std::make_shared<TeamLeads>();
    t->list_ = std::move(list);
    t->leadDays_ = leadDays;
    t->nowMs_ = nowMs;
    t->today_ = localDay(nowMs);
    t->newText_ = leadSearchText(newLead());
    const auto& companies = t->list_->companies();
    // index_ has one entry per company, and each starts as kNone.
    t->index_.assign(companies.size(), kNone);
    std::set<std::string> owners;
    for (std::size_t i = 0; i < companies.size(); ++i) {
        const std::string& id = companies[i].record[kLoginId];
        if (id.empty()) continue;
        const auto it = kept.find(id);
        if (it == kept.end()) {
            t->index_[i] = kNew;
            continue;
        }
        // Non-negative index values are positions in leads_, texts_ and lapsedFrom_, which grow
        // together.
        t->index_[i] = static_cast<std::int32_t>(t->leads_.size());
        t->leads_.push_back(it->second);
        t->texts_.push_back(leadSearchText(it->second));
        const auto from = lapsedFrom.find(id);
        t->lapsedFrom_.push_back(from != lapsedFrom.end() ? from->second : std::string());
        if (!it->second.owner.empty()) owners.insert(it->second.owner);
    }
    // Taken from the set, owners_ is sorted and unique, which the lower_bound in summaryJson
    // relies on.
    t->owners_.assign(owners.begin(), owners.end());
    return t;
}

const Lead* TeamLeads::of(std::size_t company) const {
    const std::int32_t i = index_[company];
    if (i == kNone) return nullptr;
    return i == kNew ? &newLead() : &leads_[static_cast<std::size_t>(i)];
}

std::string_view TeamLeads::searchText(std::size_t company) const {
    const std::int32_t i = index_[company];
    if (i == kNone) return {};
    return i == kNew ? newText_ : texts_[static_cast<std::size_t>(i)];
}

const std::string& TeamLeads::lapsedFrom(std::size_t company) const {
    static const std::string none;
    const std::int32_t i = index_[company];
    // Rows indexing leads_ give their recorded former owner; negative markers give the shared
    // empty string.
    return i >= 0 ? lapsedFrom_[static_cast<std::size_t>(i)] : none;
}

// Due needs an owner, a next date not after today_ in string order, and a status that is not
// suppressed.
bool TeamLeads::due(std::size_t company) const {
    const Lead* l = of(company);
    return l && !l->owner.empty() && !l->nextDate.empty() && l->nextDate <= today_ &&
           !suppressedLeadStatus(l->status);
}

// With leadDays_ 7, an owned lead last changed more than 7 × 86400000 ms before nowMs_ is
// untouched.
bool TeamLeads::untouched(std::size_t company) const {
    const Lead* l = of(company);
    // New leads (version 0), a rule turned off (leadDays_ 0 or less) and suppressed statuses are
    // never untouched.
    if (!l || l->version == 0 || leadDays_ <= 0 || suppressedLeadStatus(l->status)) return false;
    // Given back by the rule: the last change is the rule's (no person).
    if (l->owner.empty()) return l->changedBy.empty();
    // The rule is applied by every read of a store that takes writes; an
    // owned lead past it is one of a store only read.
    return l->changedAtMs < nowMs_ - static_cast<std::int64_t>(leadDays_) * kDayMs;
}

std::string TeamLeads::summaryJson(std::size_t shown) const {
    const auto& companies = list_->companies();
    std::array<std::size_t, kLeadStatusCount> byStatus{};
    std::array<std::size_t, kLeadStatusCount> pool{};
    struct OwnerCounts {
        std::array<std::size_t, kLeadStatusCount> counts{};
        std::size_t due = 0, untouched = 0;
    };
    std::vector<OwnerCounts> perOwner(owners_.size());
    std::vector<std::size_t> dueRows, untouchedRows;
    std::size_t total = 0, poolUntouched = 0;
    // Rows without a login ID are skipped; new rows are counted under the default Lead's status
    // and, having no owner, in the pool.
    for (std::size_t i = 0; i < companies.size(); ++i) {
        const Lead* l = of(i);
        if (!l) continue;
        ++total;
        const auto s = static_cast<std::size_t>(l->status);
        ++byStatus[s];
        const bool isDue = due(i);
        const bool isUntouched = untouched(i);
        if (isDue) dueRows.push_back(i);
        if (isUntouched) untouchedRows.push_back(i);
        if (l->owner.empty()) {
            ++pool[s];
            poolUntouched += isUntouched;
            continue;
        }
        // make added every owner of these same leads to owners_, so lower_bound lands on the
        // owner's exact slot.
        const auto o = std::lower_bound(owners_.begin(), owners_.end(), l->owner) - owners_.begin();
        OwnerCounts& c = perOwner[static_cast<std::size_t>(o)];
        ++c.counts[s];
        c.due += isDue;
        c.untouched += isUntouched;
    }
    // Due: the longest overdue first; untouched: the longest unchanged first.
    std::stable_sort(dueRows.begin(), dueRows.end(),
                     [&](std::size_t a, std::size_t b) { return of(a)->nextDate < of(b)->nextDate; });
    // Both sorts are stable, so rows with equal dates or times keep their list order.
    std::stable_sort(untouchedRows.begin(), untouchedRows.end(),
                     [&](std::size_t a, std::size_t b) { return of(a)->changedAtMs < of(b)->changedAtMs; });

    std::string out = "{\"days\":" + std::to_string(leadDays_) + ",\"today\":";
    appendJsonString(out, today_);
    out += ",\"statuses\":[";
    for (int s = 0; s < kLeadStatusCount; ++s) {
        if (s) out += ',';
        appendJsonString(out, leadStatusText(static_cast<LeadStatus>(s)));
    }
    out += "],\"total\":" + std::to_string(total) + ",\"byStatus\":";
    appendStatusCounts(out, byStatus);
    out += ",\"pool\":";
    appendStatusCounts(out, pool);
    out += ",\"poolUntouched\":" + std::to_string(poolUntouched);
    out += ",\"owners\":[";
    for (std::size_t o = 0; o < owners_.size(); ++o) {
        if (o) out += ',';
        out += "{\"name\":";
        appendJsonString(out, owners_[o]);
        out += ",\"counts\":";
        appendStatusCounts(out, perOwner[o].counts);
        out += ",\"due\":" + std::to_string(perOwner[o].due) +
               ",\"untouched\":" + std::to_string(perOwner[o].untouched) + "}";
    }
    out += "]";
    const auto rows = [&](const char* name, const std::vector<std::size_t>& which) {
        out += ",\"";
        out += name;
        out += "\":{\"total\":" + std::to_string(which.size()) + ",\"rows\":[";
        // The totals count every row; only the first `shown` rows are written out.
        for (std::size_t r = 0; r < which.size() && r < shown; ++r) {
            const std::size_t i = which[r];
            const ListCompany& c = companies[i];
            // of(i) is not null here, because only rows with a lead were collected.
            const Lead& l = *of(i);
            if (r) out += ',';
            out += "{\"company\":";
            appendJsonString(out, displayText(c.record[kCompany]));
            out += ",\"login\":";
            appendJsonString(out, displayText(c.record[kLoginId]));
            out += ",\"keyword\":";
            appendJsonString(out, list_->keywords()[c.keyword]);
            out += ",\"owner\":";
            appendJsonString(out, l.owner);
            out += ",\"from\":";
            appendJsonString(out, lapsedFrom(i));
            out += ",\"status\":";
            appendJsonString(out, leadStatusText(l.status));
            out += ",\"next\":";
            appendJsonString(out, l.nextDate);
            out += ",\"note\":";
            appendJsonString(out, l.noteFirstLine());
            out += ",\"changed\":";
            // A lead never changed (changedAtMs 0) shows no date and 0 idle days; otherwise idle
            // days are truncated to whole days, so 2.5 days gives 2.
            appendJsonString(out, l.changedAtMs > 0 ? localDay(l.changedAtMs) : std::string());
            out += ",\"idleDays\":" +
                   std::to_string(l.changedAtMs > 0 ? (nowMs_ - l.changedAtMs) / kDayMs : 0) + "}";
        }
        out += "]}";
    };
    rows("due", dueRows);
    rows("untouched", untouchedRows);
    out += "}";
    return out;
}

}  // namespace collector::web
