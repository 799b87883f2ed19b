#include "pg_test_support.h"

#include <atomic>
#include <cstdio>

namespace collector::testing {

PgTestCluster& sharedCluster() {
    static PgTestCluster cluster(PgTestCluster::Options{.tcp = true});
    static const bool told = [] {
        if (cluster.ok()) std::printf("[ pg server ] started in %.2f s\n", cluster.startSeconds());
        return true;
    }();
    (void)told;
    return cluster;
}

std::string freshSchema(const std::string& stem) {
    static std::atomic<int> next{0};
    return stem + "_" + std::to_string(++next);
}

ContactRecord pgRecord(const std::string& prefix, const std::string& login) {
    ContactRecord r;
    for (std::size_t i = 0; i < kContactFieldCount; ++i) r[i] = prefix + "-" + std::to_string(i);
    r[kLoginId] = login;
    return r;
}

}  // namespace collector::testing
