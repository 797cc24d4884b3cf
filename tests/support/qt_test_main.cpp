// Entry of the widget tests: one QApplication on the offscreen platform (unless
// the environment names another) for the whole run.
#include <QApplication>

#include <gtest/gtest.h>
#include <stdlib.h>

#include "tests/support/test_environment.h"
#include "updates/update_helper.h"

int main(int argc, char** argv) {
    // The update helper is this same program, as it is in the client.
    if (wvl::is_update_helper(argc, argv)) return wvl::run_update_helper(argc, argv);
    wvl::test::TestEnvironment environment;
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    int qt_argc = 1;
    char* qt_argv[] = {argv[0], nullptr};
    QApplication app(qt_argc, qt_argv);
    QApplication::setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
