/*
 * Indexes the kept leads by login ID. Export rows use it to get their lead columns, or to be left
 * out when their lead is suppressed. dropSuppressed compacts a keyword's rows in place when those
 * rows are dropped.
 */
#include "export/lead_columns.h"

#include "export/merged_workbook.h"

namespace collector {

LeadTable::LeadTable(const std::vector<Lead>& leads) {
    byLogin_.reserve(leads.size());
    // When a login ID appears twice, emplace keeps the first lead and ignores the later one.
    for (const Lead& l : leads) byLogin_.emplace(l.loginId, l);
}

const Lead* LeadTable::find(const ContactRecord& row) const {
    if (row[kLoginId].empty()) return nullptr;
    const auto it = byLogin_.find(row[kLoginId]);
    return it == byLogin_.end() ? nullptr : &it->second;
}

bool LeadTable::suppressed(const ContactRecord& row) const {
    const Lead* l = find(row);
    return l && suppressedLeadStatus(l->status);
}

std::array<std::string, kLeadColumnCount> LeadTable::cells(const ContactRecord& row) const {
    if (row[kLoginId].empty()) return {};
    const Lead* l = find(row);
    // A row whose company has no kept lead is shown as a new lead, with an empty owner, date and
    // note.
    if (!l) return {"", leadStatusText(LeadStatus::New), "", ""};
    return {l->owner, leadStatusText(l->status), l->nextDate, l->note};
}

std::size_t dropSuppressed(KeywordRows& rows, const LeadTable& leads) {
    std::size_t kept = 0;
    const bool flags = !rows.failed.empty();
    // Kept rows move forward in their original order, with their failed flags, so rows and flags
    // stay aligned.
    for (std::size_t r = 0; r < rows.rows.size(); ++r) {
        if (leads.suppressed(rows.rows[r])) continue;
        if (kept != r) {
            rows.rows[kept] = std::move(rows.rows[r]);
            if (flags) rows.failed[kept] = rows.failed[r];
        }
        ++kept;
    }
    const std::size_t dropped = rows.rows.size() - kept;
    rows.rows.resize(kept);
    if (flags) rows.failed.resize(kept);
    return dropped;
}

}  // namespace collector
