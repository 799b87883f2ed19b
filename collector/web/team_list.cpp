/*
 * Builds the team's merged list from the store or from given rows and answers the page's searches,
 * filters, sorts and per-day counts over it. read() gathers each keyword's rows and collection
 * times, drops failed rows, and hands them to fromRows(), which orders companies with
 * mergedRowOrder, takes each login ID's earliest collection time over all keywords, and counts
 * rows per local day per keyword. finish() then builds the one folded search text with its
 * per-company start offsets, plus each company's first day. After that the list is only read;
 * sortedBy() alone fills a cache, under sortMutex_, and query() combines the text search, the
 * plain filters, the lead filters and paging in one pass over the chosen order.
 */
#include "web/team_list.h"

#include <algorithm>
#include <ctime>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "export/merged_workbook.h"
#include "store/store.h"
#include "web/team_leads.h"
#include "web/web_text.h"

namespace collector::web {

// Converts milliseconds to whole seconds (truncating) and formats in the machine's local time
// zone; the buffer holds "YYYY-MM-DD" plus its terminator for any four-digit year.
std::string localDay(std::int64_t ms) {
    const std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

// Returns null with `why` set as soon as the store reports itself unreachable; otherwise never
// null.
std::shared_ptr<TeamList> TeamList::read(Store& store, std::string& why) {
    std::vector<std::string> keywords;
    std::vector<std::vector<ContactRecord>> rows;
    std::vector<std::vector<std::int64_t>> times;
    std::vector<std::vector<bool>> failed;
    for (const std::string& keyword : store.keywords()) {
        std::vector<ContactRecord> r = store.rows(keyword);
        const std::vector<RowState> states = store.rowStates(keyword);
        // Checked after both reads of the keyword, so a failure in either stops the whole read
        // rather than yielding a partial list.
        if (!store.unreachable().empty()) {
            why = store.unreachable();
            return nullptr;
        }
        std::vector<std::int64_t> t;
        std::vector<bool> f;
        // Times and failed flags are taken only when the states line up one-to-one with the rows;
        // otherwise both stay empty, meaning times not known and no row filtered out. A time of
        // zero or less is kept as 0, meaning not known.
        if (states.size() == r.size()) {
            for (const RowState& s : states) {
                t.push_back(s.collectedAtMs > 0 ? s.collectedAtMs : 0);
                f.push_back(s.failed);
            }
        }
        if (r.empty()) continue;  // as the merged workbook: a keyword without rows is left out
        keywords.push_back(keyword);
        rows.push_back(std::move(r));
        times.push_back(std::move(t));
        failed.push_back(std::move(f));
    }
    // Failed members hold empty fields: they are not companies of the list.
    for (std::size_t k = 0; k < rows.size(); ++k) {
        // Empty flags mean the states did not match the rows, so every row of this keyword is
        // kept.
        if (failed[k].empty()) continue;
        std::vector<ContactRecord> kept;
        std::vector<std::int64_t> keptTimes;
        for (std::size_t i = 0; i < rows[k].size(); ++i) {
            if (failed[k][i]) continue;
            kept.push_back(std::move(rows[k][i]));
            keptTimes.push_back(times[k][i]);
        }
        rows[k] = std::move(kept);
        times[k] = std::move(keptTimes);
    }
    return fromRows(keywords, rows, times);
}

// `collectedMs[k]` may be shorter than `rows[k]` or empty; a row past its end counts as time 0
// (not known). `rows` and `keywordsGbk` must have the same length.
std::shared_ptr<TeamList> TeamList::fromRows(const std::vector<std::string>& keywordsGbk,
                                             const std::vector<std::vector<ContactRecord>>& rows,
                                             const std::vector<std::vector<std::int64_t>>& collectedMs) {
    auto list = std::make_shared<TeamList>();
    std::vector<KeywordRows> merged;
    merged.reserve(keywordsGbk.size());
    for (std::size_t k = 0; k < keywordsGbk.size(); ++k) {
        list->keywordsUtf8_.push_back(displayText(keywordsGbk[k]));
        list->keywordsGbk_.push_back(keywordsGbk[k]);
        merged.push_back({keywordsGbk[k], rows[k], {}});
    }
    // The earliest collection of each login ID over every keyword.
    std::unordered_map<std::string_view, std::int64_t> earliest;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        for (std::size_t i = 0; i < rows[k].size(); ++i) {
            const std::string& id = rows[k][i][kLoginId];
            const std::int64_t t = i < collectedMs[k].size() ? collectedMs[k][i] : 0;
            if (id.empty() || t <= 0) continue;
            auto [it, made] = earliest.emplace(id, t);
            if (!made && t < it->second) it->second = t;
        }
    }
    // Each (k, i) pair names row i of keyword k; companies_ follows this order, and that is the
    // list's default order.
    const auto order = mergedRowOrder(merged);
    list->companies_.reserve(order.size());
    for (const auto& [k, i] : order) {
        ListCompany c;
        c.record = rows[k][i];
        c.keyword = static_cast<std::uint32_t>(k);
        c.keywordFirstMs = i < collectedMs[k].size() ? collectedMs[k][i] : 0;
        const std::string& id = c.record[kLoginId];
        auto e = id.empty() ? earliest.end() : earliest.find(id);
        // A company without a login ID, or whose ID has no known time under any keyword, falls
        // back to its own keyword's time, which may itself be 0.
        c.firstMs = e != earliest.end() ? e->second : c.keywordFirstMs;
        list->companies_.push_back(std::move(c));
    }
    // Counts every row given under its keyword, whether or not mergedRowOrder kept it as a
    // company, so a login ID seen under two keywords counts once under each.
    list->keywordDays_.resize(rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k)
        for (std::size_t i = 0; i < rows[k].size(); ++i)
            if (i < collectedMs[k].size() && collectedMs[k][i] > 0)
                ++list->keywordDays_[k][localDay(collectedMs[k][i])];
    list->finish();
    return list;
}

// Company i's haystack is every field in UTF-8 followed by '\x1f', then its keyword name, folded
// and ended by '\n'; starts_ gets one extra entry at the end so company i's text is always
// [starts_[i], starts_[i+1]).
void TeamList::finish() {
    days_.reserve(companies_.size());
    starts_.reserve(companies_.size() + 1);
    for (ListCompany& c : companies_) {
        starts_.push_back(text_.size());
        std::string h;
        for (std::size_t f = 0; f < kContactFieldCount; ++f) {
            h += displayText(c.record[f]);
            h += '\x1f';
        }
        h += keywordsUtf8_[c.keyword];
        text_ += foldedForSearch(h);
        text_ += '\n';
        c.hasMobile = !c.record[kMobile].empty();
        days_.push_back(c.firstMs > 0 ? localDay(c.firstMs) : std::string());
    }
    starts_.push_back(text_.size());
}

// Builds each (column, descending) order at most once and caches it; the returned reference stays
// valid because entries are never removed and std::map nodes do not move. The lock makes
// concurrent queries share one build.
const std::vector<std::uint32_t>& TeamList::sortedBy(int column, bool descending) const {
    std::lock_guard lock(sortMutex_);
    auto it = sorted_.find({column, descending});
    if (it != sorted_.end()) return it->second;
    std::vector<std::uint32_t> order(companies_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
    const auto cell = [&](std::uint32_t i) -> const std::string& {
        // Column 12 sorts by the keyword's GBK name; 0..11 index the record's fields directly, so
        // the caller must keep `column` in 0..12.
        return column == 12 ? keywordsGbk_[companies_[i].keyword]
                            : companies_[i].record[static_cast<std::size_t>(column)];
    };
    // GBK byte order puts the common characters in pinyin order.
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        const std::string& x = cell(a);
        const std::string& y = cell(b);
        // Empty cells go after non-empty ones before `descending` is applied, so they stay last
        // both ways; stable_sort keeps equal cells in list order.
        if (x.empty() != y.empty()) return y.empty();
        return descending ? y < x : x < y;
    });
    return sorted_.emplace(std::make_pair(column, descending), std::move(order)).first->second;
}

