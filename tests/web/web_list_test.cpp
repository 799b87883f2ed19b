// The merged list as the page asks it: each member once, searched in every
// field, filtered, sorted with empty cells last, paged; companies new per
// day; and the query a request's parameters make.

#include <gtest/gtest.h>

#include <map>

#include "common/gbk_text.h"
#include "web/page_json.h"
#include "web/team_list.h"

namespace collector::web {
namespace {

// 24 × 3600 × 1000 milliseconds.
constexpr std::int64_t kDay = 86400000;
// Noon today, local time, as ms since 1970: days before it stay whole days.
std::int64_t noonToday() {
    // Stepping back an hour at a time, t ends in the previous local day. For a now of 15:20: 14:20
    // … 00:20 are still today, 23:20 is not, and 23:20 + 1 h + 12 h gives 12:20. Whole days
    // subtracted from noon still land on the intended date if the clock offset shifts by an hour.
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    std::int64_t t = now;
    while (localDay(t) == localDay(now)) t -= 3600000;
    return t + 3600000 + 12 * 3600000;  // the day's first hour, plus twelve
}

// The mobile defaults to empty, so only rows given a number pass the mobile filter. Every row gets
// the same mixed Chinese/ASCII address, so an address search matches all of them.
ContactRecord company(const char* nameUtf8, const char* login, const char* mobile = "") {
    ContactRecord r;
    r[kCompany] = gbk::fromUtf8(nameUtf8);
    r[kLoginId] = login;
    r[kMobile] = mobile;
    r[kAddress] = gbk::fromUtf8("杭州 Xihu");
    return r;
}

class WebList : public ::testing::Test {
protected:
    // The third argument gives each row its first-collected time, aligned with the rows. c's 0 is
    // a time the counts below treat as unknown, and e at 40 days ago falls outside the 30-day
    // window.
    void SetUp() override {
        today_ = noonToday();
        // 灯具: a, b, c; 服装: b again (one company), d, and e without a login.
        list_ = TeamList::fromRows(
            {gbk::fromUtf8("灯具"), gbk::fromUtf8("服装")},
            {{company("阿尔法灯具", "a", "13800000001"), company("贝塔照明", "b"), company("", "c")},
             {company("贝塔照明", "b", "13800000002"), company("德尔塔服饰", "d"), company("无账号", "")}},
            {{today_, today_ - kDay, 0}, {today_ - 3 * kDay, today_, today_ - 40 * kDay}});
    }
    // query returns indices into companies(), not records; the name is turned back from GBK so the
    // expectations can be UTF-8 literals.
    std::vector<std::string> names(const ListQuery& q) const {
        std::vector<std::string> out;
        for (const std::size_t i : list_->query(q).rows) out.push_back(gbk::toUtf8(list_->companies()[i].record[kCompany]));
        return out;
    }
    std::int64_t today_ = 0;
    std::shared_ptr<TeamList> list_;
};

TEST_F(WebList, EachMemberOnceUnderItsFirstKeyword) {
    // Five rows for six inputs: b is merged and kept at its first place. c is kept though its name
    // is empty, and e is kept though it has no login.
    EXPECT_EQ(names({}), (std::vector<std::string>{"阿尔法灯具", "贝塔照明", "", "德尔塔服饰", "无账号"}));
    const ListCompany& b = list_->companies()[1];
    EXPECT_EQ(list_->keywords()[b.keyword], "灯具");
    // First collected: the earliest of its keywords (服装's, three days ago).
    EXPECT_EQ(b.firstMs, today_ - 3 * kDay);
    // keywordFirstMs is the time under its own keyword 灯具 (yesterday), while firstMs is the
    // minimum over all keywords.
    EXPECT_EQ(b.keywordFirstMs, today_ - kDay);
}

TEST_F(WebList, SearchFiltersAndSort) {
    // b counts as without a mobile because the merged record is its 灯具 row; the number is only in
    // its 服装 row. "xihu" matches the "Xihu" in every address. "照明\x1f" matches because the control
    // character only splits words.
    const struct {
        const char* what;
        ListQuery q;
        std::vector<std::string> expected;
    } cases[] = {
        {"a word of a name", {.text = "照明"}, {"贝塔照明"}},
        {"ASCII case folded", {.text = "xihu"}, {"阿尔法灯具", "贝塔照明", "", "德尔塔服饰", "无账号"}},
        {"every word must be found", {.text = "杭州 阿尔法"}, {"阿尔法灯具"}},
        {"a login ID", {.text = "d"}, {"德尔塔服饰"}},
        {"the keyword is searched too", {.text = "服装"}, {"德尔塔服饰", "无账号"}},
        {"no match", {.text = "不存在"}, {}},
        {"not across fields", {.text = "灯具杭州"}, {}},
        {"control characters part words", {.text = "照明\x1f"}, {"贝塔照明"}},
        {"有手机", {.mobileOnly = true}, {"阿尔法灯具"}},
        {"one keyword", {.keyword = "服装"}, {"德尔塔服饰", "无账号"}},
        {"an unknown keyword", {.keyword = "茶叶"}, {}},
        {"by name, empty last", {.sortColumn = kCompany}, {"阿尔法灯具", "贝塔照明", "德尔塔服饰", "无账号", ""}},
        {"by name descending, empty still last",
         {.sortColumn = kCompany, .descending = true},
         {"无账号", "德尔塔服饰", "贝塔照明", "阿尔法灯具", ""}},
        {"by keyword keeps the list's order within one", {.sortColumn = 12, .descending = true},
         {"德尔塔服饰", "无账号", "阿尔法灯具", "贝塔照明", ""}},
    };
    // Streaming c.what names the failing case, since all of them run in one test.
    for (const auto& c : cases) EXPECT_EQ(names(c.q), c.expected) << c.what;
}

TEST_F(WebList, DayFilterUsesTheTeamsFirstCollection) {
    ListQuery q;
    // day compares against the local date of each company's merged firstMs. Today gives a and d; b
    // falls on three days ago, not yesterday.
    q.day = localDay(today_);
    EXPECT_EQ(names(q), (std::vector<std::string>{"阿尔法灯具", "德尔塔服饰"}));
    q.day = localDay(today_ - 3 * kDay);
    EXPECT_EQ(names(q), (std::vector<std::string>{"贝塔照明"}));
}

TEST_F(WebList, PagesCountEveryMatch) {
    ListQuery q;
    q.pageSize = 2;
    // Pages count from 0, so page 1 of size 2 is indices 2 and 3, and page 2 holds only index 4.
    q.page = 1;
    const ListPage p = list_->query(q);
    EXPECT_EQ(p.total, 5u);
    EXPECT_EQ(p.rows, (std::vector<std::size_t>{2, 3}));
    q.page = 2;
    EXPECT_EQ(list_->query(q).rows, (std::vector<std::size_t>{4}));
    // The second argument returns every match, ignoring the page.
    EXPECT_EQ(list_->query(q, true).rows.size(), 5u);
}

TEST_F(WebList, NewCompaniesPerDayInAllAndPerKeyword) {
    const TeamList::DayCounts d = list_->newPerDay(today_);
    ASSERT_EQ(d.days.size(), 30u);
    EXPECT_EQ(d.days.back(), localDay(today_));
    // The last of the 30 slots is today, so N days ago is index 29 − N; the key "" holds the
    // all-keyword counts.
    const auto at = [&](const std::string& k, int daysAgo) { return d.counts.at(k)[29 - daysAgo]; };
    // In all: a and d today, b three days ago (not yesterday: 服装 had it
    // first); c is not known; e is older than 30 days.
    EXPECT_EQ(at("", 0), 2u);
    EXPECT_EQ(at("", 1), 0u);
    EXPECT_EQ(at("", 3), 1u);
    // Per keyword: each keyword's own rows.
    EXPECT_EQ(at("灯具", 0), 1u);
    // Per keyword, b counts on 灯具's own day even though the all-keyword count puts it three days
    // back.
    EXPECT_EQ(at("灯具", 1), 1u);
    EXPECT_EQ(at("服装", 3), 1u);
    EXPECT_EQ(at("服装", 0), 1u);
    std::size_t all = 0;
    for (const std::size_t n : d.counts.at("")) all += n;
    // 3 = a, d, b; c (time 0) and e (40 days old) add nothing.
    EXPECT_EQ(all, 3u);
}

TEST(WebListQuery, ParametersOutOfRangeFallBack) {
    const auto from = [](std::map<std::string, std::string> p) {
        // Missing parameters read as empty strings.
        return listQueryFrom([&](const char* n) { return p.count(n) ? p[n] : std::string(); });
    };
    ListQuery q = from({{"q", "灯"}, {"mobile", "1"}, {"sort", "3"}, {"desc", "1"}, {"page", "7"}, {"day", "2026-01-02"}});
    EXPECT_EQ(q.text, "灯");
    EXPECT_TRUE(q.mobileOnly);
    EXPECT_EQ(q.sortColumn, 3);
    EXPECT_TRUE(q.descending);
    EXPECT_EQ(q.page, 7u);
    EXPECT_EQ(q.day, "2026-01-02");
    // Out-of-range values fall back: sort 13 gives -1, page -1 gives 0, a date without zero
    // padding gives empty, and mobile takes only "1".
    q = from({{"sort", "13"}, {"page", "-1"}, {"day", "2026-1-2"}, {"mobile", "yes"}});
    EXPECT_EQ(q.sortColumn, -1);
    EXPECT_EQ(q.page, 0u);
    EXPECT_EQ(q.day, "");
    EXPECT_FALSE(q.mobileOnly);
    // Values that are not plain integers ("1e3") give page 0.
    EXPECT_EQ(from({{"sort", "x1"}, {"page", "1e3"}}).page, 0u);
}

TEST_F(WebList, JsonOfAPageIsClampedAndEscaped) {
    auto markup = TeamList::fromRows({gbk::fromUtf8("灯具")}, {{company("<b>x</b>", "a")}}, {{today_}});
    const std::string json = listJson(*markup, ListQuery{.page = 9});
    EXPECT_NE(json.find("\"total\":1,\"page\":0,\"pages\":1"), std::string::npos) << json;
    EXPECT_NE(json.find("\\u003cb\\u003ex\\u003c/b\\u003e"), std::string::npos) << json;
    EXPECT_EQ(json.find("<b>"), std::string::npos);
}

}  // namespace
}  // namespace collector::web
