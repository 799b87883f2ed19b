// The marketplace and update-server simulator over real HTTP on 127.0.0.1:
// every route, the contact subdomain check, byte ranges and the download's
// faults, the marketplace faults at their rates, the request counts, and the
// program itself as a child process.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "child_process.h"
#include "temp_dir.h"
#include "common/gbk_text.h"
#include "common/http_get.h"
#include "common/settings.h"
#include "tools/marketsim/marketsim.h"

namespace collector {
namespace {

using marketsim::Faults;
using marketsim::Options;
using marketsim::Route;
using marketsim::Simulator;
using marketsim::UpdateOptions;

const std::string kCallback = "jQuery16405435396444518119_1324703458289";

// Restores the settings in force when the test ends.
class SimulatorTest : public ::testing::Test {
protected:
    // Copies the global settings at construction so the destructor can put them back after start()
    // has replaced them with a simulator's.
    SimulatorTest() : saved_(settings()) {}
    ~SimulatorTest() override { setSettings(saved_); }

    // Builds the new simulator before the old one, if any, is destroyed by the reassignment. It
    // then points the global settings at the new simulator's hosts, so that builders such as
    // searchUrl, which read settings(), reach it. A failed start is recorded as a failure, but the
    // test goes on.
    Simulator& start(Options o = {}) {
        sim_ = std::make_unique<Simulator>(std::move(o));
        EXPECT_TRUE(sim_->start());
        setSettings(sim_->settings());
        return *sim_;
    }
    // The port is the one the simulator got when it started, so this needs start() first. Used for
    // routes reached by bare address, such as the update files and a contact page with no
    // subdomain.
    std::string base() const { return "http://127.0.0.1:" + std::to_string(sim_->port()); }

    // Null until start(); base() and the tests dereference it.
    std::unique_ptr<Simulator> sim_;
    Settings saved_;
};

// Every byte as "%" + hex, as the collector encodes a keyword.
std::string encodeEveryByte(const std::string& bytes) {
    std::string out;
    // Room for "%", at most two hex digits and the terminating zero.
    char buf[4];
    for (unsigned char c : bytes) {
        std::snprintf(buf, sizeof buf, "%%%X", c);
        out += buf;
    }
    return out;
}

// Unreserved characters pass through as they are. Every other byte becomes "%" plus two upper-case
// hex digits, so a space becomes "%20". Used for login IDs in card URLs, where IDs may hold GBK
// bytes.
std::string percentEncode(const std::string& bytes) {
    std::string out;
    char buf[4];
    for (unsigned char c : bytes) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

// The values after companyId=" up to the next quote, 1 to 49 bytes long.
std::vector<std::string> scanCompanyIds(const std::string& page) {
    const std::string marker = "companyId=\"";
    std::vector<std::string> ids;
    for (std::size_t at = page.find(marker); at != std::string::npos; at = page.find(marker, at + 1)) {
        const std::size_t from = at + marker.size();
        const std::size_t close = page.find('"', from);
        // With no quote after this marker, no later marker can have a closing quote either, so the
        // scan ends here.
        if (close == std::string::npos) break;
        if (close > from && close - from < 50) ids.push_back(page.substr(from, close - from));
    }
    return ids;
}

// The keyword is inserted exactly as given, so each caller chooses its own encoding. The host
// comes from settings(), which start() sets.
std::string searchUrl(const std::string& encodedKeyword) {
    return "http://" + settings().searchHost + "/company/company_search.htm?keywords=" + encodedKeyword + "&n=y";
}
std::string cardUrl(const std::string& loginId) {
    return "http://" + settings().cardHost + "/member/ajax/memberCardJson.htm?callback=" + kCallback +
           "&loginId=" + percentEncode(loginId) + "&checkLogin=y";
}
// The host label and the page ID are separate parameters so that a test can ask for one member's
// page on another member's subdomain.
std::string contactUrl(const std::string& hostLabel, const std::string& pageId) {
    return "http://" + hostLabel + "." + settings().memberDomain + "/athena/contact/" + pageId + ".html";
}

// GBK encodes Chinese characters with bytes of 0x80 and above, so false marks an ID that cannot
// serve as a host label.
bool isAscii(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A GET with libcurl as a download client makes it: an optional byte range,
// the answer's headers kept (names in lower case).
struct RawAnswer {
    // libcurl's result. A transfer that is cut short shows up here, while body still holds
    // whatever bytes arrived.
    CURLcode code = CURLE_OK;
    // Stays 0 when no response line came.
    long status = 0;
    // The status line has no colon and so is skipped. A repeated header name keeps only its last
    // value.
    std::map<std::string, std::string> headers;
    std::string body;
};

// An empty range asks for the whole file. Otherwise the range is in libcurl's form: "first-last",
// "-N" for the last N bytes, or "first-" for everything from first to the end.
RawAnswer rawGet(const std::string& url, const std::string& range = "") {
    RawAnswer a;
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for its timeouts, as libcurl requires in a program that
    // runs other threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
    if (!range.empty()) curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
    // The unary + turns each capture-less lambda into a plain function pointer, which the varargs
    // curl_easy_setopt needs. Returning s * n tells libcurl that every byte was taken; any other
    // value would abort the transfer.
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
        static_cast<std::string*>(u)->append(d, s * n);
        return s * n;
    });
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
    // Called once for each header line. Names are lower-cased so that lookups such as
    // "content-length" match however the server capitalised them.
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
        std::string line(d, s * n);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), ::tolower);
            std::string value = line.substr(colon + 1);
            // Leading spaces and the trailing CR LF are removed, so "Content-Length: 1061001\r\n"
            // is stored as "1061001". On an all-space value, both erase calls leave an empty
            // string.
            value.erase(0, value.find_first_not_of(' '));
            value.erase(value.find_last_not_of("\r\n") + 1);
            (*static_cast<std::map<std::string, std::string>*>(u))[name] = value;
        }
        return s * n;
    });
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &a.headers);
    a.code = curl_easy_perform(c);
    // Read even after a failed perform, so a download that was dropped part-way still reports the
    // status it had already received.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
    curl_easy_cleanup(c);
    return a;
}

