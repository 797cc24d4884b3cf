// Key-derivation threads run below the network thread whatever nice the
// server was started at.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "server/party/host.h"

namespace wvl::party {
namespace {

int thread_nice() { return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid))); }

TEST(ThreadPriority, DerivationsGoBelowTheNiceTheServerStartedAt) {
    // Started at: lowered to.
    for (auto [started, lowered] : {std::pair{0, 10}, {5, 15}, {15, 19}, {19, 19}}) {
        int before = -100, after = -100;
        std::thread([&, started = started] {
            // A thread may always lower its own priority.
            setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), started);
            before = thread_nice();
            lower_thread_priority();
            after = thread_nice();
        }).join();
        if (before != started) continue;  // the process runs at a higher nice already
        EXPECT_EQ(after, lowered) << "started at nice " << started;
    }
}

}  // namespace
}  // namespace wvl::party
