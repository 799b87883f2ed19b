// The company search's result page, the update server's texts, and the
// decoding of query values as the collector sends them.

#include "market_pages.h"

#include <algorithm>
#include <set>

#include "page_text.h"

namespace collector::marketsim::pages {
namespace {

// Draws one of five ASCII shapes. Every pick consumes draws from the shared Rng, so the order of
// calls fixes every later value on the page.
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

// Half of these are built from a surname, a given name and a trade, the other half from a brand, a
// trade and a fixed suffix. One in three also gets three digits.
std::string chineseId(Rng& r) {
    const Words& w = words();
    std::string id = r.below(2) ? r.pick(w.surnames) + r.pick(w.givenNames) + r.pick(w.trades)
                                : r.pick(w.brands) + r.pick(w.trades) + g("厂");
    if (r.below(3) == 0) id += anyDigits(r, 3);
    return id;
}

// The keyword as the page may echo it: valid GBK only, so the character
// starts of the rest of the page stay where they are.
std::string echoableKeyword(std::string_view keyword) {
    // Control bytes and DEL become spaces. A lead byte 0x81–0xFE is copied with its trail byte
    // only when that trail is 0x40–0xFE and not 0x7F. Any other high byte becomes '?' and its next
    // byte is read afresh, e.g. B5 20 gives "? ".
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

}  // namespace

std::vector<std::string> memberIds(std::string_view keyword, std::uint32_t seed, int members,
                                   int generation) {
    // Generation 0 depends only on keyword and seed, so the same pair always gives the same first
    // page.
    Rng r(hashOf("search", keyword, seed));
    std::vector<std::string> ids;
    for (int i = 0; i < members; ++i) {
        // Positions 6, 13, 20, … copy an earlier ID picked uniformly. At least six entries precede
        // each of them, so `ids` is never empty there. With 20 members, 17 IDs are fresh and 3 are
        // repeats.
        if (i % 7 == 6) {
            ids.push_back(ids[r.below(ids.size())]);  // every 7th repeats an earlier one
        } else {
            ids.push_back(r.below(25) == 0 ? chineseId(r) : asciiId(r));
        }
    }
    // Without members the page stays empty in every generation; the generation loop is skipped
    // entirely.
    if (members <= 0) return ids;
    // Every ID any generation so far named: a new member is new for good.
    std::set<std::string> named(ids.begin(), ids.end());
    for (int gen = 1; gen <= generation; ++gen) {
        // Each generation has its own Rng from seed + gen, so generation g replays 1..g and gives
        // the same list however often it is asked for.
        Rng c(hashOf("generation", keyword, seed + static_cast<std::uint32_t>(gen)));
        // The drop count is capped at a quarter of the page: 20 IDs drop 2, 6 IDs drop 1, and
        // fewer than 4 drop none.
        const int drop = std::min<int>(kGenerationDropped, static_cast<int>(ids.size()) / 4);
        for (int d = 0; d < drop; ++d) {
            // Every occurrence of the member leaves the page.
            const std::string gone = ids[c.below(ids.size())];
            // Erasing every copy means a repeated member vanishes whole, so the page can lose more
            // entries than `drop`.
            std::erase(ids, gone);
        }
        for (int a = 0; a < kGenerationAdded; ++a) {
            std::string id = asciiId(c);
            // Each retry draws a fresh base ID and appends 2, 3, … until the result is unnamed.
            for (int n = 2; named.count(id); ++n) id = asciiId(c) + std::to_string(n);
            named.insert(id);
            // The insert position is uniform over all ids.size() + 1 slots, the end included.
            ids.insert(ids.begin() + static_cast<std::ptrdiff_t>(c.below(ids.size() + 1)), id);
        }
    }
    return ids;
}

std::string searchPage(std::string_view keyword, std::uint32_t seed, int members,
                       int generation) {
    const std::vector<std::string> ids = memberIds(keyword, seed, members, generation);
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

    // The decoy items carry an empty companyId and a 60-byte one. They sit after the items with
    // index 1 and index 4.
    const std::string emptyDecoy = "<li class=\"sm-ad\" companyId=\"\"><a href=\"#\">" + g("推广") + "</a></li>\n";
    const std::string longDecoy = "<li class=\"sm-ad\" companyId=\"" + std::string(60, 'x') +
                                  "\"><a href=\"#\">" + g("推广") + "</a></li>\n";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::string& id = ids[i];
        const MemberNames m = memberNames(id, seed);
        // Only an ID that passes isDnsLabel gets a member-site link; GBK IDs get "#".
        const std::string link = isDnsLabel(id) ? "http://" + id + ".cn.1688.com/" : "#";
        page += "<li class=\"sm-company-item\" companyId=\"" + id + "\" data-index=\"" + std::to_string(i) + "\">\n";
        page += "<div class=\"title\"><a href=\"" + link + "\" target=\"_blank\">" + m.company + "</a></div>\n";
        page += "<div class=\"detail\">" + g("联系人：") + m.person + "</div>\n</li>\n";
        if (i == 1) page += emptyDecoy;
        if (i == 4) page += longDecoy;
    }
    // Short pages still hold one of each decoy: one ID appends both, and 2–4 IDs append only the
    // long one because the empty one was already placed after index 1.
    if (!ids.empty() && ids.size() < 2) page += emptyDecoy;
    if (!ids.empty() && ids.size() < 5) page += longDecoy;
    page += "</ul>\n";
    page += "<script type=\"text/javascript\">\n(function(){var n=document.getElementsByTagName('li').length;"
            "if(window.console){console.log(n);}})();\n</script>\n";
    page += "</body>\n</html>\n";
    return page;
}

std::string defaultNotice() {
    // Built once on the first call and returned as a copy each time.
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
        // A '%' takes one hex digit, then a second if one follows. "%41" gives 'A', "%9z" gives a
        // tab and then 'z', and "%zz" or a trailing "%" is copied as it is.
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
    // The found flag is cleared first, so a caller can read it after any of the early returns
    // below.
    if (found) *found = false;
    const std::size_t q = target.find('?');
    if (q == std::string_view::npos) return {};
    std::string_view query = target.substr(q + 1);
    // Pairs are scanned left to right after the first '?', so the first pair whose part before '='
    // equals `name` wins; e.g. "/s?k=a&k=b" gives "a" for k. Empty pairs between two '&' match no
    // non-empty name and are stepped over.
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const std::size_t eq = pair.find('=');
        if (pair.substr(0, eq) == name) {
            if (found) *found = true;
            // A bare name without '=' counts as found with an empty value, e.g. "/s?raw" gives ""
            // and found true for "raw". The value is returned still encoded, for percentDecode.
            return eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1));
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return {};
}

}  // namespace collector::marketsim::pages
