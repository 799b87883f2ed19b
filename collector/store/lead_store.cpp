/*
 * Turns lead statuses to and from text, checks next-follow-up dates, and describes leads and
 * change results for people. decideLeadChange is where a take, release, assign or update is
 * judged: a store passes the lead as it reads it now and gets back the outcome and a `next` lead,
 * which it writes only on Done with `changed` true. leadDifferences feeds both the Stale outcome
 * and LeadResult::message, which joins its labels into one line.
 */
#include "store/lead_store.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <ctime>

namespace collector {
namespace {

// One row per status: its caption as shown and its English word as parseLeadStatus accepts it.
struct StatusName {
    LeadStatus status;
    const char* caption;
    const char* word;
};
// Rows are in the enum's order, so row i is the status whose value is i; leadStatusText indexes by
// that value and would give the wrong caption if the rows were reordered.
constexpr std::array<StatusName, kLeadStatusCount> kStatusNames = {{
    {LeadStatus::New, "新线索", "new"},
    {LeadStatus::Working, "跟进中", "working"},
    {LeadStatus::Interested, "有意向", "interested"},
    {LeadStatus::Won, "已成交", "won"},
    {LeadStatus::Invalid, "无效", "invalid"},
    {LeadStatus::DoNotCall, "勿扰", "donotcall"},
    {LeadStatus::Customer, "已是客户", "customer"},
}};

}  // namespace

const char* leadStatusText(LeadStatus status) {
    const int i = static_cast<int>(status);
    // A value outside 0-6, such as a cast from a bad stored number, gets an empty caption instead
    // of reading past the table.
    return i >= 0 && i < kLeadStatusCount ? kStatusNames[static_cast<std::size_t>(i)].caption : "";
}

std::optional<LeadStatus> parseLeadStatus(const std::string& text) {
    // The English word is matched loosely: spaces, '-' and '_' are dropped and letters lowered, so
    // "Do-Not Call" becomes "donotcall". Captions are compared with the text as given.
    std::string lower;
    for (const char c : text)
        if (c != ' ' && c != '-' && c != '_')
            lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const StatusName& s : kStatusNames)
        if (text == s.caption || lower == s.word) return s.status;
    // A single digit is the status's number counted from 1: "3" gives value 2, Interested. "0",
    // "8" or any longer number is no status.
    if (lower.size() == 1 && lower[0] >= '1' && lower[0] <= '7')
        return static_cast<LeadStatus>(lower[0] - '1');
    return std::nullopt;
}

std::string Lead::noteFirstLine() const {
    // Cuts at the first CR or LF, so a note with CRLF line ends loses its CR too; a one-line note
    // is returned whole.
    const std::size_t end = note.find_first_of("\r\n");
    return end == std::string::npos ? note : note.substr(0, end);
}

bool validLeadDate(const std::string& date) {
    // Empty means no next date and is accepted.
    if (date.empty()) return true;
    int y = 0, m = 0, d = 0;
    char tail = 0;
    // The shape is fixed first: ten characters with '-' at 4 and 7. sscanf must fill exactly three
    // fields, because a fourth conversion would mean trailing text.
    if (date.size() != 10 || date[4] != '-' || date[7] != '-' ||
        std::sscanf(date.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) != 3)
        return false;
    // sscanf's %d also accepts a sign or leading blanks, so each digit position is checked as
    // well: "+024-01-01" fails here.
    for (const std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (!std::isdigit(static_cast<unsigned char>(date[i]))) return false;
    // February allows 29 here; the leap rule below removes that day in other years.
    static const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (y < 1900 || m < 1 || m > 12 || d < 1 || d > days[m - 1]) return false;
    // Gregorian rule: 2024-02-29 and 2000-02-29 pass, while 2023-02-29 and 1900-02-29 fail.
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return !(m == 2 && d == 29 && !leap);
}

std::vector<std::string> leadDifferences(const Lead& before, const Lead& after) {
    std::vector<std::string> out;
    // Labels match those in LeadResult::changed. An empty owner or date is shown as (无), so each
    // arrow has two sides. The note is only named; its text is not repeated.
    if (before.owner != after.owner)
        out.push_back("跟进人 " + (before.owner.empty() ? std::string("(无)") : before.owner) + " → " +
                      (after.owner.empty() ? std::string("(无)") : after.owner));
    if (before.status != after.status)
        out.push_back(std::string("状态 ") + leadStatusText(before.status) + " → " +
                      leadStatusText(after.status));
    if (before.note != after.note) out.push_back("备注");
    if (before.nextDate != after.nextDate)
        out.push_back("下次跟进 " + (before.nextDate.empty() ? std::string("(无)") : before.nextDate) +
                      " → " + (after.nextDate.empty() ? std::string("(无)") : after.nextDate));
    return out;
}

std::string LeadResult::message() const {
    switch (outcome) {
    case Done:
        return "done";
    case Held:
        return holder + " 已在跟进 (" + holder + " follows this lead)";
    case NotOwner:
        return "这条线索无人跟进：请先点 我来跟进 (nobody follows this lead: take it first)";
    // Labels are joined with ", ". A lead last changed with no name is reported as changed by
    // 团队规则, the team's rule.
    case Stale: {
        std::string what;
        for (const auto& c : changed) what += (what.empty() ? "" : ", ") + c;
        return "这条线索已被 " + (lead.changedBy.empty() ? std::string("团队规则") : lead.changedBy) +
               " 修改 (changed since it was shown: " + what + ")";
    }
    case Refused:
    case Invalid:
    case Failed:
        return error;
    }
    // Reached only for a value outside the enum.
    return error;
}

}  // namespace collector

