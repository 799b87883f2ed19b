#pragma once
// Shared by the benchmarks: process CPU time, peak memory, and a record
// shaped like a collected one (Chinese names and address, ASCII numbers).

#include <sys/resource.h>

#include <string>

#include "common/contact_record.h"
#include "common/gbk_text.h"

namespace collector::bench {

inline double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

inline long peakRssKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

inline ContactRecord sampleRecord(long i, const char* postcode = "311100") {
    using gbk::fromUtf8;
    const std::string n = std::to_string(i);
    ContactRecord r;
    r[kCompany] = fromUtf8("杭州某某照明电器有限公司第") + n + fromUtf8("分公司");
    r[kPerson] = fromUtf8("王建国");
    r[kLoginId] = "hzled" + n;
    r[kDepartment] = fromUtf8("销售部");
    r[kTitle] = fromUtf8("销售经理");
    r[kSalutation] = fromUtf8("先生");
    r[kTelephone] = "0571-8" + n;
    r[kFax] = "0571-6" + n;
    r[kMobile] = "138" + std::to_string(10000000 + i % 90000000);
    r[kAddress] = fromUtf8("浙江省杭州市余杭区文一西路") + n + fromUtf8("号");
    r[kPostcode] = postcode;
    r[kWebSite] = "http://hzled" + n + ".cn.alibaba.com";
    return r;
}

}  // namespace collector::bench
