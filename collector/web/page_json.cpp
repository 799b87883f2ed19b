/*
 * Turns a request's parameters into a ListQuery and renders TeamList results as the JSON text the
 * page's script reads. listQueryFrom clamps or drops each parameter, so any request yields a
 * usable query. listJson runs that query, runs it again on the last page when the asked page lies
 * past the end, and writes the counts, column names, optional lead data and rows. newJson writes
 * the per-day counts of new companies, one series in all and one per keyword. Text goes through
 * appendJsonString and numbers through std::to_string.
 */
#include "web/page_json.h"

#include <charconv>

#include "web/web_text.h"

namespace collector::web {
namespace {

// The whole text must be a number in [min, max]; empty, partly numeric or out-of-range text gives
// the fallback, e.g. sort "13" gives -1 and page "x" gives 0.
long number(const std::string& text, long fallback, long min, long max) {
    long v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v < min || v > max) return fallback;
    return v;
}

bool validDay(const std::string& d) {
    // Ten characters with '-' at positions 4 and 7 and digits elsewhere; only the shape is
    // checked, and any other text clears the day filter.
    if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
    for (std::size_t i = 0; i < d.size(); ++i)
        if (i != 4 && i != 7 && (d[i] < '0' || d[i] > '9')) return false;
    return true;
}

// Writes the counts as a JSON array; an empty vector gives "[]".
void appendCounts(std::string& out, const std::vector<std::size_t>& counts) {
    out += '[';
    for (std::size_t i = 0; i < counts.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(counts[i]);
    }
    out += ']';
}

}  // namespace

ListQuery listQueryFrom(const std::function<std::string(const char*)>& param) {
    ListQuery q;
    q.text = param("q");
    // Search text and owner are cut to 200 bytes, keeping long parameters from reaching the query
    // whole.
    if (q.text.size() > 200) q.text.resize(200);
    q.mobileOnly = param("mobile") == "1";
    q.keyword = param("keyword");
    q.day = param("day");
    if (!validDay(q.day)) q.day.clear();
    // -1 is both the default and the value for a missing or bad sort; 0 to 12 are accepted.
    q.sortColumn = static_cast<int>(number(param("sort"), -1, -1, 12));
    q.descending = param("desc") == "1";
    q.page = static_cast<std::size_t>(number(param("page"), 0, 0, 100000000));
    const std::string status = param("status");
    // "all" maps to kEveryStatus, a number from 0 to kLeadStatusCount - 1 picks one status, and
    // anything else, a missing value included, gives kUsualStatuses.
    q.status = status == "all" ? kEveryStatus
                               : static_cast<int>(number(status, kUsualStatuses, 0, kLeadStatusCount - 1));
    q.owner = param("owner");
    if (q.owner.size() > 200) q.owner.resize(200);
    q.pool = param("pool") == "1";
    q.due = param("due") == "1";
    q.untouched = param("untouched") == "1";
    return q;
}

std::string listJson(const TeamList& list, ListQuery q, const TeamLeads* leads) {
    ListPage page = list.query(q, false, leads);
    // Rounded up with at least one page: total 45 with pageSize 20 gives 3 pages, total 0 gives 1.
    const std::size_t pages = page.total == 0 ? 1 : (page.total + q.pageSize - 1) / q.pageSize;
    // A page past the end becomes the last one and the query runs again, so asking page 7 of 3
    // returns and reports page 2; `q` is a copy, so the caller's query is unchanged.
    if (q.page >= pages) {
        q.page = pages - 1;
        page = list.query(q, false, leads);
    }
    std::string out = "{\"total\":" + std::to_string(page.total) + ",\"page\":" + std::to_string(q.page) +
                      ",\"pages\":" + std::to_string(pages) + ",\"pageSize\":" + std::to_string(q.pageSize) +
                      ",\"keywords\":[";
    for (std::size_t k = 0; k < list.keywords().size(); ++k) {
        if (k) out += ',';
        appendJsonString(out, list.keywords()[k]);
    }
    out += "],\"columns\":[";
    for (std::size_t c = 0; c < kContactFieldCount; ++c) {
        if (c) out += ',';
        appendJsonString(out, kContactColumnNamesUtf8[c]);
    }
    out += ']';
    if (leads) {
        out += ",\"leadColumns\":[\"跟进人\",\"状态\",\"下次跟进\",\"备注\"],\"statuses\":[";
        for (int s = 0; s < kLeadStatusCount; ++s) {
            if (s) out += ',';
            appendJsonString(out, leadStatusText(static_cast<LeadStatus>(s)));
        }
        out += "],\"owners\":[";
        for (std::size_t o = 0; o < leads->owners().size(); ++o) {
            if (o) out += ',';
            appendJsonString(out, leads->owners()[o]);
        }
        out += ']';
    }
    out += ",\"rows\":[";
    for (std::size_t r = 0; r < page.rows.size(); ++r) {
        // The page's rows are indexes into list.companies(), the same indexes leads->of takes
        // below.
        const ListCompany& c = list.companies()[page.rows[r]];
        if (r) out += ',';
        out += "{\"keyword\":";
        appendJsonString(out, list.keywords()[c.keyword]);
        out += ",\"first\":";
        // A firstMs of zero or less gives an empty day text.
        appendJsonString(out, c.firstMs > 0 ? localDay(c.firstMs) : std::string());
        out += ",\"fields\":[";
        for (std::size_t f = 0; f < kContactFieldCount; ++f) {
            if (f) out += ',';
            appendJsonString(out, displayText(c.record[f]));
        }
        out += ']';
        if (leads) {
            out += ",\"lead\":";
            // A company with no lead record gets null in place of the object.
            if (const Lead* l = leads->of(page.rows[r])) {
                out += "{\"owner\":";
                appendJsonString(out, l->owner);
                out += ",\"status\":";
                appendJsonString(out, leadStatusText(l->status));
                out += ",\"next\":";
                appendJsonString(out, l->nextDate);
                out += ",\"note\":";
                appendJsonString(out, l->noteFirstLine());
                out += ",\"noteAll\":";
                appendJsonString(out, l->note);
                out += '}';
            } else {
                out += "null";
            }
        }
        out += '}';
    }
    out += "]}";
    return out;
}

std::string newJson(const TeamList& list, std::int64_t nowMs) {
    const TeamList::DayCounts counts = list.newPerDay(nowMs);
    std::string out = "{\"days\":[";
    for (std::size_t i = 0; i < counts.days.size(); ++i) {
        if (i) out += ',';
        appendJsonString(out, counts.days[i]);
    }
    out += "],\"all\":";
    // Series are looked up with at(), so the counts must hold the empty key, written as "all", and
    // an entry for each keyword.
    appendCounts(out, counts.counts.at(""));
    out += ",\"keywords\":[";
    bool first = true;
    for (const std::string& k : list.keywords()) {
        if (!first) out += ',';
        first = false;
        out += "{\"name\":";
        appendJsonString(out, k);
        out += ",\"counts\":";
        appendCounts(out, counts.counts.at(k));
        out += '}';
    }
    out += "]}";
    return out;
}

}  // namespace collector::web
