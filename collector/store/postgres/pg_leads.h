#pragma once
// The team's leads on the server (the tables of schema version 7), on a
// session of their own, opened on first use. Each change runs in one
// transaction under the leads' advisory lock (so changes are numbered in
// commit order): the team's rule first, then one conditional INSERT .. ON
// CONFLICT .. DO UPDATE .. WHERE that writes only over the version the
// decision was made on. The server's guard (lead_guard) enforces the same
// rights for any other client: a login other than the admin takes leads from
// the pool and changes only its own.

#include <memory>
#include <mutex>
#include <string>

#include "store/lead_store.h"
#include "store/store.h"

namespace collector::pg {

class PgConnection;

class PgLeadStore final : public LeadStore {
public:
    PgLeadStore(std::string location, std::string schema, std::string login, StoreAccess access);
    ~PgLeadStore() override;

    std::string me() const override { return login_; }
    bool leadAdmin() const override { return access_ == StoreAccess::Full; }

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
    PgConnection& connection();  // under mutex_
    LeadResult change(const std::string& loginId, const LeadAsk& ask);
    // The rule applied (when a lead is due), under the lock of the leads.
    void lapse(PgConnection& c, std::int64_t at);
    // The same in a transaction of its own, by the store's clock (reads).
    void lapseNow(PgConnection& c);
    std::int64_t now(PgConnection& c);

    std::string location_;
    std::string schema_;
    std::string s_;  // quoted
    std::string login_;
    StoreAccess access_;
    mutable std::mutex mutex_;
    std::unique_ptr<PgConnection> connection_;
    std::string error_;
};

// Grants the team's roles their rights on the leads: viewers read, workers
// take and change (the guard narrows it to their own), the admin everything.
void grantLeadRights(PgConnection& c, const std::string& schema);

}  // namespace collector::pg