namespace collector {

// The words are the ones the history's action field uses for these four changes.
const char* leadActionWord(LeadAction action) {
    switch (action) {
    case LeadAction::Take: return "take";
    case LeadAction::Release: return "release";
    case LeadAction::Assign: return "assign";
    case LeadAction::Update: return "update";
    }
    return "";
}

LeadResult decideLeadChange(const Lead& now, const LeadAsk& ask, const std::string& me, bool admin,
                            bool manager, Lead& next, bool& changed) {
    LeadResult r;
    r.lead = now;
    next = now;
    changed = false;
    // The version check comes before any permission check, so a change made on an out-of-date view
    // is Stale even when it would otherwise be allowed. When versions differ but no shown field
    // does, 最后更新 is named so the list is never empty.
    if (ask.shown && ask.shown->version != now.version) {
        r.outcome = LeadResult::Stale;
        r.changed = leadDifferences(*ask.shown, now);
        if (r.changed.empty()) r.changed.push_back("最后更新");
        return r;
    }
    switch (ask.action) {
    case LeadAction::Take:
        // Taking a lead that is already mine is Done with changed false, so the store has nothing
        // to write.
        if (!now.owner.empty() && now.owner != me) {
            r.outcome = LeadResult::Held;
            r.holder = now.owner;
            return r;
        }
        next.owner = me;
        changed = now.owner != me;
        break;
    case LeadAction::Release:
        // Releasing a lead already in the pool is Done with nothing changed; an admin may release
        // anyone's lead.
        if (!now.owner.empty() && now.owner != me && !admin) {
            r.outcome = LeadResult::Held;
            r.holder = now.owner;
            return r;
        }
        next.owner.clear();
        changed = !now.owner.empty();
        break;
    case LeadAction::Assign:
        // Only `manager` is checked here, not the assignee; an empty assignee puts the lead back
        // in the pool.
        if (!manager) {
            r.outcome = LeadResult::Refused;
            r.error = "only the team's admin gives a lead to someone else";
            return r;
        }
        next.owner = ask.assignee;
        changed = now.owner != ask.assignee;
        break;
    case LeadAction::Update:
        // The date is checked before ownership, so a bad date is reported as Invalid even to
        // someone who may not change the lead.
        if (ask.edit.nextDate && !validLeadDate(*ask.edit.nextDate)) {
            r.outcome = LeadResult::Invalid;
            r.error = "下次跟进 must be a date YYYY-MM-DD: \"" + *ask.edit.nextDate + "\"";
            return r;
        }
        // A non-admin cannot edit a pool lead (NotOwner) or someone else's lead (Held); an admin
        // may edit either.
        if (now.owner.empty() && !admin) {
            r.outcome = LeadResult::NotOwner;
            return r;
        }
        if (now.owner != me && !admin) {
            r.outcome = LeadResult::Held;
            r.holder = now.owner;
            return r;
        }
        if (ask.edit.status) next.status = *ask.edit.status;
        if (ask.edit.note) next.note = *ask.edit.note;
        if (ask.edit.nextDate) next.nextDate = *ask.edit.nextDate;
        // Unset parts of the edit keep their current values. An edit whose values equal the
        // current ones is Done with changed false.
        changed = next.status != now.status || next.note != now.note || next.nextDate != now.nextDate;
        break;
    }
    // next.version is left as now's; counting the version is the store's job.
    r.outcome = LeadResult::Done;
    return r;
}

}  // namespace collector
