/*
 * Runs every registered Google Test and returns its result as the exit code.
 */
#include <gtest/gtest.h>

#include "common/http_get.h"

int main(int argc, char** argv) {
    // Held for the whole of RUN_ALL_TESTS, so it exists before the first test starts and is
    // destroyed only after the last one ends.
    collector::HttpGlobal http;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
