#include "lead_book.h"

namespace collector {

LeadBook::LeadBook(QObject* parent) : QObject(parent) {}

bool LeadBook::put(const Lead& lead) {
    auto it = leads_.find(std::string_view(lead.loginId));
    if (it != leads_.end()) {
        if (it->second.lead.version >= lead.version && it->second.lead.version != 0) return false;
        if (suppressedLeadStatus(it->second.lead.status)) --suppressed_;
        it->second = {lead, lead.noteFirstLine()};
    } else {
        leads_.emplace(lead.loginId, Entry{lead, lead.noteFirstLine()});
    }
    if (suppressedLeadStatus(lead.status)) ++suppressed_;
    return true;
}

void LeadBook::reset(std::vector<Lead> leads, std::string me) {
    leads_.clear();
    suppressed_ = 0;
    me_ = std::move(me);
    for (const Lead& l : leads) put(l);
    emit leadsChanged({});
}

void LeadBook::apply(const std::vector<Lead>& leads) {
    std::vector<std::string> changed;
    for (const Lead& l : leads)
        if (put(l)) changed.push_back(l.loginId);
    if (!changed.empty()) emit leadsChanged(changed);
}

const Lead* LeadBook::find(std::string_view loginId) const {
    const auto it = leads_.find(loginId);
    return it == leads_.end() ? nullptr : &it->second.lead;
}

std::string_view LeadBook::cell(std::string_view loginId, int column) const {
    if (loginId.empty()) return {};
    const auto it = leads_.find(loginId);
    if (it == leads_.end()) return column == Status ? std::string_view(leadStatusText(LeadStatus::New)) : std::string_view();
    switch (column) {
    case Owner: return it->second.lead.owner;
    case Status: return leadStatusText(it->second.lead.status);
    case NextDate: return it->second.lead.nextDate;
    case Note: return it->second.firstLine;
    }
    return {};
}

void LeadBook::forEach(const std::function<void(const Lead&)>& f) const {
    for (const auto& [id, e] : leads_) f(e.lead);
}

}  // namespace collector
