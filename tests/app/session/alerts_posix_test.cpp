// Alerts where a child's broken pipe could end the client (SIGPIPE).

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/session/platform/alert_output.h"

namespace wvl {
namespace {

// A synthesiser that exits before reading its sentence (a missing voice, a
// broken install) leaves the client running, even where nothing at start
// ignored SIGPIPE. The text is larger than a pipe holds, so the write is
// still under way when the child has gone.
TEST(AlertsDeathTest, ChildThatExitsAtOnceDoesNotEndTheProgram) {
    EXPECT_EXIT(
        {
            std::signal(SIGPIPE, SIG_DFL);
            const std::string sentence(4 << 20, 'a');
            if (platform::spawn_with_input({"sh", "-c", "exit 0"}, sentence)) std::_Exit(3);
            std::this_thread::sleep_for(std::chrono::seconds(1));
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace wvl