// The generator is seeded, so the same seed gives the same bytes on every run. Each byte takes the
// low 8 bits of one draw.
std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
}

// The value after `marker` up to the next "|", as the update check reads it.
std::string field(const std::string& text, const std::string& marker) {
    const auto at = text.find(marker);
    if (at == std::string::npos) return "<missing>";
    const auto from = at + marker.size();
    const auto bar = text.find('|', from);
    return bar == std::string::npos ? "<no bar>" : text.substr(from, bar - from);
}

// For each keyword, the served page must equal the simulator's own page for the raw GBK bytes.
// This proves the server decoded every escape form, including single-digit ones and unescaped
// text, back to those bytes.
TEST_F(SimulatorTest, SearchPageDecodesTheKeywordAndNamesItsMembers) {
    Options o;
    o.members = 30;
    start(o);
    struct Case {
        const char* name;
        std::string keyword;  // GBK bytes
        std::string encoded;  // as it goes into the URL
    } cases[] = {
        {"Chinese", gbk::fromUtf8("灯具"), encodeEveryByte(gbk::fromUtf8("灯具"))},
        {"blank inside", "a b", "%61%20%62"},
        {"tab gives one hex digit", "x\ty", "%78%9%79"},
        {"unencoded letters", "lamp", "lamp"},
        {"empty", "", ""},
    };
    // Holds one ID list per keyword. Its final size equals the case count only if no two keywords,
    // the empty one included, produced the same list.
    std::set<std::vector<std::string>> distinctLists;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpResponse r = httpFetch(searchUrl(c.encoded));
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, sim_->searchPage(c.keyword));
        const auto ids = sim_->memberIds(c.keyword);
        EXPECT_EQ(scanCompanyIds(r.body), ids);
        EXPECT_EQ(ids.size(), 30u);
        // Fewer distinct IDs than entries means the list must contain a repeat.
        EXPECT_LT(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size()) << "duplicates";
        // Markup that must not give IDs: an empty value and one too long.
        EXPECT_NE(r.body.find("companyId=\"\""), std::string::npos);
        // A 60-byte value sits above scanCompanyIds' 49-byte limit, so it must not appear among
        // the IDs.
        EXPECT_NE(r.body.find("companyId=\"" + std::string(60, 'x') + "\""), std::string::npos);
        EXPECT_NE(r.body.find("<script"), std::string::npos);
        distinctLists.insert(ids);
    }
    EXPECT_EQ(distinctLists.size(), std::size(cases)) << "each keyword has its own members";
}

