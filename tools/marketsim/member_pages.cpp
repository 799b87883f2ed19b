// A member's pages: the card in one of its shapes, the contact page with
// the mobile number in one of its forms, and the record the collector must
// extract from the two, known from how they were made.

#include <algorithm>
#include <array>
#include <initializer_list>
#include <utility>

#include "market_pages.h"
#include "page_text.h"

namespace collector::marketsim::pages {
namespace {

// The mobile prefixes in the order that decides between them.
constexpr std::array<const char*, 27> kPrefixes = {
    "130", "131", "132", "133", "134", "135", "136", "137", "138",
    "139", "147", "150", "151", "152", "153", "155", "156", "157",
    "158", "159", "180", "182", "185", "186", "187", "188", "189",
};

// One member: the values its card and contact page are made of, the shape
// of the card and the form of the mobile number in the page title.

enum class CardShape { Normal, MissingKey, LastInObject, QuoteInValue, CommaInValue, LongHomePage, Empty };
enum class TitleForm { Plain, AfterWords, Hyphens, HyphensThenPlain, Short, FixedLine, ListOrder, None, Capital };

struct Entry {
    Entry(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
    std::string key;
    std::string value;  // as written between the quotes (JSON-escaped)
    bool list = false;  // homePage: a list of the strings in `items`
    std::vector<std::string> items;
    bool raw = false;   // written without quotes (true, numbers)
};

struct Member {
    CardShape shape = CardShape::Normal;
    std::vector<Entry> company;
    std::vector<Entry> person;
    std::string companyName, personName;
    std::string title;        // contents of the page title
    bool capitalTitle = false;
    std::string mobile;       // what the title rule gives
};

std::vector<Entry>::iterator findKey(std::vector<Entry>& entries, std::string_view key) {
    return std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.key == key; });
}

// A prefix and `n` digits that start no further prefix: after a prefix
// ending in "1" (131, 151) the next digit must not make "13x", "14x", "15x"
// or "18x".
std::string numberWithPrefix(Rng& r, std::size_t prefixIndex, std::size_t n) {
    std::string number = kPrefixes[prefixIndex];
    if (number.back() == '1') {
        number += "02679"[r.below(5)];
        --n;
    }
    return number + quietDigits(r, n);
}

std::string mobileNumber(Rng& r, std::size_t prefixIndex) { return numberWithPrefix(r, prefixIndex, 8); }

std::string hyphenated(const std::string& number) {
    return number.substr(0, 3) + "-" + number.substr(3, 4) + "-" + number.substr(7);
}

// Sorted distinct prefix indices.
std::vector<std::size_t> distinctPrefixes(Rng& r, std::size_t n) {
    std::vector<std::size_t> all(kPrefixes.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    for (std::size_t i = 0; i < n; ++i) std::swap(all[i], all[i + r.below(all.size() - i)]);
    all.resize(n);
    std::sort(all.begin(), all.end());
    return all;
}

// The choice of the first bound `roll` is below, else `last`: a weighted
// pick from one roll.
template <class Choice>
Choice byRoll(std::size_t roll, std::initializer_list<std::pair<std::size_t, Choice>> bounds,
              Choice last) {
    for (const auto& [below, choice] : bounds)
        if (roll < below) return choice;
    return last;
}

// The page title and the number the title rule finds in it. Titles hold no
// "1" but in the numbers put there, so each expected value follows from the
// form alone.
void makeTitle(Member& m, Rng& r) {
    const std::string words = m.companyName + " - " + g("联系人：") + m.personName;
    const std::size_t roll = r.below(100);
    using T = TitleForm;
    TitleForm form = byRoll(roll, {{15, T::Plain}, {45, T::AfterWords}, {53, T::Hyphens},
                                   {68, T::HyphensThenPlain}, {73, T::Short}, {78, T::FixedLine},
                                   {85, T::ListOrder}, {93, T::None}},
                            T::Capital);
    switch (form) {
        case TitleForm::Plain:
            m.mobile = mobileNumber(r, r.below(kPrefixes.size()));
            m.title = m.mobile;
            break;
        case TitleForm::AfterWords:
            m.mobile = mobileNumber(r, r.below(kPrefixes.size()));
            m.title = words + " " + g("手机：") + m.mobile;
            break;
        case TitleForm::Hyphens:
            // The candidate holds a hyphen; the searches after it find no prefix.
            m.title = words + " " + g("手机：") + hyphenated(mobileNumber(r, r.below(kPrefixes.size())));
            break;
        case TitleForm::HyphensThenPlain: {
            // k hyphenated numbers whose prefixes come earlier in the list than
            // the plain one's, so the search and its further searches meet them
            // one by one; the plain number is reached within three further
            // searches only when k <= 3.
            const std::size_t k = 1 + r.below(4);
            const auto idx = distinctPrefixes(r, k + 1);
            m.title = words + " " + g("手机：");
            for (std::size_t i = 0; i < k; ++i) m.title += hyphenated(mobileNumber(r, idx[i])) + g("，");
            const std::string plain = mobileNumber(r, idx[k]);
            m.title += g("或") + plain;
            m.mobile = k <= 3 ? plain : std::string();
            break;
        }
        case TitleForm::Short: {
            // Seven digits at the very end: a short all-digit candidate counts.
            const std::string number = numberWithPrefix(r, r.below(kPrefixes.size()), 4);
            m.title = words + " " + g("分机") + number;
            m.mobile = number;
            break;
        }
        case TitleForm::FixedLine: {
            // An area code ending in 1 before a local number beginning with 30:
            // "130" occurs there and its nine digits are taken.
            const std::string local = "30" + quietDigits(r, 6);
            m.title = words + " " + g("电话：") + "0" + quietDigits(r, 2) + "1" + local;
            m.mobile = "1" + local;
            break;
        }
        case TitleForm::ListOrder: {
            // The number further right wins: its prefix comes first in the list.
            const auto idx = distinctPrefixes(r, 2);
            const std::string right = mobileNumber(r, idx[0]);
            m.title = words + " " + g("手机：") + mobileNumber(r, idx[1]) + " / " + right;
            m.mobile = right;
            break;
        }
        case TitleForm::None:
            m.title = words + " " + g("联系方式");
            break;
        case TitleForm::Capital:
            m.title = words + " " + g("手机：") + mobileNumber(r, r.below(kPrefixes.size()));
            m.capitalTitle = true;
            break;
    }
}

std::string homePageUrl(Rng& r, bool longOne) {
    const Words& w = words();
    std::string url = "http://www." + r.pick(w.pinyin) + r.pick(w.tradeWords) + ".com";
    if (longOne) url += "/company/profile/" + r.pick(w.pinyin) + "/" + anyDigits(r, 12) + ".html";
    return url;
}

Member makeMember(std::string_view loginId, std::uint32_t seed) {
    Rng r(hashOf("member", loginId, seed));
    const Words& w = words();
    Member m;

    const std::size_t roll = r.below(40);
    using C = CardShape;
    m.shape = byRoll(roll, {{2, C::Empty}, {8, C::MissingKey}, {14, C::LastInObject},
                            {18, C::QuoteInValue}, {22, C::CommaInValue}, {24, C::LongHomePage}},
                     C::Normal);

    const std::string city = r.pick(w.cities);
    const std::string brand = r.pick(w.brands);
    const std::string trade = r.pick(w.trades);
    m.companyName = city + brand + trade + r.pick(w.suffixes);
    m.personName = r.pick(w.surnames) + r.pick(w.givenNames);
    std::string address = r.pick(w.provinces) + city + g("市") + r.pick(w.districts) +
                          r.pick(w.roads) + anyDigits(r, 1 + r.below(3)) + g("号");
    std::string department = r.pick(w.departments);
    std::string title = r.pick(w.titles);
    std::string companyName = m.companyName;
    if (m.shape == CardShape::QuoteInValue) {
        // A quote inside a value, escaped the JSON way; the field keeps the
        // backslashes.
        switch (r.below(3)) {
            case 0: companyName = city + "\\\"" + brand + "\\\"" + trade + r.pick(w.suffixes); break;
            case 1: address += g("（") + "\\\"" + brand + g("大厦") + "\\\"" + g("）"); break;
            default: title = "\\\"" + g("金牌") + "\\\"" + title; break;
        }
    } else if (m.shape == CardShape::CommaInValue) {
        address = r.pick(w.provinces) + city + g("市") + ", " + r.pick(w.districts) + g("，") +
                  r.pick(w.roads) + anyDigits(r, 2) + g("号");
        department += "," + r.pick(w.departments);
    }

    const std::string areaCode = "0" + anyDigits(r, 3);
    const std::size_t sexRoll = r.below(20);
    const char* sex = sexRoll < 8 ? "m" : sexRoll < 15 ? "f" : sexRoll < 17 ? "M" : nullptr;

    m.company.emplace_back("name", companyName);
    m.company.emplace_back("bizType", r.pick(w.bizTypes));
    m.company.emplace_back("address", address);
    m.company.emplace_back("zipCode", anyDigits(r, 6));
    std::size_t homePages = r.below(4);  // 0: none, 1 or 3: one entry, 2: two entries
    if (homePages == 3) homePages = 1;
    if (m.shape == CardShape::LongHomePage) homePages = 4 + r.below(3);
    if (homePages > 0) {
        Entry e{"homePage", ""};
        e.list = true;
        for (std::size_t i = 0; i < homePages; ++i)
            e.items.push_back(homePageUrl(r, m.shape == CardShape::LongHomePage));
        m.company.push_back(e);
    }
    m.company.emplace_back("province", r.pick(w.provinces));
    m.company.emplace_back("city", city);

    m.person.emplace_back("department", department);
    m.person.emplace_back("title", title);
    m.person.emplace_back("name", m.personName);
    m.person.emplace_back("memberId", jsonEscape(loginId));
    if (sex) m.person.emplace_back("sex", sex);
    m.person.emplace_back("telephone", "86-" + areaCode + "-" + anyDigits(r, 8));
    m.person.emplace_back("fax", "86-" + areaCode + "-" + anyDigits(r, 8));
    m.person.emplace_back("email", "");
    Entry tp{"isTP", "true"};
    tp.raw = true;
    m.person.push_back(tp);

    if (m.shape == CardShape::MissingKey) {
        static const std::array<const char*, 9> keys = {
            "name@company", "department", "title", "name@person", "sex",
            "telephone",    "fax",        "address", "zipCode"};
        const std::string k = keys[r.below(keys.size())];
        if (k == "name@company") m.company.erase(m.company.begin());
        else if (k == "name@person") m.person.erase(findKey(m.person, "name"));
        else if (auto it = findKey(m.company, k); it != m.company.end()) m.company.erase(it);
        else if (auto jt = findKey(m.person, k); jt != m.person.end()) m.person.erase(jt);
    } else if (m.shape == CardShape::LastInObject) {
        // A value that closes its object: the field runs on past the brace.
        static const std::array<const char*, 6> keys = {"address", "zipCode", "department",
                                                        "title",   "telephone", "fax"};
        const std::string k = keys[r.below(keys.size())];
        for (auto* obj : {&m.company, &m.person}) {
            auto it = findKey(*obj, k);
            if (it == obj->end()) continue;
            Entry e = *it;
            obj->erase(it);
            obj->push_back(e);
        }
    }

    makeTitle(m, r);
    return m;
}

// A serialised card and where each string value starts in it.
struct Card {
    std::string text;
    struct Spot {
        std::string key;
        std::size_t keyAt;    // the key's opening quote
        std::size_t valueAt;  // first byte of the value
        bool list;
    };
    std::vector<Spot> spots;
};

void writeObject(Card& card, const std::vector<Entry>& entries) {
    card.text += '{';
    bool first = true;
    for (const Entry& e : entries) {
        if (!first) card.text += ',';
        first = false;
        const std::size_t keyAt = card.text.size();
        card.text += '"' + e.key + "\":";
        if (e.raw) {
            card.text += e.value;
        } else if (e.list) {
            card.text += '[';
            card.spots.push_back({e.key, keyAt, card.text.size() + 1, true});
            for (std::size_t i = 0; i < e.items.size(); ++i)
                card.text += (i ? ",\"" : "\"") + e.items[i] + '"';
            card.text += ']';
        } else {
            card.text += '"';
            card.spots.push_back({e.key, keyAt, card.text.size(), false});
            card.text += e.value + '"';
        }
    }
    card.text += '}';
}

Card makeCard(const Member& m) {
    Card card;
    if (m.shape == CardShape::Empty) return card;
    card.text = std::string(kCardCallback) + "({\"success\":true,\"data\":{\"company\":";
    writeObject(card, m.company);
    card.text += ",\"person\":";
    writeObject(card, m.person);
    card.text += ",\"creditLevel\":\"AA\",\"joinYears\":6}})";
    return card;
}

// A value runs up to the first `terminator` after its start (the lazy group
// of its pattern); without one the pattern does not match. Generated values
// never hold the terminator themselves, so for a value followed by a further
// string this is the value; for one that closes its object it runs on.
std::string runOn(const std::string& text, std::size_t valueAt, std::string_view terminator) {
    const std::size_t end = text.find(terminator, valueAt);
    return end == std::string::npos ? std::string() : text.substr(valueAt, end - valueAt);
}

std::string contactPageFor(const Member& m, std::string_view loginId) {
    const char* open = m.capitalTitle ? "<TITLE>" : "<title>";
    const char* close = m.capitalTitle ? "</TITLE>" : "</title>";
    std::string page;
    page += "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
            "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n";
    page += "<html xmlns=\"http://www.w3.org/1999/xhtml\">\n<head>\n";
    page += "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=gbk\" />\n";
    page += std::string(open) + m.title + close + "\n";
    page += "<meta name=\"keywords\" content=\"" + m.companyName + "\" />\n";
    page += "<link rel=\"stylesheet\" href=\"http://style.china.alibaba.com/css/athena/contact.css\" />\n";
    page += "<script type=\"text/javascript\">var athenaConfig = {memberId:\"" +
            htmlEscape(jsonEscape(loginId)) + "\", page:\"contact\"};</script>\n";
    page += "</head>\n<body>\n<div class=\"contact-info\">\n";
    page += "<h3>" + g("联系方式") + "</h3>\n<dl>\n";
    page += "<dt>" + g("公司名称：") + "</dt><dd>" + m.companyName + "</dd>\n";
    page += "<dt>" + g("联系人：") + "</dt><dd>" + m.personName + "</dd>\n";
    page += "</dl>\n</div>\n";
    page += "<div class=\"footer\">" + g("阿里巴巴版权所有") + " 1999-2011</div>\n";
    page += "</body>\n</html>\n";
    return page;
}

}  // namespace

bool isDnsLabel(std::string_view label) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    return std::all_of(label.begin(), label.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

MemberNames memberNames(std::string_view loginId, std::uint32_t seed) {
    const Member m = makeMember(loginId, seed);
    return {m.companyName, m.personName};
}

std::string cardText(std::string_view loginId, std::uint32_t seed) {
    return makeCard(makeMember(loginId, seed)).text;
}

std::string contactPage(std::string_view loginId, std::uint32_t seed) {
    return contactPageFor(makeMember(loginId, seed), loginId);
}

ContactRecord expectedRecord(std::string_view loginId, std::uint32_t seed) {
    const Member m = makeMember(loginId, seed);
    const Card card = makeCard(m);
    const std::string& t = card.text;
    ContactRecord rec;

    auto first = [&](std::string_view key) -> const Card::Spot* {
        for (const auto& s : card.spots)
            if (s.key == key) return &s;
        return nullptr;
    };
    auto field = [&](std::string_view key) {
        const Card::Spot* s = first(key);
        return s && !s->list ? runOn(t, s->valueAt, "\",\"") : std::string();
    };

    rec[kCompany] = field("name");  // the first name key, the company's unless it is missing
    // The contact person: the first name key that follows another string
    // value, up to a following key that begins with "m".
    for (const auto& s : card.spots) {
        if (s.key == "name" && s.keyAt >= 2 && t.compare(s.keyAt - 2, 2, "\",") == 0) {
            rec[kPerson] = runOn(t, s.valueAt, "\",\"m");
            break;
        }
    }
    rec[kLoginId] = field("memberId");
    rec[kDepartment] = field("department");
    rec[kTitle] = field("title");
    rec[kSalutation] = field("sex") == "m" ? g("先生") : g("女士");
    rec[kTelephone] = field("telephone");
    rec[kFax] = field("fax");
    rec[kAddress] = field("address");
    rec[kPostcode] = field("zipCode");
    if (const Card::Spot* hp = first("homePage")) {
        // The list's strings with their quotes, the last closing quote
        // included, when the "]" falls within the 200-byte window.
        const std::size_t close = t.find(']', hp->valueAt);
        if (close != std::string::npos && close > hp->valueAt && close - hp->valueAt < 200)
            rec[kWebSite] = t.substr(hp->valueAt, close - hp->valueAt);
    }
    // The contact page is fetched only for a login ID that can be a host label.
    if (isDnsLabel(loginId)) rec[kMobile] = m.mobile;
    return rec;
}

}  // namespace collector::marketsim::pages
