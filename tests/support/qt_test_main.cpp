// Entry of the widget tests: one QApplication on the offscreen platform (unless
// the environment names another) for the whole run.
#include <QApplication>

#include <gtest/gtest.h>
#include <stdlib.h>

#include "tests/support/test_environment.h"

int main(int argc, char** argv) {
    wvl::test::TestEnvironment environment;
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    int qt_argc = 1;
    char* qt_argv[] = {argv[0], nullptr};
    QApplication app(qt_argc, qt_argv);
    QApplication::setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