// Checks 20 keywords with 100 members each, 2000 IDs in all.
TEST_F(SimulatorTest, MemberIdsAreMostlyHostLabelsAndSometimesChinese) {
    Options o;
    o.members = 100;
    Simulator& sim = start(o);
    std::size_t total = 0, chinese = 0;
    for (int k = 0; k < 20; ++k) {
        for (const auto& id : sim.memberIds("kw" + std::to_string(k))) {
            ++total;
            ASSERT_FALSE(id.empty());
            ASSERT_LT(id.size(), 50u);
            ASSERT_EQ(id.find('"'), std::string::npos);
            if (isAscii(id)) {
                // An ASCII ID must be usable as a DNS label: lower-case letters, digits and
                // hyphens, with no hyphen at either end.
                EXPECT_TRUE(id.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") == std::string::npos &&
                            id.front() != '-' && id.back() != '-' && id.size() <= 63)
                    << id;
            } else {
                ++chinese;
                EXPECT_FALSE(gbk::toUtf8(id).empty());
            }
        }
    }
    // The Chinese share must lie strictly between 1% and 10%. For 2000 IDs, that means more than
    // 20 and fewer than 200.
    EXPECT_GT(chinese, total / 100);
    EXPECT_LT(chinese, total / 10);

    // Replaces the simulator with one that has no members. The page must then carry no IDs but
    // still be complete up to its closing tag.
    o.members = 0;
    start(o);
    const HttpResponse r = httpFetch(searchUrl("%61"));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.body.find("companyId="), std::string::npos);
    EXPECT_NE(r.body.find("</html>"), std::string::npos);
}

TEST_F(SimulatorTest, CardsAndContactPagesOverHttp) {
    Options o;
    o.members = 100;
    Simulator& sim = start(o);
    std::vector<std::string> ids;
    // Collects 100 IDs per keyword. It stops as soon as a non-ASCII ID has been collected, or
    // after ten keywords.
    for (int k = 0; k < 10 && std::all_of(ids.begin(), ids.end(), isAscii); ++k) {
        const auto more = sim.memberIds(gbk::fromUtf8("灯具") + std::to_string(k));
        ids.insert(ids.end(), more.begin(), more.end());
    }
    ASSERT_FALSE(std::all_of(ids.begin(), ids.end(), isAscii)) << "a Chinese login ID among them";

    std::size_t cards = 0, pages = 0;
    for (const auto& id : ids) {
        SCOPED_TRACE(gbk::toUtf8(id));
        const HttpResponse card = httpFetch(cardUrl(id));
        ASSERT_TRUE(card.ok) << card.error;
        EXPECT_EQ(card.body, sim.cardText(id));
        // A card may be empty; the served body must match cardText(id) whether or not it is.
        if (!card.body.empty()) {
            ++cards;
            EXPECT_EQ(card.body.rfind(kCallback + "({", 0), 0u);
            EXPECT_EQ(card.body.substr(card.body.size() - 2), "})");
        }
        // A Chinese ID cannot be a subdomain, so only host-label IDs get a contact page.
        if (!isAscii(id)) continue;
        const HttpResponse page = httpFetch(contactUrl(id, id));
        ASSERT_TRUE(page.ok) << page.error;
        EXPECT_EQ(page.status, 200);
        EXPECT_EQ(page.body, sim.contactPage(id));
        ++pages;
    }
    EXPECT_GT(cards, 80u);
    EXPECT_GT(pages, 80u);

    // The page of a member is served only on that member's own subdomain.
    const std::string a = ids[0], b = ids[1];
    ASSERT_TRUE(isAscii(a) && isAscii(b) && a != b);
    struct Case {
        const char* name;
        std::string url;
        long status;
    } cases[] = {
        {"own subdomain", contactUrl(a, a), 200},
        {"another member's subdomain", contactUrl(b, a), 404},
        {"no subdomain", base() + "/athena/contact/" + a + ".html", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpResponse r = httpFetch(c.url);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.status, c.status);
    }
}

