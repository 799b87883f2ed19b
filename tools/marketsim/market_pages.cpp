#include "market_pages.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "common/gbk_text.h"

namespace collector::marketsim::pages {
namespace {

// splitmix64: small, fast and the same on every platform (the standard
// distributions are not), so a seed gives the same pages everywhere.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
    template <class C>
    const auto& pick(const C& c) { return c[below(c.size())]; }

private:
    std::uint64_t state_;
};

std::uint64_t hashOf(std::string_view tag, std::string_view text, std::uint32_t seed) {
    std::uint64_t h = 0xCBF29CE484222325ull;
    auto mix = [&h](unsigned char c) {
        h ^= c;
        h *= 0x100000001B3ull;
    };
    for (int i = 0; i < 4; ++i) mix(static_cast<unsigned char>(seed >> (8 * i)));
    for (char c : tag) mix(static_cast<unsigned char>(c));
    mix(0);
    for (char c : text) mix(static_cast<unsigned char>(c));
    return h;
}

using Pool = std::vector<std::string>;

Pool gbkPool(std::initializer_list<const char*> utf8) {
    Pool out;
    for (const char* s : utf8) out.push_back(gbk::fromUtf8(s));
    return out;
}

std::string g(const char* utf8) { return gbk::fromUtf8(utf8); }

// Word pools, converted to GBK once.
struct Words {
    Pool cities = gbkPool({"宁波", "温州", "义乌", "中山", "东莞", "佛山", "深圳", "苏州", "杭州",
                           "台州", "泉州", "青岛"});
    Pool provinces = gbkPool({"浙江省", "广东省", "江苏省", "福建省", "山东省"});
    Pool districts = gbkPool({"江北区", "鹿城区", "北苑街道", "古镇镇", "长安镇", "顺德区",
                              "宝安区", "吴中区", "萧山区", "黄岩区"});
    Pool roads = gbkPool({"工业园区", "人民路", "建设大道", "科技园", "商贸城", "解放路"});
    Pool brands = gbkPool({"光明", "华美", "金鼎", "永盛", "恒达", "新世纪", "鸿运", "兴旺",
                           "天成", "瑞丰", "宏图", "嘉禾"});
    Pool trades = gbkPool({"灯具", "五金", "电子", "塑胶", "服饰", "玩具", "包装", "家居", "照明",
                           "机械", "陶瓷", "纺织"});
    Pool suffixes = gbkPool({"有限公司", "制品厂", "贸易有限公司", "实业有限公司", "科技有限公司"});
    Pool surnames = gbkPool({"王", "李", "张", "刘", "陈", "杨", "黄", "赵", "周", "吴", "徐",
                             "孙", "胡", "朱", "高", "林", "何", "郭", "马", "罗"});
    Pool givenNames = gbkPool({"海燕", "建国", "丽", "伟", "芳", "秀英", "敏", "静", "强", "磊",
                               "军", "洋", "艳", "勇", "杰", "娟", "涛", "明", "超", "霞"});
    Pool departments = gbkPool({"销售部", "外贸部", "业务部", "市场部", "总经理办公室", "采购部",
                                "电子商务部"});
    Pool titles = gbkPool({"经理", "销售经理", "业务员", "总经理", "主管", "外贸专员", "董事长"});
    Pool bizTypes = gbkPool({"生产加工", "经销批发", "招商代理", "商业服务"});
    Pool pinyin = {"guangming", "huamei",  "jinding", "yongsheng", "hengda", "hongyun",
                   "xingwang",  "tiancheng", "ruifeng", "hongtu",  "jiahe",  "xinshiji"};
    Pool cityCodes = {"nb", "wz", "yw", "zs", "dg", "fs", "sz", "su", "hz", "tz", "qz", "qd"};
    Pool tradeWords = {"lamp", "hardware", "tech", "plastic", "fashion", "toys", "pack", "home",
                       "light", "machine", "ceramic", "textile"};
};

const Words& words() {
    static const Words w;
    return w;
}

// Digits that are never the start of a mobile prefix (all prefixes begin
// with "1"), so a generated number holds no prefix but its own.
char quietDigit(Rng& r) { return "023456789"[r.below(9)]; }

std::string quietDigits(Rng& r, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += quietDigit(r);
    return s;
}

std::string anyDigits(Rng& r, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('0' + r.below(10));
    return s;
}

// The mobile prefixes in the order that decides between them.
constexpr std::array<const char*, 27> kPrefixes = {
    "130", "131", "132", "133", "134", "135", "136", "137", "138",
    "139", "147", "150", "151", "152", "153", "155", "156", "157",
    "158", "159", "180", "182", "185", "186", "187", "188", "189",
};

std::string asciiId(Rng& r) {
    const Words& w = words();
    switch (r.below(5)) {
        case 0: return r.pick(w.pinyin) + anyDigits(r, 2 + r.below(3));
        case 1: return r.pick(w.cityCodes) + r.pick(w.pinyin);
        case 2: return "b2b-" + anyDigits(r, 6 + r.below(2));
        case 3: return r.pick(w.pinyin) + "-" + r.pick(w.tradeWords);
        default: return "china" + r.pick(w.pinyin) + anyDigits(r, 2);
    }
}

std::string chineseId(Rng& r) {
    const Words& w = words();
    std::string id = r.below(2) ? r.pick(w.surnames) + r.pick(w.givenNames) + r.pick(w.trades)
                                : r.pick(w.brands) + r.pick(w.trades) + g("厂");
    if (r.below(3) == 0) id += anyDigits(r, 3);
    return id;
}

std::string htmlEscape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            case '=': out += "&#61;"; break;  // no "companyId=" can come from a keyword
            default: out += c;
        }
    }
    return out;
}

