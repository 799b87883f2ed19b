#pragma once
// Shared by the benchmarks: process CPU time, peak memory, and a record
// shaped like a collected one (Chinese names and address, ASCII numbers).

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/contact_record.h"
#include "common/gbk_text.h"

namespace collector::bench {

// The middle value (the mean of the two middle ones for an even count).
inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The machine's load averages over 1, 5 and 15 minutes, for the figures.
inline std::string loadAverage() {
    double l[3] = {0, 0, 0};
    getloadavg(l, 3);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f", l[0], l[1], l[2]);
    return buf;
}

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

// A file's lines, and its last line that is not empty (a child's output).
inline long countLines(const std::string& path) {
    std::ifstream in(path);
    long n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

inline std::string lastLine(const std::string& path) {
    std::ifstream in(path);
    std::string last;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) last = line;
    return last;
}

// A /proc file's text; empty when the process has ended meanwhile.
inline std::string procText(const std::string& path) {
    // A read of a process that ended after the open fails (ESRCH), which the
    // stream library reports by throwing.
    try {
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        return {};
    }
}

// The children of `parent`, and whether one has ended and waits to be reaped.
inline std::vector<pid_t> childrenOf(pid_t parent, bool* unreaped = nullptr) {
    std::vector<pid_t> out;
    if (unreaped) *unreaped = false;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = procText((e.path() / "stat").string());
        const auto end = stat.rfind(')');
        if (end == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(stat.c_str() + end + 1, " %c %d", &state, &ppid) != 2 || ppid != parent) continue;
        out.push_back(std::atoi(name.c_str()));
        if (unreaped && (state == 'Z' || state == 'X')) *unreaped = true;
    }
    return out;
}

// Waits (up to 5 s) until no client is connected to the PostgreSQL server
// whose postmaster is `root` and every ended backend is reaped: a backend
// that ends between the reading of the postmaster's times and of its
// children's would count in neither.
inline void awaitNoClients(pid_t root) {
    for (int i = 0; i < 500; ++i) {
        bool client = false;
        for (const pid_t c : childrenOf(root, &client)) {
            const std::string cmd = procText("/proc/" + std::to_string(c) + "/cmdline");
            // A client backend's title: "postgres: USER DATABASE [local] STATE"
            // (or the client's address); background processes have no "[".
            client = client || cmd.find('[') != std::string::npos || cmd.find("127.0.0.1") != std::string::npos;
        }
        if (!client) return;
        usleep(10'000);
    }
}

// CPU seconds a process and its children (those ended and reaped, those
// running) have used, from /proc: a PostgreSQL server's postmaster with its
// backends. -1 when not known (no such process, or no /proc). The children
// are read before and after the process itself, and all again until both
// readings name the same children: one that ended or was reaped in between
// would otherwise count twice or not at all (autovacuum workers come and go
// at any time).
inline double processTreeCpuSeconds(pid_t root) {
    if (root <= 0) return -1;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    auto fields = [](const std::string& path) {
        const std::string stat = procText(path);
        std::vector<std::string> out;
        const auto close = stat.rfind(')');  // the command name may hold spaces
        if (close == std::string::npos) return out;
        std::stringstream rest(stat.substr(close + 2));
        for (std::string f; rest >> f;) out.push_back(f);
        return out;  // out[0] is field 3 (state), out[1] the parent
    };
    // Each child's pid and its own ticks (utime + stime).
    auto children = [&] {
        std::map<std::string, double> out;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
            const std::string name = e.path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            const auto f = fields((e.path() / "stat").string());
            if (f.size() >= 13 && std::atoi(f[1].c_str()) == root)
                out[name] = std::atof(f[11].c_str()) + std::atof(f[12].c_str());
        }
        return out;
    };
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto before = children();
        const auto own = fields("/proc/" + std::to_string(root) + "/stat");
        if (own.size() < 15) return -1;
        const auto after = children();
        const bool same = before.size() == after.size() &&
                          std::equal(before.begin(), before.end(), after.begin(),
                                     [](const auto& a, const auto& b) { return a.first == b.first; });
        if (!same) continue;
        double ticks = 0;
        for (int i = 11; i <= 14; ++i) ticks += std::atof(own[i].c_str());  // utime stime cutime cstime
        for (const auto& [pid, t] : after) ticks += t;
        return ticks / tick;
    }
    return -1;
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