// The spread of shapes the extraction has to cope with, seen in the
// expected records of many members.
TEST_F(SimulatorTest, CardsComeInManyShapes) {
    Options o;
    o.members = 400;
    Simulator& sim = start(o);
    std::map<std::string, int> seen;
    const std::string mr = gbk::fromUtf8("先生"), ms = gbk::fromUtf8("女士");
    for (const auto& id : sim.memberIds("shapes")) {
        const ContactRecord r = sim.expectedRecord(id);
        const std::string card = sim.cardText(id);
        if (card.empty()) ++seen["empty card"];
        if (r[kSalutation] == mr) ++seen["Mr"];
        if (r[kSalutation] == ms && !card.empty()) ++seen["Ms"];
        if (!r[kWebSite].empty() && r[kWebSite].back() == '"') ++seen["web site keeps its quote"];
        if (r[kWebSite].find("\",\"") != std::string::npos) ++seen["two web sites"];
        if (r[kWebSite].empty() && card.find("homePage") != std::string::npos) ++seen["web site past the window"];
        if (r[kWebSite].empty() && card.find("homePage") == std::string::npos && !card.empty()) ++seen["no web site"];
        if (card.find("\"sex\":\"M\"") != std::string::npos) ++seen["capital M"];
        for (std::size_t c = 0; c < kContactFieldCount; ++c) {
            if (r[c].find("\"}") != std::string::npos) ++seen["value runs past its object"];
            if (r[c].find("\\\"") != std::string::npos) ++seen["escaped quote"];
        }
        if (r[kAddress].find(", ") != std::string::npos || r[kDepartment].find(',') != std::string::npos)
            ++seen["comma"];
        // The bools add up as integers, so a sum above 0 means at least one of the eight fields is
        // empty.
        if (!card.empty() && r[kCompany].empty() + r[kPerson].empty() + r[kDepartment].empty() +
                                     r[kTitle].empty() + r[kTelephone].empty() + r[kFax].empty() +
                                     r[kAddress].empty() + r[kPostcode].empty() > 0)
            ++seen["a field missing"];
        // The else branch requires an empty mobile for non-ASCII IDs, since those members have no
        // contact page to take one from.
        if (isAscii(id)) ++seen[r[kMobile].empty() ? "no mobile" : "mobile"];
        else EXPECT_TRUE(r[kMobile].empty()) << "no contact page without a host label";
        const std::string page = sim.contactPage(id);
        if (page.find("<TITLE>") != std::string::npos) ++seen["capital title"];
        // Only lower-case tags are looked at. When the closing tag is missing, substr runs on to
        // the end of the page.
        const auto open = page.find("<title>"), close = page.find("</title>");
        const std::string title = open == std::string::npos ? "" : page.substr(open, close - open);
        // Counts a title where a hyphen follows directly after a digit.
        for (std::size_t i = 1; i < title.size(); ++i)
            if (title[i] == '-' && std::isdigit(static_cast<unsigned char>(title[i - 1]))) {
                ++seen["title with hyphens"];
                break;
            }
    }
    for (const char* shape :
         {"empty card", "Mr", "Ms", "web site keeps its quote", "two web sites", "web site past the window",
          "no web site", "capital M", "value runs past its object", "escaped quote", "comma",
          "a field missing", "mobile", "no mobile", "capital title", "title with hyphens"}) {
        EXPECT_GT(seen[shape], 0) << shape;
    }
}

TEST_F(SimulatorTest, UpdateServerFiles) {
    Simulator& sim = start();
    const std::string port = std::to_string(sim.port());

    HttpResponse notice = httpFetch(base() + "/123.txt");
    ASSERT_TRUE(notice.ok);
    // With no notice set, the simulator serves its default notice, which must contain the expected
    // text.
    EXPECT_NE(gbk::toUtf8(notice.body).find("使用"), std::string::npos) << "a how-to text by default";

    HttpResponse up = httpFetch(base() + "/up.txt");
    ASSERT_TRUE(up.ok);
    EXPECT_EQ(field(up.body, gbk::fromUtf8("版本:")), "v0.1");
    // The default download path is on the simulator's own port.
    EXPECT_EQ(field(up.body, gbk::fromUtf8("更新地址:")), "http://127.0.0.1:" + port + "/download/collector-new");
    EXPECT_NE(field(up.body, gbk::fromUtf8("版本说明:")).find_first_not_of("<"), std::string::npos);
    EXPECT_EQ(field(up.body, gbk::fromUtf8("手动下载:")).rfind("http://127.0.0.1:" + port + "/", 0), 0u);
    // The descriptor must end in a bar, so that field() can read its last field.
    EXPECT_EQ(up.body.back(), '|');
    // No file has been set, so both the file and its signature give 404.
    EXPECT_EQ(httpFetch(base() + "/download/collector-new").status, 404) << "no file yet";
    EXPECT_EQ(httpFetch(base() + "/download/collector-new.sig").status, 404);

    UpdateOptions u;
    // The explicit length of 5 keeps the embedded zero byte; the constructor without a length
    // would stop at "\0".
    u.notice = std::string("ab\0cd", 5);
    u.version = "v0.2";
    u.downloadPath = "/files/new";
    u.file = "new program";
    u.signature = "c2lnbmF0dXJl\n";
    sim.setUpdate(u);
    notice = httpFetch(base() + "/123.txt");
    EXPECT_EQ(notice.body, u.notice) << "served whole, zero byte included";
    up = httpFetch(base() + "/up.txt");
    EXPECT_EQ(field(up.body, gbk::fromUtf8("版本:")), "v0.2");
    EXPECT_EQ(field(up.body, gbk::fromUtf8("更新地址:")), "http://127.0.0.1:" + port + "/files/new");
    EXPECT_EQ(httpFetch(base() + "/files/new").body, u.file);
    EXPECT_EQ(httpFetch(base() + "/files/new.sig").body, u.signature);

    // An empty version makes the descriptor answer 404. An empty notice is served as an empty
    // body.
    u.version = "";
    u.notice = "";
    sim.setUpdate(u);
    up = httpFetch(base() + "/up.txt");
    // The ok flag means the transport succeeded, not that the status was 200, as the 404 expected
    // here shows.
    ASSERT_TRUE(up.ok);
    EXPECT_EQ(up.status, 404);
    notice = httpFetch(base() + "/123.txt");
    ASSERT_TRUE(notice.ok);
    EXPECT_EQ(notice.body, "");
}