ListPage TeamList::query(const ListQuery& q, bool all, const TeamLeads* leads) const {
    // The words to find, folded like the haystacks.
    std::vector<std::string> words;
    {
        // Blanks and control characters (the haystack's separator among
        // them) part words.
        std::string word;
        for (const char c : foldedForSearch(q.text)) {
            // Every byte at or below 0x20, and DEL, ends a word, so no word can hold '\x1f' or
            // '\n' and a match never spans two fields or two companies.
            if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) {
                if (!word.empty()) words.push_back(std::move(word));
                word.clear();
            } else {
                word += c;
            }
        }
        if (!word.empty()) words.push_back(std::move(word));
    }
    long keyword = -1;
    if (!q.keyword.empty()) {
        const auto it = std::find(keywordsUtf8_.begin(), keywordsUtf8_.end(), q.keyword);
        // An unknown keyword name matches nothing: an empty page with total 0.
        if (it == keywordsUtf8_.end()) return {};
        keyword = it - keywordsUtf8_.begin();
    }
    // The companies holding the longest word: one pass over all the text.
    std::vector<char> found;
    if (!words.empty()) {
        // Only the longest word gets the full-text scan, as likely the rarest; the shorter words
        // are checked per company later.
        std::sort(words.begin(), words.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
        found.assign(companies_.size(), 0);
        const std::boyer_moore_horspool_searcher searcher(words[0].begin(), words[0].end());
        auto from = text_.begin();
        for (;;) {
            const auto at = std::search(from, text_.end(), searcher);
            if (at == text_.end()) break;
            const std::size_t offset = static_cast<std::size_t>(at - text_.begin());
            const std::size_t i = static_cast<std::size_t>(
                std::upper_bound(starts_.begin(), starts_.end(), offset) - starts_.begin() - 1);
            found[i] = 1;
            // One hit marks the company, so the scan jumps to the next company's start instead of
            // looking for more hits inside this one.
            from = text_.begin() + static_cast<std::ptrdiff_t>(starts_[i + 1]);  // the next company
        }
    }
    // Without `leads`, or with every lead filter at its default (kEveryStatus, no owner, no pool,
    // due or untouched), passesLead is never called.
    const bool leadFilter = leads && (q.status != kEveryStatus || !q.owner.empty() || q.pool || q.due || q.untouched);
    const auto passesLead = [&](std::size_t i) {
        const Lead* l = leads->of(i);
        // A company without a login ID is no lead: shown only when no lead is asked for.
        if (!l)
            return (q.status == kUsualStatuses || q.status == kEveryStatus) && q.owner.empty() && !q.pool &&
                   !q.due && !q.untouched;
        // kUsualStatuses rejects the statuses suppressedLeadStatus names; kEveryStatus accepts
        // all; any other value must equal the lead's status exactly.
        if (q.status == kUsualStatuses ? suppressedLeadStatus(l->status)
                                       : q.status != kEveryStatus && static_cast<int>(l->status) != q.status)
            return false;
        if (!q.owner.empty() && l->owner != q.owner) return false;
        if (q.pool && !l->owner.empty()) return false;
        if (q.due && !leads->due(i)) return false;
        if (q.untouched && !leads->untouched(i)) return false;
        return true;
    };
    const auto passes = [&](std::size_t i) {
        const ListCompany& c = companies_[i];
        if (keyword >= 0 && static_cast<long>(c.keyword) != keyword) return false;
        if (q.mobileOnly && !c.hasMobile) return false;
        if (!q.day.empty() && days_[i] != q.day) return false;
        if (leadFilter && !passesLead(i)) return false;
        if (words.empty()) return true;
        const std::string_view own(text_.data() + starts_[i], starts_[i + 1] - starts_[i]);
        const std::string_view lead = leads ? leads->searchText(i) : std::string_view();
        // The longest word counts as found in the company's fields (from the scan) or in its lead
        // cells; each other word may be in either, but each word must sit whole inside one of the
        // two texts.
        if (!found[i] && lead.find(words[0]) == std::string_view::npos) return false;
        for (std::size_t w = 1; w < words.size(); ++w)
            if (own.find(words[w]) == std::string_view::npos && lead.find(words[w]) == std::string_view::npos)
                return false;
        return true;
    };
    // A sort column outside 0..12 falls back to the list's own order.
    const bool sorted = q.sortColumn >= 0 && q.sortColumn <= 12;
    const std::vector<std::uint32_t>* order = sorted ? &sortedBy(q.sortColumn, q.descending) : nullptr;
    const std::size_t n = companies_.size();
    ListPage page;
    // Paging counts only companies that pass: page 2 with pageSize 50 keeps passing companies 100
    // to 149, while total still counts all of them.
    const std::size_t first = q.page * q.pageSize;
    const std::size_t last = first + q.pageSize;
    for (std::size_t k = 0; k < n; ++k) {
        std::size_t at = k;
        if (order) at = (*order)[k];
        if (!passes(at)) continue;
        if (all || (page.total >= first && page.total < last)) page.rows.push_back(at);
        ++page.total;
    }
    return page;
}

