#pragma once
// Leads: who on the team follows up which company, and what came of it.
//
// A lead is a company known by its login ID (用户账号, GBK as the rows keep
// it) across every keyword. It lives in tables of its own beside the keyword
// tables, which keep their twelve columns: a company with no lead row yet is
// a new lead nobody follows (Lead{} with version 0).
//
// Every change is decided by the store in one step: a take is one
// conditional write (the server's INSERT .. ON CONFLICT .. WHERE, the file's
// BEGIN IMMEDIATE transaction), so of two programs taking one lead at once
// exactly one owns it and the other is told who does. Changes name the
// version of the lead they were made on; a lead changed by someone else
// since is not overwritten: the change is refused with what changed.
// Only the owner (or, on a team's server, its admin) changes a lead's
// status, note and next date; each change is kept in an append-only history.
//
// The team's rule: a lead its owner has not changed for leadDays() days goes
// back to the pool by itself (0: never), and the history says so. The rule
// is applied by every read and change, against the store's clock.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace collector {

enum class LeadStatus : int {
    New = 0,         // 新线索
    Working = 1,     // 跟进中
    Interested = 2,  // 有意向
    Won = 3,         // 已成交
    Invalid = 4,     // 无效
    DoNotCall = 5,   // 勿扰
    Customer = 6,    // 已是客户
};
inline constexpr int kLeadStatusCount = 7;

// The status's caption (UTF-8), as shown and printed.
const char* leadStatusText(LeadStatus status);
// A caption, or its number 1-7 (the window's keys), or an English word
// (new, working, interested, won, invalid, donotcall, customer).
std::optional<LeadStatus> parseLeadStatus(const std::string& text);
// 勿扰 and 已是客户: left out of calling lists and exports unless asked for.
inline bool suppressedLeadStatus(LeadStatus s) {
    return s == LeadStatus::DoNotCall || s == LeadStatus::Customer;
}

struct Lead {
    std::string loginId;     // GBK
    std::string owner;       // UTF-8; empty: in the pool
    LeadStatus status = LeadStatus::New;
    std::string note;        // UTF-8, several lines
    std::string nextDate;    // YYYY-MM-DD or empty
    std::int64_t changedAtMs = 0;  // 最后更新: when (ms since the epoch) ...
    std::string changedBy;         // ... and by whom; empty before the first change
    std::int64_t version = 0;      // 0: no change kept yet
    // The first line of the note (the table's column).
    std::string noteFirstLine() const;
    bool operator==(const Lead&) const = default;
};

// One entry of a lead's history: who did what, from what to what.
struct LeadChange {
    std::int64_t atMs = 0;
    std::string who;     // UTF-8; "" for the team's rule
    std::string action;  // take, release, assign, update, lapse, customer
    std::string fromOwner, toOwner;
    LeadStatus fromStatus = LeadStatus::New, toStatus = LeadStatus::New;
    std::string fromNext, toNext;
    std::string note;  // the note after the change
};

// What a change sets; unset parts stay.
struct LeadEdit {
    std::optional<LeadStatus> status;
    std::optional<std::string> note;
    std::optional<std::string> nextDate;  // "" clears it
    bool empty() const { return !status && !note && !nextDate; }
};

struct LeadResult {
    enum Outcome {
        Done,
        Held,      // someone else owns it: `holder`
        NotOwner,  // in the pool: take it first (status, note, date)
        Stale,     // changed since `shown`: `changed` says what, `lead` is now
        Refused,   // this login may not (a viewer; assign by a non-admin); `error`
        Invalid,   // a date or owner that is not one; `error`
        Failed,    // the store could not be asked; `error`
    };
    Outcome outcome = Failed;
    Lead lead;                          // the lead as it is now
    std::string holder;                 // Held: the owner
    std::vector<std::string> changed;   // Stale: 跟进人, 状态, 备注, 下次跟进
    std::string error;                  // UTF-8
    explicit operator bool() const { return outcome == Done; }
    // One line for a person (UTF-8).
    std::string message() const;
};

// Leads changed since a mark, in the order they were changed.
struct LeadsSince {
    std::vector<Lead> leads;
    std::int64_t mark = 0;
};

// Matching customers: how many leads each rule matched.
struct CustomerMarks {
    std::size_t byMobile = 0, byTelephone = 0, byCompany = 0;
    std::size_t marked = 0;  // leads made 已是客户 (a lead matched twice counts once)
};

class LeadStore {
public:
    virtual ~LeadStore() = default;

    // Who this program is as a lead's owner: the login on a team's server,
    // the name set in the settings (the system user's until then) on a file.
    virtual std::string me() const = 0;
    // Whether this program changes anyone's lead (the team's admin).
    virtual bool leadAdmin() const = 0;
    // Whether it gives leads to others, marks customers and sets the rule:
    // the admin's on a team's server, the file's user on a file.
    virtual bool mayManageLeads() const { return leadAdmin(); }

    // The lead of `loginId` (a new one when none is kept); nothing when the
    // store cannot be read.
    virtual std::optional<Lead> lead(const std::string& loginId) = 0;
    // Every lead with a change kept, by login ID.
    virtual std::vector<Lead> leads() = 0;
    // Leads changed after `mark` (0: all), with the mark to ask from next.
    virtual LeadsSince leadsSince(std::int64_t mark) = 0;
    // The lead's history, oldest first.
    virtual std::vector<LeadChange> leadHistory(const std::string& loginId) = 0;

    // 我来跟进: the lead becomes mine when it is in the pool (or mine).
    virtual LeadResult take(const std::string& loginId, const Lead* shown = nullptr) = 0;
    // 放回公共池: the owner gives it back (an admin any).
    virtual LeadResult release(const std::string& loginId, const Lead* shown = nullptr) = 0;
    // An admin gives the lead to `owner` (empty: to the pool).
    virtual LeadResult assign(const std::string& loginId, const std::string& owner,
                              const Lead* shown = nullptr) = 0;
    // The owner's change of status, note, next date.
    virtual LeadResult update(const std::string& loginId, const LeadEdit& edit,
                              const Lead* shown = nullptr) = 0;
    // Makes each lead 已是客户 (an admin's, or the file's, import).
    virtual bool markCustomers(const std::vector<std::string>& loginIds, std::string& why) = 0;

    // The team's rule in days (0: never); setting it is an admin's.
    virtual int leadDays() = 0;
    virtual bool setLeadDays(int days, std::string& why) = 0;

    // The clock the rule is applied by (tests); null: the store's own.
    void setClock(std::function<std::int64_t()> nowMs) { clock_ = std::move(nowMs); }

protected:
    std::function<std::int64_t()> clock_;
};

// YYYY-MM-DD of a real day, or empty.
bool validLeadDate(const std::string& date);

// What a change does to a lead, decided the same way by both stores: from the
// lead as it is now, the change asked for, who asks and whether an admin.
// Done with `next` set (next.version unchanged; the store counts it), or the
// refusal. `changed` false: Done without anything to write (taking one's own).
enum class LeadAction { Take, Release, Assign, Update };
struct LeadAsk {
    LeadAction action = LeadAction::Take;
    const Lead* shown = nullptr;
    std::string assignee;  // Assign
    LeadEdit edit;         // Update
};
LeadResult decideLeadChange(const Lead& now, const LeadAsk& ask, const std::string& me, bool admin,
                            bool manager, Lead& next, bool& changed);
const char* leadActionWord(LeadAction action);
// What differs between two versions of a lead: 跟进人, 状态, 备注, 下次跟进.
std::vector<std::string> leadDifferences(const Lead& before, const Lead& after);

}  // namespace collector
