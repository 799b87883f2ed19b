// The leads beside the merged list: 跟进's counts and lists, 名单's lead
// filters (勿扰 and 已是客户 hidden unless asked), the search in the lead
// cells, and the JSON of both.

#include <gtest/gtest.h>

#include <map>

#include "common/gbk_text.h"
#include "web/page_json.h"
#include "web/team_leads.h"

namespace collector::web {
namespace {

constexpr std::int64_t kDay = 86400000;

ContactRecord company(const char* nameUtf8, const char* login) {
    ContactRecord r;
    r[kCompany] = gbk::fromUtf8(nameUtf8);
    r[kLoginId] = login;
    return r;
}

Lead lead(const char* login, const char* owner, LeadStatus status, std::string next, const char* note,
          std::int64_t changedAtMs, const char* changedBy) {
    Lead l;
    l.loginId = login;
    l.owner = owner;
    l.status = status;
    l.nextDate = std::move(next);
    l.note = note;
    l.changedAtMs = changedAtMs;
    l.changedBy = changedBy;
    l.version = 2;
    return l;
}

class WebLeads : public ::testing::Test {
protected:
    void SetUp() override {
        now_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
        list_ = TeamList::fromRows(
            {gbk::fromUtf8("灯具")},
            {{company("阿尔法灯具", "a"), company("贝塔照明", "b"), company("丙公司", "c"), company("丁公司", "d"),
              company("无账号", ""), company("戊公司", "f"), company("己公司", "g"), company("庚公司", "h")}},
            {{}});
        const std::string yesterday = localDay(now_ - kDay), today = localDay(now_), tomorrow = localDay(now_ + kDay);
        for (const Lead& l : {
                 // ann's: due since yesterday; due tomorrow.
                 lead("a", "ann", LeadStatus::Working, yesterday, "第一行\n<b>第二行</b>", now_, "ann"),
                 lead("b", "ann", LeadStatus::Interested, tomorrow, "约了周五", now_, "ann"),
                 // bob's: 勿扰 (never due); unchanged for 10 days (past a 7-day rule), due today.
                 lead("c", "bob", LeadStatus::DoNotCall, today, "", now_, "bob"),
                 lead("f", "bob", LeadStatus::Working, today, "", now_ - 10 * kDay, "bob"),
                 // Given back by the rule yesterday; given back by a person as 已是客户.
                 lead("d", "", LeadStatus::Interested, "", "", now_ - kDay, ""),
                 lead("g", "", LeadStatus::Customer, "", "", now_, "admin"),
                 // A lead of a company no keyword holds now.
                 lead("zz", "cat", LeadStatus::Working, today, "", now_, "cat"),
             })
            kept_[l.loginId] = l;
        leads_ = TeamLeads::make(list_, kept_, 7, now_, {{"d", "bob"}});
    }
    std::vector<std::string> logins(const ListQuery& q, const TeamLeads* leads) const {
        std::vector<std::string> out;
        for (const std::size_t i : list_->query(q, false, leads).rows)
            out.push_back(list_->companies()[i].record[kLoginId]);
        return out;
    }
    std::int64_t now_ = 0;
    std::shared_ptr<TeamList> list_;
    std::unordered_map<std::string, Lead> kept_;
    std::shared_ptr<const TeamLeads> leads_;
};

TEST_F(WebLeads, EachCompanysLeadDueAndLeftUntouched) {
    const struct {
        const char* login;
        bool due, untouched;
    } cases[] = {
        {"a", true, false},   // owned, 下次跟进 yesterday
        {"b", false, false},  // 下次跟进 tomorrow
        {"c", false, false},  // 勿扰: neither
        {"d", false, true},   // given back by the rule
        {"f", true, true},    // still owned, unchanged past the rule (a store only read)
        {"g", false, false},  // given back by a person
        {"h", false, false},  // a new lead nobody follows
    };
    for (const auto& c : cases) {
        std::size_t i = 0;
        while (list_->companies()[i].record[kLoginId] != c.login) ++i;
        ASSERT_NE(leads_->of(i), nullptr) << c.login;
        EXPECT_EQ(leads_->due(i), c.due) << c.login;
        EXPECT_EQ(leads_->untouched(i), c.untouched) << c.login;
    }
    // 无账号 is no lead; 庚公司 is a new one.
    EXPECT_EQ(leads_->of(4), nullptr);
    EXPECT_EQ(leads_->of(7)->version, 0);
    EXPECT_EQ(leads_->of(7)->status, LeadStatus::New);
    EXPECT_EQ(leads_->lapsedFrom(3), "bob");
    // Owners of the list's leads only (cat's company is in no keyword).
    EXPECT_EQ(leads_->owners(), (std::vector<std::string>{"ann", "bob"}));
    // Without the team's rule nothing is past it.
    const auto never = TeamLeads::make(list_, kept_, 0, now_);
    for (std::size_t i = 0; i < list_->companies().size(); ++i) EXPECT_FALSE(never->untouched(i)) << i;
}

TEST_F(WebLeads, SummaryCountsPerStatusAndOwnerAndListsDueAndUntouchedInOrder) {
    const std::string json = leads_->summaryJson();
    const auto has = [&](const std::string& part) {
        EXPECT_NE(json.find(part), std::string::npos) << part << "\n" << json;
    };
    has("\"days\":7");
    // 新线索 h; 跟进中 a f; 有意向 b d; 勿扰 c; 已是客户 g (无账号 is no lead).
    has("\"total\":7,\"byStatus\":[1,2,2,0,0,1,1],\"pool\":[1,0,1,0,0,0,1],\"poolUntouched\":1");
    has("{\"name\":\"ann\",\"counts\":[0,1,1,0,0,0,0],\"due\":1,\"untouched\":0}");
    has("{\"name\":\"bob\",\"counts\":[0,1,0,0,0,1,0],\"due\":1,\"untouched\":1}");
    // Due: the longest overdue first; untouched: the longest unchanged first.
    const std::size_t dueAt = json.find("\"due\":{\"total\":2");
    const std::size_t untouchedAt = json.find("\"untouched\":{\"total\":2");
    ASSERT_NE(dueAt, std::string::npos) << json;
    ASSERT_NE(untouchedAt, std::string::npos) << json;
    EXPECT_LT(json.find("\"login\":\"a\"", dueAt), json.find("\"login\":\"f\"", dueAt));
    EXPECT_LT(json.find("\"login\":\"f\"", untouchedAt), json.find("\"login\":\"d\"", untouchedAt));
    has("\"login\":\"d\",\"keyword\":\"灯具\",\"owner\":\"\",\"from\":\"bob\"");
    has("\"login\":\"f\",\"keyword\":\"灯具\",\"owner\":\"bob\",\"from\":\"\",\"status\":\"跟进中\"");
    has("\"idleDays\":10");
    // The note's first line, escaped.
    has("\"note\":\"第一行\"");
    // At most `shown` of each list.
    // At most `shown` of each list (the totals still all): a, then f.
    const std::string one = leads_->summaryJson(1);
    std::vector<std::string> shown;
    for (std::size_t p = one.find("\"login\":\""); p != std::string::npos; p = one.find("\"login\":\"", p + 1))
        shown.push_back(one.substr(p + 9, 1));
    EXPECT_EQ(shown, (std::vector<std::string>{"a", "f"})) << one;
    EXPECT_NE(one.find("\"untouched\":{\"total\":2"), std::string::npos) << one;
}

TEST_F(WebLeads, ListFiltersByStatusOwnerDueAndUntouchedAndSearchesTheLeadCells) {
    using V = std::vector<std::string>;
    const struct {
        const char* what;
        ListQuery q;
        V expected;
    } cases[] = {
        {"勿扰 and 已是客户 hidden unless asked", {}, {"a", "b", "d", "", "f", "h"}},
        {"勿扰 asked for", {.status = static_cast<int>(LeadStatus::DoNotCall)}, {"c"}},
        {"已是客户 asked for", {.status = static_cast<int>(LeadStatus::Customer)}, {"g"}},
        {"every status", {.status = kEveryStatus}, {"a", "b", "c", "d", "", "f", "g", "h"}},
        {"one status", {.status = static_cast<int>(LeadStatus::Working)}, {"a", "f"}},
        {"新线索: no company without a login ID", {.status = static_cast<int>(LeadStatus::New)}, {"h"}},
        {"one owner", {.owner = "ann"}, {"a", "b"}},
        {"one owner, 勿扰 still hidden", {.owner = "bob"}, {"f"}},
        {"one owner's 勿扰", {.status = static_cast<int>(LeadStatus::DoNotCall), .owner = "bob"}, {"c"}},
        {"an owner with none here", {.owner = "cat"}, {}},
        {"the pool", {.pool = true}, {"d", "h"}},
        {"the pool, every status", {.status = kEveryStatus, .pool = true}, {"d", "g", "h"}},
        {"due", {.due = true}, {"a", "f"}},
        {"due, one owner", {.owner = "bob", .due = true}, {"f"}},
        {"left untouched", {.untouched = true}, {"d", "f"}},
        {"a word of a note", {.text = "周五"}, {"b"}},
        {"the note's second line", {.text = "第二行"}, {"a"}},
        {"words in the owner and the name", {.text = "ann 阿尔法"}, {"a"}},
        {"a status", {.text = "有意向"}, {"b", "d"}},
        {"a new lead's status", {.text = "新线索"}, {"h"}},
        {"a word found nowhere", {.text = "周六"}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(logins(c.q, leads_.get()), c.expected) << c.what;
    // Without the leads no lead filter applies and notes are not searched.
    EXPECT_EQ(logins({.status = 5}, nullptr).size(), 8u);
    EXPECT_EQ(logins({.text = "周五"}, nullptr), V{});
}

TEST_F(WebLeads, JsonOfAPageHasTheLeadColumnsEscaped) {
    const std::string json = listJson(*list_, ListQuery{.status = kEveryStatus}, leads_.get());
    EXPECT_NE(json.find("\"leadColumns\":[\"跟进人\",\"状态\",\"下次跟进\",\"备注\"]"), std::string::npos) << json;
    EXPECT_NE(json.find("\"owners\":[\"ann\",\"bob\"]"), std::string::npos) << json;
    EXPECT_NE(json.find("\"lead\":{\"owner\":\"ann\",\"status\":\"跟进中\",\"next\":\"" + localDay(now_ - kDay) +
                        "\",\"note\":\"第一行\",\"noteAll\":\"第一行\\n\\u003cb\\u003e第二行\\u003c/b\\u003e\"}"),
              std::string::npos)
        << json;
    EXPECT_EQ(json.find("<b>"), std::string::npos);
    // 无账号: no lead; 庚公司: a new one.
    EXPECT_NE(json.find("\"无账号\",\"\",\"\",\"\",\"\",\"\",\"\",\"\",\"\",\"\",\"\",\"\"],\"lead\":null"), std::string::npos)
        << json;
    EXPECT_NE(json.find("\"lead\":{\"owner\":\"\",\"status\":\"新线索\",\"next\":\"\",\"note\":\"\",\"noteAll\":\"\"}"),
              std::string::npos);
}

TEST(WebLeadsQuery, LeadParameters) {
    const auto from = [](std::map<std::string, std::string> p) {
        return listQueryFrom([&](const char* n) { return p.count(n) ? p[n] : std::string(); });
    };
    ListQuery q = from({{"status", "5"}, {"owner", "ann"}, {"pool", "1"}, {"due", "1"}, {"untouched", "1"}});
    EXPECT_EQ(q.status, 5);
    EXPECT_EQ(q.owner, "ann");
    EXPECT_TRUE(q.pool && q.due && q.untouched);
    EXPECT_EQ(from({{"status", "all"}}).status, kEveryStatus);
    EXPECT_EQ(from({}).status, kUsualStatuses);
    for (const char* bad : {"7", "-1", "x", "勿扰"}) EXPECT_EQ(from({{"status", bad}}).status, kUsualStatuses) << bad;
    q = from({{"pool", "yes"}, {"due", "true"}});
    EXPECT_FALSE(q.pool || q.due || q.untouched);
}

}  // namespace
}  // namespace collector::web
