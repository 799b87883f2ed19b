#pragma once
// The team's merged list as the page shows it: every keyword's rows read
// through the store, each member once (mergedRowOrder: failed rows left out,
// a login ID at its first keyword), with what searching, filtering, sorting
// and the 新增 counts need. A TeamList is read whole and then only read, so
// any number of requests share one; TeamListFeed makes a new one when the
// store changes.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/contact_record.h"

namespace collector {
class Store;
}

namespace collector::web {

struct ListCompany {
    ContactRecord record;          // GBK, as stored
    std::uint32_t keyword = 0;     // index into TeamList::keywords
    // When it was first collected (ms since 1970, UTC): under its keyword,
    // and in the team's list (the earliest of its keywords); 0: not known.
    std::int64_t keywordFirstMs = 0;
    std::int64_t firstMs = 0;
    bool hasMobile = false;
};

class TeamLeads;

// A lead status filter beyond the seven: every status but 勿扰 and 已是客户
// (as the window shows them), or every status.
inline constexpr int kUsualStatuses = -1;
inline constexpr int kEveryStatus = 7;

// What the page asks of the list.
struct ListQuery {
    std::string text;       // words (UTF-8) each found in some field or lead cell; empty: all
    bool mobileOnly = false;
    std::string keyword;    // UTF-8; empty: every keyword
    std::string day;        // YYYY-MM-DD: only companies first collected that day (local time)
    // The lead filters (with the leads given to query()): a status 0..6,
    // kUsualStatuses or kEveryStatus; one owner (UTF-8) or the pool; due
    // (TeamLeads::due); left untouched past the team's rule (TeamLeads::untouched).
    int status = kUsualStatuses;
    std::string owner;
    bool pool = false;
    bool due = false;
    bool untouched = false;
    int sortColumn = -1;    // 0..11 a field, 12 the keyword, -1 the list's order
    bool descending = false;
    std::size_t page = 0;   // 0-based
    std::size_t pageSize = 50;
};

struct ListPage {
    std::size_t total = 0;            // companies that pass the filters
    std::vector<std::size_t> rows;    // indexes into TeamList::companies, the page's
};

// The local calendar day of `ms` as YYYY-MM-DD.
std::string localDay(std::int64_t ms);

class TeamList {
public:
    // Reads every keyword of `store`; false with `why` when one could not be read.
    static std::shared_ptr<TeamList> read(Store& store, std::string& why);
    // From rows already at hand (tests, benchmarks): per keyword its rows and
    // the first-collected times of its rows (empty: not known).
    static std::shared_ptr<TeamList> fromRows(
        const std::vector<std::string>& keywordsGbk, const std::vector<std::vector<ContactRecord>>& rows,
        const std::vector<std::vector<std::int64_t>>& collectedMs);

    const std::vector<std::string>& keywords() const { return keywordsUtf8_; }
    const std::vector<ListCompany>& companies() const { return companies_; }

    // The companies that pass `q`, in its order: the page asked for, or all
    // of them (`all`: downloads). With `leads` (made for this list) the lead
    // filters apply and the words are looked for in the lead cells too.
    ListPage query(const ListQuery& q, bool all = false, const TeamLeads* leads = nullptr) const;

    // Companies first collected per local day, for the `days` days up to
    // `todayMs`' day: "" (the team's list) and each keyword.
    struct DayCounts {
        std::vector<std::string> days;                         // oldest first
        std::map<std::string, std::vector<std::size_t>> counts;  // keyword (UTF-8; "" all) -> per day
    };
    DayCounts newPerDay(std::int64_t todayMs, int days = 30) const;

private:
    void finish();
    // The list's order by `column`, ascending or descending, empty cells
    // last either way, equal cells in the list's order.
    const std::vector<std::uint32_t>& sortedBy(int column, bool descending) const;

    std::vector<std::string> keywordsUtf8_;
    std::vector<std::string> keywordsGbk_;  // for sorting, as the fields are
    std::vector<ListCompany> companies_;
    // Every company's fields as UTF-8, ASCII folded, '\x1f' between fields
    // and '\n' between companies (a search word holds neither); company i's
    // text begins at starts_[i].
    std::string text_;
    std::vector<std::size_t> starts_;
    std::vector<std::string> days_;  // each company's first day (local), "" when not known
    // Per keyword: its rows first collected per local day.
    std::vector<std::map<std::string, std::size_t>> keywordDays_;
    mutable std::mutex sortMutex_;
    mutable std::map<std::pair<int, bool>, std::vector<std::uint32_t>> sorted_;
};

}  // namespace collector::web
