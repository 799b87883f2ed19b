/*
 * Keeps the team's leads in a map keyed by login ID, each stored with its note's first line, and
 * counts how many have a suppressed status. Both reset() and apply() feed put(), which keeps only
 * newer versions and keeps that count in step. Both then emit leadsChanged. generation_ moves only
 * when an entry is added, so a caller that found no lead for a company knows when to look again.
 */
#include "lead_book.h"

namespace collector {

LeadBook::LeadBook(QObject* parent) : QObject(parent) {}

bool LeadBook::put(const Lead& lead, bool& added) {
    added = false;
    auto it = leads_.find(std::string_view(lead.loginId));
    if (it != leads_.end()) {
        // A kept version 0 is always replaced; otherwise an incoming lead not above the kept
        // version is refused, e.g. kept 5 and incoming 5 gives false.
        if (it->second.lead.version >= lead.version && it->second.lead.version != 0) return false;
        // The old status is taken out of the count before the entry is overwritten, so the
        // increment below never counts one lead twice.
        if (suppressedLeadStatus(it->second.lead.status)) --suppressed_;
        it->second = {lead, lead.noteFirstLine()};
    } else {
        leads_.emplace(lead.loginId, Entry{lead, lead.noteFirstLine()});
        added = true;
    }
    if (suppressedLeadStatus(lead.status)) ++suppressed_;
    return true;
}

void LeadBook::reset(std::vector<Lead> leads, std::string me) {
    leads_.clear();
    suppressed_ = 0;
    me_ = std::move(me);
    bool added = false;
    for (const Lead& l : leads) put(l, added);
    // Every reset counts as a generation, even one that loads no leads.
    ++generation_;
    emit leadsChanged({});
}

void LeadBook::apply(const std::vector<Lead>& leads) {
    std::vector<std::string> changed;
    bool anyAdded = false;
    for (const Lead& l : leads) {
        bool added = false;
        if (put(l, added)) changed.push_back(l.loginId);
        anyAdded = anyAdded || added;
    }
    if (changed.empty()) return;
    if (anyAdded) ++generation_;
    emit leadsChanged(changed);
}

const Lead* LeadBook::find(std::string_view loginId) const {
    const auto it = leads_.find(loginId);
    return it == leads_.end() ? nullptr : &it->second.lead;
}

const LeadBook::Entry* LeadBook::entry(std::string_view loginId) const {
    if (loginId.empty()) return nullptr;
    const auto it = leads_.find(loginId);
    return it == leads_.end() ? nullptr : &it->second;
}

std::string_view LeadBook::cellOf(const Entry* e, int column) {
    if (!e) return column == Status ? std::string_view(leadStatusText(LeadStatus::New)) : std::string_view();
    switch (column) {
    case Owner: return e->lead.owner;
    case Status: return leadStatusText(e->lead.status);
    case NextDate: return e->lead.nextDate;
    case Note: return e->firstLine;
    }
    return {};
}

std::string_view LeadBook::cell(std::string_view loginId, int column) const {
    if (loginId.empty()) return {};
    return cellOf(entry(loginId), column);
}

void LeadBook::forEach(const std::function<void(const Lead&)>& f) const {
    for (const auto& [id, e] : leads_) f(e.lead);
}

}  // namespace collector
