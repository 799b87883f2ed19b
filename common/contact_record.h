#pragma once
// One collected contact: twelve GBK texts in the column order of every task
// view, of the database INSERT and of the workbook.

#include <array>
#include <cstddef>
#include <string>

namespace collector {

enum ContactColumn : std::size_t {
    kCompany = 0,     // 公司名称
    kPerson = 1,      // 联系人
    kLoginId = 2,     // 用户账号
    kDepartment = 3,  // 部门
    kTitle = 4,       // 职位
    kSalutation = 5,  // 称呼
    kTelephone = 6,   // 电话
    kFax = 7,         // 传真
    kMobile = 8,      // 移动电话
    kAddress = 9,     // 地址
    kPostcode = 10,   // 邮编
    kWebSite = 11,    // 网站
};

inline constexpr std::size_t kContactFieldCount = 12;

// Column names as UTF-8 (the store's column names and the view headings).
inline constexpr std::array<const char*, kContactFieldCount> kContactColumnNamesUtf8 = {
    "公司名称", "联系人", "用户账号", "部门", "职位", "称呼",
    "电话",     "传真",   "移动电话", "地址", "邮编", "网站",
};

struct ContactRecord {
    std::array<std::string, kContactFieldCount> fields;

    std::string& operator[](std::size_t i) { return fields[i]; }
    const std::string& operator[](std::size_t i) const { return fields[i]; }
    bool operator==(const ContactRecord&) const = default;
};

}  // namespace collector
