#pragma once
// Building blocks of the simulated pages: a portable seeded generator, GBK
// word pools and the escapes of HTML and JSON text.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace collector::marketsim::pages {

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

// A hash of a text under a tag and the seed: the start of a member's or a
// keyword's generator.
std::uint64_t hashOf(std::string_view tag, std::string_view text, std::uint32_t seed);

using Pool = std::vector<std::string>;
Pool gbkPool(std::initializer_list<const char*> utf8);
std::string g(const char* utf8);  // UTF-8 literal to GBK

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

const Words& words();

// Digits that never start a mobile prefix (every prefix begins with "1").
std::string quietDigits(Rng& r, std::size_t n);
std::string anyDigits(Rng& r, std::size_t n);

std::string htmlEscape(std::string_view text);  // "=" too: no "companyId=" from echoed text
std::string jsonEscape(std::string_view text);

}  // namespace collector::marketsim::pages
