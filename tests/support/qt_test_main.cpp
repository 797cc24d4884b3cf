// Entry of the widget tests: one QApplication on the offscreen platform (unless
// the environment names another) for the whole run.
#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include "tests/support/test_environment.h"
#include "updates/update_helper.h"

namespace {

// Closing a window for good asks the application to quit. With no event loop
// of the application running, Qt keeps that request, and from then on every
// modal loop (a dialog's exec) returns at once. After each test a request left
// behind is consumed by one short run of the application's loop, so the next
// test starts with a working event loop.
class ConsumeQuitRequest : public ::testing::EmptyTestEventListener {
public:
    void OnTestEnd(const ::testing::TestInfo&) override {
        if (!quit_requested()) return;
        QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
        QCoreApplication::exec();
        if (quit_requested()) std::fprintf(stderr, "warning: the application's quit request could not be consumed\n");
    }

private:
    // A loop that returns before its first timer fires: a quit is pending.
    static bool quit_requested() {
        bool ran = false;
        QEventLoop probe;
        QTimer::singleShot(0, &probe, [&] {
            ran = true;
            probe.quit();
        });
        probe.exec();
        return !ran;
    }
};

}  // namespace

int main(int argc, char** argv) {
    // The update helper is this same program, as it is in the client.
    if (wvl::is_update_helper(argc, argv)) return wvl::run_update_helper(argc, argv);
    wvl::test::TestEnvironment environment;
    if (!wvl::platform::env_string("QT_QPA_PLATFORM")) wvl::platform::set_env("QT_QPA_PLATFORM", "offscreen");
    int qt_argc = 1;
    char* qt_argv[] = {argv[0], nullptr};
    QApplication app(qt_argc, qt_argv);
    QApplication::setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new ConsumeQuitRequest);
    return RUN_ALL_TESTS();
}
