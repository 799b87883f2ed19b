#pragma once
// The leads in exports: with 包含跟进信息 (--with-leads) each row gets the
// lead columns after the twelve (跟进人, 跟进状态, 下次跟进, 备注: the status
// heading says whose status it is, beside the 状态 column of failed rows);
// rows of 勿扰 and 已是客户 leads are left out unless asked for
// (--with-suppressed).

#include <array>
#include <string>
#include <unordered_map>

#include "common/contact_record.h"
#include "store/lead_store.h"

namespace collector {

struct KeywordRows;

inline constexpr std::size_t kLeadColumnCount = 4;
inline constexpr std::array<const char*, kLeadColumnCount> kLeadHeadingsUtf8 = {"跟进人", "跟进状态",
                                                                                "下次跟进", "备注"};

// Every kept lead by login ID (GBK), as read once for an export or a view.
class LeadTable {
public:
    LeadTable() = default;
    explicit LeadTable(const std::vector<Lead>& leads);
    // The lead of a row's company; a row of no company kept: a new lead.
    const Lead* find(const ContactRecord& row) const;
    bool suppressed(const ContactRecord& row) const;
    // The lead cells of a row (UTF-8): a row without a login ID has none.
    std::array<std::string, kLeadColumnCount> cells(const ContactRecord& row) const;
    std::size_t size() const { return byLogin_.size(); }

private:
    std::unordered_map<std::string, Lead> byLogin_;
};

// Takes the rows of suppressed leads out of `rows` (their failed flags with
// them); returns how many went.
std::size_t dropSuppressed(KeywordRows& rows, const LeadTable& leads);

}  // namespace collector
