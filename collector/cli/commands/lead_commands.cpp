// --leads, --lead LOGINID, --team-rule lead-days N, --import-customers FILE.

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "common/gbk_text.h"
#include "export/customer_list.h"
#include "export/lead_columns.h"
#include "store/lead_store.h"
#include "tsv_output.h"

namespace collector::cli {
namespace {

// Null when there is no store or it yields no lead store; the message is printed here, so callers
// only need to return kIncomplete.
LeadStore* leadsOf(Context& c) {
    LeadStore* leads = c.state_ ? c.state_->leads() : nullptr;
    if (!leads) std::fprintf(stderr, "collector-cli: the store cannot be read, so no lead is known\n");
    return leads;
}

// Today's local date as YYYY-MM-DD, or an empty string if localtime fails; leadsCommand compares
// it with nextDate as plain strings.
std::string today() {
    const std::time_t t = std::time(nullptr);
    char text[16] = "";
    if (const std::tm* local = std::localtime(&t)) std::strftime(text, sizeof text, "%Y-%m-%d", local);
    return text;
}

// Replaces CR and LF with spaces so a store's error text fits on a single stderr line.
std::string oneLine(std::string s) {
    for (char& ch : s)
        if (ch == '\n' || ch == '\r') ch = ' ';
    return s;
}

// Milliseconds since the epoch become local time to the second; the integer division drops the
// remainder, so 1500 ms gives second 1.
std::string when(std::int64_t ms) {
    const std::time_t t = static_cast<std::time_t>(ms / 1000);
    char text[32] = "";
    if (const std::tm* local = std::localtime(&t)) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", local);
    return text;
}

// The twelve fields and the lead's four, tab-separated.
std::string leadLine(const ContactRecord& row, const Lead& lead) {
    // With an empty keyword the line starts with the tab that follows the empty column and ends
    // with the line end; dropping both lets the lead's fields be appended.
    std::string line = tsvLine({}, row);
    line.erase(0, 1);  // no keyword column: a lead spans keywords
    line.pop_back();
    // Owner, status text, next date and note follow in that order, each passed through
    // escapeField.
    for (const std::string& f : {lead.owner, std::string(leadStatusText(lead.status)), lead.nextDate, lead.note})
        line += "\t" + escapeField(f);
    return line + "\n";
}

// Says what became of a change; the exit code.
int outcome(const LeadResult& r, const std::string& loginUtf8) {
    // Only Done returns 0; Refused and Invalid are usage errors, and every other outcome prints
    // its reason and returns kIncomplete.
    switch (r.outcome) {
    case LeadResult::Done: return 0;
    case LeadResult::Held:
        std::fprintf(stderr, "collector-cli: %s is followed by %s: only %s (or the team's admin) changes it\n",
                     loginUtf8.c_str(), r.holder.c_str(), r.holder.c_str());
        return kIncomplete;
    case LeadResult::NotOwner:
        std::fprintf(stderr, "collector-cli: nobody follows %s: take it first (--take)\n", loginUtf8.c_str());
        return kIncomplete;
    case LeadResult::Stale: {
        std::string what;
        // The changed fields are joined with commas, e.g. {"owner", "status"} gives "owner,
        // status".
        for (const auto& ch : r.changed) what += (what.empty() ? "" : ", ") + ch;
        // An empty changedBy means the change came from the team's rule, not from a person.
        std::fprintf(stderr, "collector-cli: %s was changed by %s meanwhile (%s): nothing was written\n",
                     loginUtf8.c_str(), r.lead.changedBy.empty() ? "the team's rule" : r.lead.changedBy.c_str(),
                     what.c_str());
        return kIncomplete;
    }
    case LeadResult::Refused:
    case LeadResult::Invalid:
        std::fprintf(stderr, "collector-cli: %s\n", oneLine(r.error).c_str());
        return kUsageError;
    case LeadResult::Failed:
        std::fprintf(stderr, "collector-cli: the lead %s could not be changed: %s\n", loginUtf8.c_str(),
                     oneLine(r.error).c_str());
        return kIncomplete;
    }
    // Reached only for an outcome value that none of the listed cases matches.
    return kIncomplete;
}

}  // namespace

int leadsCommand(Context& c) {
    LeadStore* leads = leadsOf(c);
    if (!leads) return kIncomplete;
    // The table of all leads is built once and then looked up for each row.
    const LeadTable table(leads->leads());
    const std::string me = leads->me();
    const std::string due = today();
    // Without --status, leads with a status that suppressedLeadStatus picks are hidden; with one,
    // only that status is shown. A status parseLeadStatus cannot read falls back to the default
    // filter.
    const std::optional<LeadStatus> status =
        c.o_.leadStatus.empty() ? std::nullopt : parseLeadStatus(c.o_.leadStatus);
    // Each company once, where it was first found.
    std::set<std::string> seen;
    std::vector<std::pair<ContactRecord, Lead>> out;
    // Keywords are walked in stored order, so a company found under several keywords is listed
    // with the row of the first.
    for (const std::string& k : c.storedKeywordNames()) {
        for (ContactRecord& row : c.rowsOf(k)) {
            // Rows without a login ID are skipped, and a failed set insertion marks a repeat, so
            // each login ID is listed once.
            if (row[kLoginId].empty() || !seen.insert(row[kLoginId]).second) continue;
            // A company nobody has a lead on gets a default Lead carrying only its login ID, so it
            // can still pass the filters and be listed.
            Lead lead;
            lead.loginId = row[kLoginId];
            if (const Lead* kept = table.find(row)) lead = *kept;
            if (status ? lead.status != *status : suppressedLeadStatus(lead.status)) continue;
            if (c.o_.leadsMine && lead.owner != me) continue;
            // --due keeps only leads with a next date not later than today by string comparison: a
            // next date equal to today is kept, a later one dropped.
            if (c.o_.leadsDue && (lead.nextDate.empty() || lead.nextDate > due)) continue;
            out.emplace_back(std::move(row), std::move(lead));
        }
    }
    // Sorted only for --due or --mine, by next date ascending with undated leads last; stable_sort
    // keeps the found order among equal dates.
    if (c.o_.leadsDue || c.o_.leadsMine)
        std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
            const std::string& x = a.second.nextDate;
            const std::string& y = b.second.nextDate;
            return !x.empty() && (y.empty() || x < y);
        });
    for (const auto& [row, lead] : out) c.out_.write(leadLine(row, lead));
    return 0;
}