TEST_F(SimulatorTest, DownloadRangesAndFaults) {
    Simulator& sim = start();
    UpdateOptions u;
    u.version = "v0.2";
    // 1 MiB plus 12345 bytes gives 1060921 bytes, which is not a multiple of the part size, so the
    // last range is shorter.
    u.file = randomBytes((1u << 20) + 12345, 7);
    const std::size_t size = u.file.size();
    const std::string url = base() + u.downloadPath;
    sim.setUpdate(u);

    // The whole file, then five ranges that reassemble it.
    RawAnswer whole = rawGet(url);
    ASSERT_EQ(whole.code, CURLE_OK);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.headers["content-length"], std::to_string(size));
    // EXPECT_TRUE keeps a failure from printing both megabyte-long values.
    EXPECT_TRUE(whole.body == u.file);

    std::string joined;
    // 1060921 / 5 + 1 gives 212185. The ranges are 0-212184, 212185-424369 and so on, with the
    // fifth clipped to end at 1060920.
    const std::size_t part = size / 5 + 1;
    for (std::size_t first = 0; first < size; first += part) {
        const std::size_t last = std::min(first + part, size) - 1;
        RawAnswer r = rawGet(url, std::to_string(first) + "-" + std::to_string(last));
        ASSERT_EQ(r.code, CURLE_OK);
        EXPECT_EQ(r.status, 206);
        EXPECT_EQ(r.headers["content-range"],
                  "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
        EXPECT_EQ(r.body.size(), last - first + 1);
        joined += r.body;
    }
    EXPECT_TRUE(joined == u.file);

    // A suffix range asks for the last 100 bytes.
    RawAnswer tail = rawGet(url, "-100");
    EXPECT_EQ(tail.status, 206);
    EXPECT_TRUE(tail.body == u.file.substr(size - 100));
    // A range that starts at the file size lies wholly past the end, so the answer is 416.
    EXPECT_EQ(rawGet(url, std::to_string(size) + "-").status, 416);

    // Complete means libcurl reports success. CutShort means the connection ended early.
    // AllButAnnouncedMore means the body is whole, but Content-Length claims more bytes, so
    // libcurl reports an error.
    enum End { Complete, CutShort, AllButAnnouncedMore };
    struct Case {
        const char* name;
        void (*change)(UpdateOptions&);
        std::string range;
        End end;
        long status;
        bool lengthHeader;
    } cases[] = {
        {"no range support", [](UpdateOptions& x) { x.rangeSupport = false; }, "100-199", Complete, 200, true},
        {"no Content-Length", [](UpdateOptions& x) { x.contentLength = false; }, "", Complete, 200, false},
        {"no Content-Length, a range", [](UpdateOptions& x) { x.contentLength = false; }, "100-199", Complete, 206, false},
        {"dropped mid-file", [](UpdateOptions& x) { x.dropMidFile = 1; }, "", CutShort, 200, true},
        {"dropped mid-file, chunked", [](UpdateOptions& x) { x.dropMidFile = 1; x.contentLength = false; }, "", CutShort, 200, false},
        {"dropped mid-range", [](UpdateOptions& x) { x.dropMidFile = 1; }, "0-99999", CutShort, 206, true},
        {"wrong length", [](UpdateOptions& x) { x.wrongLength = true; }, "", AllButAnnouncedMore, 200, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case changes a fresh copy of u, so faults from earlier cases do not pile up.
        UpdateOptions changed = u;
        c.change(changed);
        sim.setUpdate(changed);
        RawAnswer r = rawGet(url, c.range);
        EXPECT_EQ(r.code == CURLE_OK, c.end == Complete) << curl_easy_strerror(r.code);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.headers.count("content-length") == 1, c.lengthHeader);
        // The only faulty 206 case asks for 0-99999, so its expected content is the first 100000
        // bytes.
        const std::string wanted = c.status == 206 ? u.file.substr(0, 100000) : u.file;
        switch (c.end) {
            case Complete:
                // Without range support the whole file comes back with status 200, even though
                // bytes 100-199 were asked for.
                EXPECT_TRUE(r.body == (c.status == 206 ? u.file.substr(100, 100) : u.file));
                break;
            case CutShort:
                EXPECT_LT(r.body.size(), wanted.size());
                // A cut-short body must still be an exact prefix of the wanted bytes.
                EXPECT_TRUE(r.body == wanted.substr(0, r.body.size())) << "what came is the beginning";
                break;
            case AllButAnnouncedMore:
                EXPECT_TRUE(r.body == wanted);
                EXPECT_GT(std::stoull(r.headers["content-length"]), r.body.size());
                break;
        }
    }
}