// The keyword as the page may echo it: valid GBK only, so the character
// starts of the rest of the page stay where they are.
std::string echoableKeyword(std::string_view keyword) {
    std::string out;
    for (std::size_t i = 0; i < keyword.size(); ++i) {
        const auto c = static_cast<unsigned char>(keyword[i]);
        if (c < 0x80) {
            out += (c < 0x20 || c == 0x7F) ? ' ' : static_cast<char>(c);
        } else if (c >= 0x81 && c <= 0xFE && i + 1 < keyword.size()) {
            const auto t = static_cast<unsigned char>(keyword[i + 1]);
            if (t >= 0x40 && t <= 0xFE && t != 0x7F) {
                out += keyword.substr(i, 2);
                ++i;
            } else {
                out += '?';
            }
        } else {
            out += '?';
        }
    }
    return htmlEscape(out);
}

std::string jsonEscape(std::string_view text) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            out += "\\u00";
            out += hex[u >> 4];
            out += hex[u & 15];
        } else {
            out += c;
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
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

// The page title and the number the title rule finds in it. Titles hold no
// "1" but in the numbers put there, so each expected value follows from the
// form alone.
void makeTitle(Member& m, Rng& r) {
    const std::string words = m.companyName + " - " + g("联系人：") + m.personName;
    const std::size_t roll = r.below(100);
    TitleForm form = roll < 15   ? TitleForm::Plain
                     : roll < 45 ? TitleForm::AfterWords
                     : roll < 53 ? TitleForm::Hyphens
                     : roll < 68 ? TitleForm::HyphensThenPlain
                     : roll < 73 ? TitleForm::Short
                     : roll < 78 ? TitleForm::FixedLine
                     : roll < 85 ? TitleForm::ListOrder
                     : roll < 93 ? TitleForm::None
                                 : TitleForm::Capital;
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
    m.shape = roll < 2    ? CardShape::Empty
              : roll < 8  ? CardShape::MissingKey
              : roll < 14 ? CardShape::LastInObject
              : roll < 18 ? CardShape::QuoteInValue
              : roll < 22 ? CardShape::CommaInValue
              : roll < 24 ? CardShape::LongHomePage
                          : CardShape::Normal;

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
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

std::vector<std::string> memberIds(std::string_view keyword, std::uint32_t seed, int members) {
    Rng r(hashOf("search", keyword, seed));
    std::vector<std::string> ids;
    for (int i = 0; i < members; ++i) {
        if (i % 7 == 6) {
            ids.push_back(ids[r.below(ids.size())]);  // every 7th repeats an earlier one
        } else {
            ids.push_back(r.below(25) == 0 ? chineseId(r) : asciiId(r));
        }
    }
    return ids;
}

std::string searchPage(std::string_view keyword, std::uint32_t seed, int members) {
    const std::vector<std::string> ids = memberIds(keyword, seed, members);
    const std::string kw = echoableKeyword(keyword);
    std::string page;
    page.reserve(1024 + ids.size() * 400);
    page += "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
            "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n";
    page += "<html xmlns=\"http://www.w3.org/1999/xhtml\">\n<head>\n";
    page += "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=gbk\" />\n";
    page += "<title>" + kw + g("_公司黄页 - 阿里巴巴") + "</title>\n";
    page += "<link rel=\"stylesheet\" href=\"http://style.china.alibaba.com/css/search/company.css\" />\n";
    page += "<script type=\"text/javascript\">\nvar searchConfig = {keywords:\"" + kw +
            "\", page:1, pageSize:" + std::to_string(ids.size()) + "};\n</script>\n";
    page += "</head>\n<body>\n<div id=\"header\"><a href=\"http://www.1688.com/\">" + g("阿里巴巴") +
            "</a></div>\n";
    page += "<div class=\"sm-total\">" + g("共找到") + " <em>" + std::to_string(ids.size()) + "</em> " +
            g("家相关公司") + "</div>\n";
    page += "<ul class=\"sm-company-list\">\n";

    const std::string emptyDecoy = "<li class=\"sm-ad\" companyId=\"\"><a href=\"#\">" + g("推广") + "</a></li>\n";
    const std::string longDecoy = "<li class=\"sm-ad\" companyId=\"" + std::string(60, 'x') +
                                  "\"><a href=\"#\">" + g("推广") + "</a></li>\n";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::string& id = ids[i];
        const Member m = makeMember(id, seed);
        const std::string link = isDnsLabel(id) ? "http://" + id + ".cn.1688.com/" : "#";
        page += "<li class=\"sm-company-item\" companyId=\"" + id + "\" data-index=\"" + std::to_string(i) + "\">\n";
        page += "<div class=\"title\"><a href=\"" + link + "\" target=\"_blank\">" + m.companyName + "</a></div>\n";
        page += "<div class=\"detail\">" + g("联系人：") + m.personName + "</div>\n</li>\n";
        if (i == 1) page += emptyDecoy;
        if (i == 4) page += longDecoy;
    }
    if (!ids.empty() && ids.size() < 2) page += emptyDecoy;
    if (!ids.empty() && ids.size() < 5) page += longDecoy;
    page += "</ul>\n";
    page += "<script type=\"text/javascript\">\n(function(){var n=document.getElementsByTagName('li').length;"
            "if(window.console){console.log(n);}})();\n</script>\n";
    page += "</body>\n</html>\n";
    return page;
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

std::string defaultNotice() {
    static const std::string text = g("欢迎使用霁隼采集软件！\r\n"
             "使用方法：\r\n"
             "1. 点击工具栏的“客服信息”，在搜索窗口输入要采集的关键词（例如：灯具），按回车或“确定提交”。\r\n"
             "2. 软件自动采集阿里巴巴上相关公司的联系人、电话、手机、地址等信息，进度显示在状态栏。\r\n"
             "3. 采集完成后选中任务的标签页，点击“导出”保存为 Excel 文件。\r\n"
             "4. 已采集过的关键词再次搜索时直接从本地读取，不再重复采集。\r\n");
    return text;
}

std::string releaseNotes() {
    return g("采集速度提升，修正了导出时偶尔失败的问题。");
}

std::string manualDownloadPage() {
    return "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=gbk\" />"
           "<title>" + g("霁隼采集软件下载") + "</title></head><body><p>" +
           g("请下载最新版本的霁隼采集软件。") + "</p></body></html>\n";
}

std::string percentDecode(std::string_view value) {
    auto hexValue = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '%' && i + 1 < value.size() && hexValue(value[i + 1]) >= 0) {
            int byte = hexValue(value[i + 1]);
            ++i;
            if (i + 1 < value.size() && hexValue(value[i + 1]) >= 0) {
                byte = byte * 16 + hexValue(value[i + 1]);
                ++i;
            }
            out += static_cast<char>(byte);
        } else {
            out += value[i];
        }
    }
    return out;
}

std::string queryValue(std::string_view target, std::string_view name, bool* found) {
    if (found) *found = false;
    const std::size_t q = target.find('?');
    if (q == std::string_view::npos) return {};
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const std::size_t eq = pair.find('=');
        if (pair.substr(0, eq) == name) {
            if (found) *found = true;
            return eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1));
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return {};
}

}  // namespace collector::marketsim::pages
