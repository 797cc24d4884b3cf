// One client per user: the channel's claim, the requests a second start and
// the installer send, and the actions they reach on the GUI thread.

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "app/session/single_instance.h"
#include "core/platform/instance_channel.h"

namespace wvl {
namespace {

using namespace std::chrono_literals;

std::string fresh_name() {
    std::random_device random;
    return platform::instance_channel_name("test-" + std::to_string(random()) + std::to_string(random()));
}

class SingleInstanceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!QCoreApplication::instance()) {
            static int argc = 1;
            static char name[] = "single_instance_test";
            static char* argv[] = {name, nullptr};
            new QCoreApplication(argc, argv);
        }
    }

    // Runs the GUI thread's queue until `done` holds (or a bound that only catches a hang).
    template <typename Done>
    static bool pump_until(Done done) {
        for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
            QCoreApplication::processEvents();
            if (done()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    std::string name = fresh_name();
};

TEST_F(SingleInstanceTest, SecondStartShowsTheFirstsPanelOnItsGuiThread) {
    SingleInstance first(name);
    ASSERT_EQ(first.claim(), SingleInstance::Start::first) << first.error();
    int shown = 0, closed = 0;
    std::thread::id shown_on;
    first.set_actions({[&] {
                           ++shown;
                           shown_on = std::this_thread::get_id();
                       },
                       [&] { ++closed; }});

    SingleInstance second(name);
    EXPECT_EQ(second.claim(), SingleInstance::Start::already_running);
    // The answer comes from the channel's thread while this thread is busy
    // asking; the action waits for the GUI thread.
    EXPECT_TRUE(second.show_running());
    ASSERT_TRUE(pump_until([&] { return shown == 1; }));
    EXPECT_EQ(shown_on, std::this_thread::get_id());
    EXPECT_EQ(closed, 0);
}

// The installer's two requests, and what no client asks.
TEST_F(SingleInstanceTest, InstallerAsksForTheProcessThenTheClose) {
    SingleInstance first(name);
    ASSERT_EQ(first.claim(), SingleInstance::Start::first) << first.error();
    int shown = 0, closed = 0;
    first.set_actions({[&] { ++shown; }, [&] { ++closed; }});

    EXPECT_EQ(platform::ask_instance(name, "pid", 5s), std::to_string(platform::current_process_id()));
    EXPECT_EQ(platform::ask_instance(name, "quit everything", 5s), "?");
    EXPECT_EQ(platform::ask_instance(name, "close", 5s), "ok");
    ASSERT_TRUE(pump_until([&] { return closed == 1; }));
    EXPECT_EQ(shown, 0);
}

// A close asked for while the window is still being built is not lost.
TEST_F(SingleInstanceTest, CloseBeforeTheWindowRunsOnceItIsThere) {
    SingleInstance first(name);
    ASSERT_EQ(first.claim(), SingleInstance::Start::first) << first.error();
    EXPECT_EQ(platform::ask_instance(name, "close", 5s), "ok");
    QCoreApplication::processEvents();
    int closed = 0;
    first.set_actions({[] {}, [&] { ++closed; }});
    EXPECT_EQ(closed, 1);
}

TEST_F(SingleInstanceTest, NameIsFreeAgainOnceTheClientGoes) {
    {
        SingleInstance first(name);
        ASSERT_EQ(first.claim(), SingleInstance::Start::first) << first.error();
    }
    EXPECT_EQ(platform::ask_instance(name, "pid", 2s), std::nullopt);
    SingleInstance next(name);
    EXPECT_EQ(next.claim(), SingleInstance::Start::first) << next.error();
}

// A request longer than any of ours gets no answer and holds up nobody.
TEST_F(SingleInstanceTest, OverlongRequestIsDroppedAndBlocksNothing) {
    SingleInstance first(name);
    ASSERT_EQ(first.claim(), SingleInstance::Start::first) << first.error();
    std::optional<std::string> overlong = "unset";
    std::thread flood([&] { overlong = platform::ask_instance(name, std::string(5000, 'x'), 3s); });
    EXPECT_EQ(platform::ask_instance(name, "pid", 8s), std::to_string(platform::current_process_id()));
    flood.join();
    EXPECT_EQ(overlong, std::nullopt);
}

TEST(InstanceChannelName, DefaultFolderHasThePlainNameOthersTheirOwn) {
    EXPECT_EQ(instance_channel_for(std::nullopt), platform::instance_channel_name({}));
    const std::string a = instance_channel_for(std::filesystem::path("dados-a"));
    EXPECT_NE(a, instance_channel_for(std::nullopt));
    EXPECT_NE(a, instance_channel_for(std::filesystem::path("dados-b")));
    EXPECT_EQ(a, instance_channel_for(std::filesystem::current_path() / "dados-a"));
}

}  // namespace
}  // namespace wvl