int leadCommand(Context& c) {
    LeadStore* leads = leadsOf(c);
    if (!leads) return kIncomplete;
    // The login ID is given in UTF-8 and looked up in its GBK form; messages keep showing the
    // UTF-8 text.
    const std::string id = gbk::fromUtf8(c.o_.leadId);
    // The lead is read first, and each change below is passed the lead as last seen, so a change
    // made by someone else meanwhile comes back Stale.
    const std::optional<Lead> shown = leads->lead(id);
    if (!shown) {
        std::fprintf(stderr, "collector-cli: the lead %s cannot be read from the store\n", c.o_.leadId.c_str());
        return kIncomplete;
    }
    Lead now = *shown;
    // The steps run as release, take, then edit, each starting from the lead the previous one
    // returned; the first failure ends the command with its code and skips the rest.
    if (c.o_.leadRelease) {
        const LeadResult r = leads->release(id, &now);
        if (const int code = outcome(r, c.o_.leadId)) return code;
        now = r.lead;
    }
    if (c.o_.leadTake) {
        const LeadResult r = leads->take(id, &now);
        if (const int code = outcome(r, c.o_.leadId)) return code;
        now = r.lead;
    }
    LeadEdit edit;
    if (!c.o_.leadStatus.empty()) edit.status = parseLeadStatus(c.o_.leadStatus);
    edit.note = c.o_.leadNote;
    edit.nextDate = c.o_.leadNext;
    // update runs only when at least one of status, note or next date was given.
    if (!edit.empty()) {
        const LeadResult r = leads->update(id, edit, &now);
        if (const int code = outcome(r, c.o_.leadId)) return code;
        now = r.lead;
    }
    // After a change only the new state is printed; without one, the state is followed by the
    // lead's history.
    const bool changed = c.o_.leadTake || c.o_.leadRelease || !edit.empty();
    std::printf("%s\t%s\t%s\t%s\t%s\n", c.o_.leadId.c_str(), now.owner.c_str(), leadStatusText(now.status),
                now.nextDate.c_str(), escapeField(now.note).c_str());
    if (!changed) {
        // 跟进记录: the history, oldest first.
        for (const LeadChange& h : leads->leadHistory(id))
            std::printf("%s\t%s\t%s\t%s -> %s\t%s -> %s\t%s -> %s\t%s\n", when(h.atMs).c_str(),
                        h.who.empty() ? "(team rule)" : h.who.c_str(), h.action.c_str(), h.fromOwner.c_str(),
                        h.toOwner.c_str(), leadStatusText(h.fromStatus), leadStatusText(h.toStatus),
                        h.fromNext.c_str(), h.toNext.c_str(), escapeField(h.note).c_str());
    }
    return 0;
}

int teamRuleCommand(Context& c) {
    LeadStore* leads = leadsOf(c);
    if (!leads) return kIncomplete;
    std::string why;
    // Only the team's admin may set the rule; anyone else gets a usage error before anything is
    // written.
    if (!leads->mayManageLeads()) {
        std::fprintf(stderr, "collector-cli: --team-rule needs the team's admin login: %s is not\n",
                     leads->me().c_str());
        return kUsageError;
    }
    // On failure setLeadDays leaves its reason in why, which is printed on one line.
    if (!leads->setLeadDays(static_cast<int>(c.o_.teamRuleValue), why)) {
        std::fprintf(stderr, "collector-cli: %s\n", oneLine(why).c_str());
        return kIncomplete;
    }
    // A value of 0 means leads never return to the pool by themselves; any other value is the
    // number of unchanged days before they do.
    std::printf("lead-days %ld: %s\n", c.o_.teamRuleValue,
                c.o_.teamRuleValue == 0 ? "leads never go back to the pool by themselves"
                                        : "a lead its owner has not changed for that many days goes back to the pool");
    return 0;
}

int importCustomersCommand(Context& c) {
    // Without a store there is nothing to import into, and no message is printed here.
    if (!c.state_) return kIncomplete;
    std::vector<std::string> said;
    std::string why;
    if (!importCustomers(*c.state_, c.o_.customersFile, said, why)) {
        std::fprintf(stderr, "collector-cli: %s\n", oneLine(why).c_str());
        // The failure counts as a usage error when this login may not manage leads, and as
        // kIncomplete otherwise.
        return c.state_->leads() && !c.state_->leads()->mayManageLeads() ? kUsageError : kIncomplete;
    }
    // said holds the lines importCustomers reports; they go to stdout one per line.
    for (const std::string& line : said) std::printf("%s\n", line.c_str());
    return 0;
}

}  // namespace collector::cli
