/*
 * Checks that version strings compare by their numbers rather than as text, and that a built-in
 * update key is preferred over one from the environment. It also checks that the version a build
 * reports matches the setting it was built with. `compareVersions` returns 1, 0 or -1 and is used
 * by `isNewerVersion`.
 */
#include "common/version.h"

#include <gtest/gtest.h>

#include "common/settings.h"

namespace collector {
namespace {

TEST(Version, ComparesByNumericParts) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    } cases[] = {
        {"v0.1", "v0.1", 0},
        {"v0.2", "v0.1", 1},
        {"v0.1", "v0.2", -1},
        {"v0.10", "v0.2", 1},    // numbers, not text
        {"v1.0", "v0.10", 1},
        {"v1", "v1.0", 0},       // a missing part is 0
        {"v1.0.1", "v1", 1},
        {"V0.1", "v0.1", 0},     // letters do not count
        {"v0.01", "v0.1", 0},    // leading zeros do not count
        {"v99999999999999999999999.1", "v99999999999999999999998.9", 1},  // no overflow
        {"v2-rc1", "v2", 1},
        {"latest", "v0.1", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compareVersions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
        // Every case is also run with its two sides swapped and the sign flipped, so the
        // comparison must be antisymmetric; for example, ("v0.10", "v0.2") gives 1 and ("v0.2",
        // "v0.10") gives -1.
        EXPECT_EQ(compareVersions(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
    }
    EXPECT_TRUE(isNewerVersion("v0.2", "v0.1"));
    EXPECT_FALSE(isNewerVersion("v0.1", "v0.1"));
    EXPECT_FALSE(isNewerVersion("v0.0.9", "v0.1"));
    EXPECT_FALSE(isNewerVersion("", "v0.1"));
    EXPECT_FALSE(isNewerVersion("new", ""));  // no digit: never newer
}

TEST(Version, TheBuildsVersionIsTheBuildSetting) {
    EXPECT_EQ(buildVersion(), EXPECTED_BUILD_VERSION);
    EXPECT_EQ(settingsFromEnvironment().ownVersion, EXPECTED_BUILD_VERSION);
    // Compacting keeps the leading letter and the digits and drops the dots, so "v1.2.3" becomes
    // "v123".
    EXPECT_EQ(compactVersion("v0.1"), "v01");
    EXPECT_EQ(compactVersion("v1.2.3"), "v123");
}

TEST(Version, ABuiltInUpdateKeyWinsOverTheEnvironment) {
    EXPECT_EQ(chooseUpdateKey("built-in", "from-env"), "built-in");
    EXPECT_EQ(chooseUpdateKey("built-in", nullptr), "built-in");
    EXPECT_EQ(chooseUpdateKey("", "from-env"), "from-env");
    EXPECT_EQ(chooseUpdateKey("", nullptr), "");
}

}  // namespace
}  // namespace collector
