#pragma once
// The status-bar texts of the harvest and the scraping run, as GBK.

#include <cstddef>
#include <string>

namespace collector::status_text {

std::string harvestStarted();                           // 状态：加载数据，请稍等。。。。
std::string harvestFinished();                          // 状态：加载完成
std::string analysingMember(std::size_t i, std::size_t n);  // 正在分析用户i/n位的信息
std::string scrapeFinished(std::size_t n);              // n位用户信息分析完成可以导出

}  // namespace collector::status_text
