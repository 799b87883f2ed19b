#pragma once
// The team's leads as the window shows them: every lead kept in the store,
// by login ID, read once when the store opens and then kept up to date by the
// store watch (changes of anyone on the team) and by this window's own
// changes. Every task view's lead columns read from here. UI thread only.

#include <QObject>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/lead_store.h"

namespace collector {

class LeadBook : public QObject {
    Q_OBJECT
public:
    // The lead columns after the untitled one: 跟进人, 状态, 下次跟进, 备注.
    enum Column { Owner = 0, Status = 1, NextDate = 2, Note = 3 };
    static constexpr int kColumns = 4;

    explicit LeadBook(QObject* parent = nullptr);

    // Every lead anew (the store opened); `me` is who this program is.
    void reset(std::vector<Lead> leads, std::string me);
    // Leads changed (by anyone): newer versions replace older ones.
    void apply(const std::vector<Lead>& leads);

    const std::string& me() const { return me_; }
    // The lead of a login ID (GBK), null when none is kept (a new lead).
    const Lead* find(std::string_view loginId) const;
    // A lead's cell (UTF-8); a row without a login ID has none, a company
    // without a kept lead is 新线索.
    std::string_view cell(std::string_view loginId, int column) const;
    // Any lead 勿扰 or 已是客户 (some rows are hidden unless asked for).
    bool anySuppressed() const { return suppressed_ > 0; }
    std::size_t size() const { return leads_.size(); }
    void forEach(const std::function<void(const Lead&)>& f) const;

    // A kept lead with its note's first line. Entries stay where they are
    // (changes replace their contents) until the next reset().
    struct Entry {
        Lead lead;
        std::string firstLine;
    };
    const Entry* entry(std::string_view loginId) const;
    // Counts every reset() and every apply() that added a lead: a company
    // looked up before without one may have one now (a change of a kept
    // lead changes its entry in place).
    std::uint64_t generation() const { return generation_; }
    // The cell `column` of a kept lead (null: a company with none).
    static std::string_view cellOf(const Entry* e, int column);

signals:
    // Login IDs (GBK) whose lead changed; empty: all of them (a reset).
    void leadsChanged(const std::vector<std::string>& loginIds);

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    // False when not newer than the one kept; `added`: a new entry.
    bool put(const Lead& lead, bool& added);

    std::unordered_map<std::string, Entry, Hash, std::equal_to<>> leads_;
    std::string me_;
    std::size_t suppressed_ = 0;
    std::uint64_t generation_ = 0;
};

}  // namespace collector
