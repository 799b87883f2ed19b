// Fills a store with made-up companies for the page's browser tests and
// benchmarks, through the store interface as a worker writes them:
//   web-fill LOCATION COMPANIES [KEYWORDS [LEADS]]
// LOCATION is a database file or a server's address. Company i of keyword k
// is "公司 k-i" with login ID "m<i>" (every keyword lists the same members,
// so the merged list holds COMPANIES companies), a mobile number on every
// other company, first collected i % 10 days ago. The first company's name
// is markup, to be shown as text: <script>alert(1)</script><b>加粗</b>.
// LEADS leads are then taken through the store's leads (by this program's
// owner, COLLECTOR_LEAD_OWNER), spread over the list, each with a status,
// a note "跟进记录 N" of two lines, and every fifth due today.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "common/gbk_text.h"
#include "store/open_store.h"

using namespace collector;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: web-fill LOCATION COMPANIES [KEYWORDS [LEADS]]\n");
        return 2;
    }
    const std::string location = argv[1];
    const std::size_t companies = std::strtoul(argv[2], nullptr, 10);
    const std::size_t keywords = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1;
    const std::size_t leads = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 0;
    std::string why;
    std::unique_ptr<Store> store = openStore(location, location, why);
    if (!store) {
        std::fprintf(stderr, "web-fill: %s\n", why.c_str());
        return 1;
    }
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    const char* names[] = {"灯具", "服装", "茶叶", "钢材", "玩具", "家具", "陶瓷", "五金"};
    for (std::size_t k = 0; k < keywords; ++k) {
        const std::string keyword =
            gbk::fromUtf8(k < 8 ? names[k] : ("关键词" + std::to_string(k)).c_str());
        if (!store->claimTask(keyword, ClaimMode::NewSearch)) {
            std::fprintf(stderr, "web-fill: the keyword could not be made\n");
            return 1;
        }
        std::vector<std::string> queue;
        for (std::size_t i = 0; i < companies; ++i) queue.push_back("m" + std::to_string(i));
        if (!store->apply({StateWrite::queueOf(keyword, queue)}).at(0)) {
            std::fprintf(stderr, "web-fill: the queue could not be written\n");
            return 1;
        }
        std::vector<StateWrite> batch;
        const auto flush = [&] {
            for (const bool ok : store->apply(batch))
                if (!ok) {
                    std::fprintf(stderr, "web-fill: a row could not be written\n");
                    std::exit(1);
                }
            batch.clear();
        };
        for (std::size_t i = 0; i < companies; ++i) {
            ContactRecord r;
            const std::string n = std::to_string(i);
            r[kCompany] = i == 0 ? gbk::fromUtf8("<script>alert(1)</script><b>加粗</b>")
                                 : gbk::fromUtf8("公司 " + std::to_string(k) + "-" + n);
            r[kPerson] = gbk::fromUtf8("联系人" + n);
            r[kLoginId] = "m" + n;
            r[kDepartment] = gbk::fromUtf8("销售部");
            r[kTitle] = gbk::fromUtf8("经理");
            r[kSalutation] = gbk::fromUtf8("先生");
            r[kTelephone] = "0571-" + std::to_string(80000000 + i);
            r[kFax] = i % 7 == 0 ? "=1+2" : "";
            r[kMobile] = i % 2 == 0 ? std::to_string(13800000000ull + i) : "";
            r[kAddress] = gbk::fromUtf8("浙江省杭州市 " + n + " 号");
            r[kPostcode] = "310000";
            r[kWebSite] = "http://m" + n + ".example.com";
            StateWrite w = StateWrite::member(keyword, i + 1, r, MemberState::Collected, 1, {});
            w.collectedAtMs = now - static_cast<std::int64_t>(i % 10) * 86400000 - static_cast<std::int64_t>(k) * 1000;
            batch.push_back(std::move(w));
            if (batch.size() == 500) flush();
        }
        flush();
        store->release(keyword);
    }
    if (leads > 0 && companies > 0) {
        LeadStore* book = store->leads();
        if (!book) {
            std::fprintf(stderr, "web-fill: the store keeps no leads\n");
            return 1;
        }
        const std::time_t t = std::time(nullptr);
        char today[16];
        std::strftime(today, sizeof today, "%Y-%m-%d", std::localtime(&t));  // one thread here
        const LeadStatus statuses[] = {LeadStatus::Working, LeadStatus::Interested, LeadStatus::Won};
        const std::size_t step = std::max<std::size_t>(1, companies / leads);
        for (std::size_t n = 0; n < leads && n * step < companies; ++n) {
            const std::string id = "m" + std::to_string(n * step);
            LeadEdit edit;
            edit.status = statuses[n % 3];
            edit.note = "跟进记录 " + std::to_string(n) + "\n第二行";
            if (n % 5 == 0) edit.nextDate = today;
            if (!book->take(id) || !book->update(id, edit)) {
                std::fprintf(stderr, "web-fill: the lead %s could not be written\n", id.c_str());
                return 1;
            }
        }
    }
    std::printf("web-fill: %zu companies under %zu keywords, %zu leads\n", companies, keywords, leads);
    return 0;
}
