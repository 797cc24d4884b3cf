// Test entry shared by every test executable without widgets.
#include <gtest/gtest.h>

#include "tests/support/test_environment.h"
#include "updates/update_helper.h"

int main(int argc, char** argv) {
    // The update helper is this same program, as it is in the client.
    if (wvl::is_update_helper(argc, argv)) return wvl::run_update_helper(argc, argv);
    wvl::test::TestEnvironment environment;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