// A limit per connection: the answer cannot come faster than the limit.
TEST_F(SimulatorTest, DownloadKeepsToTheBandwidthLimit) {
    Simulator& sim = start();
    UpdateOptions u;
    u.file = randomBytes(400u << 10, 3);
    u.bytesPerSecondPerConnection = 1u << 20;
    sim.setUpdate(u);
    const auto t0 = std::chrono::steady_clock::now();
    RawAnswer r = rawGet(base() + u.downloadPath);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_TRUE(r.body == u.file);
    // 400 KiB at 1 MiB per second takes 0.390625 s. The factor of 0.9 leaves timing slack, so the
    // bound is about 0.352 s.
    EXPECT_GE(seconds, 0.9 * double(u.file.size()) / double(u.bytesPerSecondPerConnection));
}

// Each fault at its rate, on the three marketplace routes in turn; the
// update server's files are never hit.
TEST_F(SimulatorTest, FaultsHappenAtTheirRates) {
    Options o;
    o.members = 5;
    Simulator& sim = start(o);
    Settings s = sim.settings();
    // The 256 KiB cap is below the 1 MiB oversize answers, so those answers fail on the size cap.
    // Every intact page must fit under the cap.
    s.maxBodyBytes = 256u << 10;
    s.connectTimeoutMs = 5000;

    const std::string id = sim.memberIds("faults")[0];
    ASSERT_TRUE(isAscii(id));
    // Requests cycle through the three URLs by i % 3. Every case's request count divides by 3, so
    // each route gets exactly a third.
    const std::string urls[] = {searchUrl("%61"), cardUrl(id), contactUrl(id, id)};
    // searchPage("a") is the page the server gives for "%61", which decodes to "a".
    const std::string bodies[] = {sim.searchPage("a"), sim.cardText(id), sim.contactPage(id)};

    enum Outcome { Intact, Failed, OverCap, Other };
    struct Case {
        const char* name;
        Faults faults;
        int requests;
        Outcome faulty;  // what a hit request gives
        double rate;
        long timeoutMs;  // the client's; short only where answers are held back
    };
    // Every case starts from a 3000 ms delay and 1 MiB oversize answers; set then applies that
    // case's rate.
    auto faults = [](auto set) {
        Faults f;
        f.delayMs = 3000;  // past the client's 800 ms
        f.oversizeBytes = 1u << 20;
        set(f);
        return f;
    };
    const Case cases[] = {
        {"drop", faults([](Faults& f) { f.drop = 0.3; }), 150, Failed, 0.3, 30'000},
        {"garbage", faults([](Faults& f) { f.garbage = 0.3; }), 150, Other, 0.3, 30'000},
        {"oversize", faults([](Faults& f) { f.oversize = 0.3; }), 90, OverCap, 0.3, 30'000},
        {"delay", faults([](Faults& f) { f.delay = 0.25; }), 36, Failed, 0.25, 800},
        {"silent", faults([](Faults& f) { f.silent = 0.25; }), 36, Failed, 0.25, 800},
        {"none", faults([](Faults&) {}), 30, Failed, 0.0, 30'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s.totalTimeoutMs = c.timeoutMs;
        setSettings(s);
        sim.setFaults(c.faults);
        sim.resetCounts();
        std::map<Outcome, int> outcomes;
        for (int i = 0; i < c.requests; ++i) {
            const HttpResponse r = httpFetch(urls[i % 3]);
            // The order matters. An intact answer is checked first, then a failure naming the size
            // cap, then any other successful answer (a wrong body); everything left is Failed.
            Outcome got = r.ok && r.body == bodies[i % 3]                          ? Intact
                          : !r.ok && r.error.find("size cap") != std::string::npos ? OverCap
                          : r.ok                                                   ? Other
                                                                                   : Failed;
            ++outcomes[got];
        }
        const double n = c.requests;
        // The binomial standard deviation. For drop: 150 requests at 0.3 expect 45, with sd =
        // sqrt(31.5) ≈ 5.61. The tolerance is about 23.4, so 22 to 68 hits pass.
        const double sd = std::sqrt(n * c.rate * (1 - c.rate));
        EXPECT_NEAR(outcomes[c.faulty], n * c.rate, 4 * sd + 1);
        EXPECT_EQ(outcomes[Intact] + outcomes[c.faulty], c.requests) << "no other outcome";
        for (Route r : {Route::Search, Route::Card, Route::Contact})
            EXPECT_EQ(sim.requestCount(r), static_cast<std::size_t>(c.requests / 3));
    }

    // With drop at 1, every marketplace request fails, while the notice and descriptor are still
    // served.
    Faults all;
    all.drop = 1;
    sim.setFaults(all);
    EXPECT_FALSE(httpFetch(urls[0]).ok);
    EXPECT_TRUE(httpFetch(base() + "/123.txt").ok);
    EXPECT_TRUE(httpFetch(base() + "/up.txt").ok);
}

// A connection left without an answer ends when the server stops.
TEST_F(SimulatorTest, StopEndsSilentAnswers) {
    Simulator& sim = start();
    Settings s = sim.settings();
    // A ten-minute client timeout means only the server's stop can end the request in time.
    s.totalTimeoutMs = 600'000;
    setSettings(s);
    Faults f;
    f.silent = 1;
    sim.setFaults(f);
    HttpResponse r;
    std::thread client([&] { r = httpFetch(cardUrl("abc")); });
    while (sim.requestCount(Route::Card) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    sim.stop();
    // The thread writes r through its reference capture, so r is read only after join.
    client.join();
    EXPECT_FALSE(r.ok);
}

TEST_F(SimulatorTest, CountsEveryRoute) {
    Simulator& sim = start();
    UpdateOptions u;
    u.file = "x";
    u.signature = "s";
    sim.setUpdate(u);
    const std::string id = "abc";
    const struct {
        Route route;
        std::string url;
        int times;
    } cases[] = {
        {Route::Search, searchUrl("%61"), 2},
        {Route::Card, cardUrl(id), 3},
        {Route::Contact, contactUrl(id, id), 1},
        {Route::Notice, base() + "/123.txt", 2},
        {Route::Descriptor, base() + "/up.txt", 1},
        {Route::Download, base() + u.downloadPath, 2},
        {Route::Signature, base() + u.downloadPath + ".sig", 1},
        {Route::Other, base() + "/favicon.ico", 3},
    };
    for (const auto& c : cases)
        for (int i = 0; i < c.times; ++i) EXPECT_TRUE(httpFetch(c.url).ok);
    for (const auto& c : cases) EXPECT_EQ(sim.requestCount(c.route), static_cast<std::size_t>(c.times));
    // resetCounts clears every route, not only the marketplace ones.
    sim.resetCounts();
    for (const auto& c : cases) EXPECT_EQ(sim.requestCount(c.route), 0u);
}

TEST_F(SimulatorTest, LatencyComesBeforeEveryAnswer) {
    Options o;
    o.latencyMs = 150;
    start(o);
    for (const std::string& url : {searchUrl("%61"), base() + "/up.txt"}) {
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_TRUE(httpFetch(url).ok);
        // The latency applies to marketplace and update routes alike.
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));
    }
}

// The program: where it listens, the environment lines, an orderly end on
// SIGTERM, and refused options.
TEST(MarketsimProgram, ListensPrintsItsSettingsAndEndsOnSigterm) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output goes to the pipe's write end. The child closes its copy of the
    // read end.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    testing::TempDir dir;
    const std::string file = randomBytes(50000, 11), signature = "c2ln\n";
    // Each ofstream temporary is flushed and closed at the end of its statement, so both files are
    // complete before the child starts.
    std::ofstream(dir / "new", std::ios::binary) << file;
    std::ofstream(dir / "new.sig", std::ios::binary) << signature;
    std::vector<std::string> args = {MARKETSIM_PROGRAM, "--port", "0", "--members", "7",
                                     "--update-version", "v0.9", "--update-file", (dir / "new").string(),
                                     "--update-sig", (dir / "new.sig").string(), "--update-ranges", "off"};
    std::vector<char*> argv;
    // posix_spawn needs mutable char pointers, which string::data provides. args must stay alive
    // until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // Passes this process's environment on to the child.
    ASSERT_EQ(posix_spawn(&pid, MARKETSIM_PROGRAM, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end, so read returns 0 once the child's output closes instead of
    // blocking for ever.
    close(out[1]);

    std::string printed;
    char buf[512];
    // Reads until there are five lines: the listening line plus the four export lines.
    while (std::count(printed.begin(), printed.end(), '\n') < 5) {
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        printed.append(buf, static_cast<std::size_t>(n));
    }
    const std::string first = printed.substr(0, printed.find('\n'));
    const std::string prefix = "marketsim listening on 127.0.0.1:";
    ASSERT_EQ(first.rfind(prefix, 0), 0u) << printed;
    const std::string port = first.substr(prefix.size());
    // Each export line must end in the same port. The member domain uses localhost rather than the
    // IP.
    for (const std::string line : {"export COLLECTOR_SEARCH_HOST=127.0.0.1:", "export COLLECTOR_CARD_HOST=127.0.0.1:",
                                   "export COLLECTOR_MEMBER_DOMAIN=localhost:", "export COLLECTOR_UPDATE_HOST=127.0.0.1:"})
        EXPECT_NE(printed.find(line + port + "\n"), std::string::npos) << line;

    const HttpResponse up = httpFetch("http://127.0.0.1:" + port + "/up.txt");
    EXPECT_EQ(field(up.body, gbk::fromUtf8("版本:")), "v0.9");
    const HttpResponse page = httpFetch("http://127.0.0.1:" + port + "/company/company_search.htm?keywords=%61&n=y");
    EXPECT_EQ(scanCompanyIds(page.body).size(), 7u);
    const RawAnswer download = rawGet("http://127.0.0.1:" + port + "/download/collector-new", "0-99");
    // The child was started with ranges off, so the whole file comes back with status 200 despite
    // the 0-99 range.
    EXPECT_EQ(download.status, 200) << "ranges switched off";
    EXPECT_TRUE(download.body == file);
    EXPECT_EQ(httpFetch("http://127.0.0.1:" + port + "/download/collector-new.sig").body, signature);

    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(out[0]);
    // WIFEXITED requires a normal exit; a child killed by the signal itself would fail here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // After the child exits, nothing accepts connections on its port.
    EXPECT_FALSE(httpFetch("http://127.0.0.1:" + port + "/up.txt").ok) << "nothing listens any more";
}

TEST(MarketsimProgram, RefusesBadOptions) {
    // Each entry is refused on its own: an unknown option, a missing value, an out-of-range port,
    // a non-numeric count, bad fault rates or names, an unreadable file, a bad on/off word, and a
    // negative rate.
    const std::vector<std::vector<std::string>> bad = {
        {"--bogus", "1"},
        {"--port"},
        {"--port", "70000"},
        {"--members", "many"},
        {"--faults", "drop=2"},
        {"--faults", "drop=0.6,garbage=0.6"},
        {"--faults", "thunder=0.1"},
        {"--update-file", "/nonexistent/file"},
        {"--update-ranges", "maybe"},
        {"--update-drop-mid", "-0.5"},
    };
    for (const auto& args : bad) {
        const auto r = testing::runChild(MARKETSIM_PROGRAM, args);
        // Exit code 2, with the usage text on standard error and nothing on standard output.
        EXPECT_EQ(r.exitCode, 2) << args[0];
        EXPECT_NE(r.err.find("usage: marketsim"), std::string::npos) << args[0];
        EXPECT_TRUE(r.out.empty());
    }
}

}  // namespace
}  // namespace collector