// Steps back whole 24-hour spans from `todayMs`; when two steps land on the same local day it is
// kept once, so `days` can end up shorter than asked.
TeamList::DayCounts TeamList::newPerDay(std::int64_t todayMs, int days) const {
    DayCounts out;
    std::map<std::string, std::size_t> index;
    for (int d = days - 1; d >= 0; --d) {
        const std::string day = localDay(todayMs - static_cast<std::int64_t>(d) * 86400000);
        if (!index.count(day)) {
            index[day] = out.days.size();
            out.days.push_back(day);
        }
    }
    // The "" row counts merged companies by their earliest day over all keywords, each once; the
    // per-keyword rows count collected rows under each keyword, so the two need not add up.
    out.counts[""].assign(out.days.size(), 0);
    for (std::size_t k = 0; k < keywordsUtf8_.size(); ++k) {
        std::vector<std::size_t>& counts = out.counts[keywordsUtf8_[k]];
        counts.assign(out.days.size(), 0);
        for (const auto& [day, n] : keywordDays_[k]) {
            auto it = index.find(day);
            if (it != index.end()) counts[it->second] += n;
        }
    }
    for (std::size_t i = 0; i < companies_.size(); ++i) {
        if (!days_[i].empty()) {
            auto it = index.find(days_[i]);
            if (it != index.end()) ++out.counts[""][it->second];
        }
    }
    return out;
}

}  // namespace collector::web
