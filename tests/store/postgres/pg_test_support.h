#pragma once
// What the team store's tests share: one throwaway server for the whole test
// program, started on first use, and a fresh schema name per case.

#include <string>

#include "common/contact_record.h"
#include "pg_test_cluster.h"

namespace collector::pg {
class PgConnection;
}

namespace collector::testing {

PgTestCluster& sharedCluster();

// A schema name no other case of this run uses.
std::string freshSchema(const std::string& stem);

// Takes out of `schema` what version 8 (a login noted once a minute)
// added; removeVersionSeven what versions 7 (the leads) and 8 added;
// removeVersionSix what versions 6 (the page's users) to 8 added;
// removeVersionFive what versions 5 to 8 added: as an older build left it
// (for tests of upgrades from older versions).
void removeVersionEight(collector::pg::PgConnection& c, const std::string& schema);
void removeVersionSeven(collector::pg::PgConnection& c, const std::string& schema);
void removeVersionSix(collector::pg::PgConnection& c, const std::string& schema);
void removeVersionFive(collector::pg::PgConnection& c, const std::string& schema);

// A record whose fields read prefix + "-" + field number, login ID `login`.
ContactRecord pgRecord(const std::string& prefix, const std::string& login);

}  // namespace collector::testing

// Stops the case with the server's error when it could not be started.
#define REQUIRE_PG_CLUSTER()                                              \
    ASSERT_TRUE(::collector::testing::sharedCluster().ok())               \
        << ::collector::testing::sharedCluster().error()
