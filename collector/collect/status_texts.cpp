/*
 * Builds the GBK status-bar texts of the harvest and the scraping run, converting each fixed piece
 * from UTF-8 once, on first use, and keeping it in a function-local static.
 */
#include "status_texts.h"

#include "common/gbk_text.h"

namespace collector::status_text {
std::string harvestStarted() {
    static const std::string t = gbk::fromUtf8("状态：加载数据，请稍等。。。。");
    return t;
}

std::string harvestFinished() {
    static const std::string t = gbk::fromUtf8("状态：加载完成");
    return t;
}

std::string analysingMember(std::size_t i, std::size_t n) {
    static const std::string head = gbk::fromUtf8("正在分析用户");
    static const std::string tail = gbk::fromUtf8("位的信息");
    // Per call only the numbers are added: i = 3, n = 20 gives the head, "3/20", then the tail.
    return head + std::to_string(i) + "/" + std::to_string(n) + tail;
}

std::string scrapeFinished(std::size_t n) {
    static const std::string tail = gbk::fromUtf8("位用户信息分析完成可以导出");
    return std::to_string(n) + tail;
}

}  // namespace collector::status_text
