#pragma once
// The leads of the database file: MSysLeads (one row per login ID with a
// change kept), MSysLeadHistory (append-only) and MSysLeadRules (the team's
// rule), on a connection of their own to the file. Every change runs in one
// BEGIN IMMEDIATE transaction: read, decide (decideLeadChange), write, so of
// two programs changing one lead the second sees the first's change.

#include <mutex>
#include <string>

#include "store/lead_store.h"

struct sqlite3;

namespace collector {

class SqliteLeadStore final : public LeadStore {
public:
    // `readOnly`: a file on a network share (every change fails).
    SqliteLeadStore(std::string path, bool readOnly);
    ~SqliteLeadStore() override;
    SqliteLeadStore(const SqliteLeadStore&) = delete;
    SqliteLeadStore& operator=(const SqliteLeadStore&) = delete;

    // The owner's name of this program (tests; the settings' otherwise).
    void setMe(std::string name) { me_ = std::move(name); }

    std::string me() const override;
    // On the file, too, only a lead's owner changes it; the file's user
    // gives leads to others, marks customers and sets the rule.
    bool leadAdmin() const override { return false; }
    bool mayManageLeads() const override { return true; }

    std::optional<Lead> lead(const std::string& loginId) override;
    std::vector<Lead> leads() override;
    LeadsSince leadsSince(std::int64_t mark) override;
    std::vector<LeadChange> leadHistory(const std::string& loginId) override;

    LeadResult take(const std::string& loginId, const Lead* shown = nullptr) override;
    LeadResult release(const std::string& loginId, const Lead* shown = nullptr) override;
    LeadResult assign(const std::string& loginId, const std::string& owner,
                      const Lead* shown = nullptr) override;
    LeadResult update(const std::string& loginId, const LeadEdit& edit,
                      const Lead* shown = nullptr) override;
    bool markCustomers(const std::vector<std::string>& loginIds, std::string& why) override;

    int leadDays() override;
    bool setLeadDays(int days, std::string& why) override;

    std::string error() const;

private:
    bool open();  // under mutex_
    // open() for a change; false with `why` on a file that is only read.
    bool openForWriting(std::string& why);  // under mutex_
    std::int64_t now() const;
    LeadResult change(const std::string& loginId, const LeadAsk& ask);
    // Under an open write transaction: the rule applied; false on failure.
    bool lapse(std::int64_t at);
    // The rule applied in a transaction of its own when a lead is due.
    bool lapseIfDue();

    std::string path_;
    bool readOnly_;
    std::string me_;
    mutable std::mutex mutex_;
    sqlite3* db_ = nullptr;
    std::string error_;
};

}  // namespace collector
