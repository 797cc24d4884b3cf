#pragma once

#include <chrono>

#include "link/network_thread.h"

namespace wvl::test {

// Short limits keep the link tests fast; generous enough for a busy machine.
inline LinkTimings quick_link_timings() {
    LinkTimings timings;
    timings.connect_limit = std::chrono::milliseconds(4000);
    timings.answer_limit = std::chrono::milliseconds(4000);
    timings.retry_delay = std::chrono::milliseconds(100);
    timings.credentials_wait = std::chrono::milliseconds(100);
    timings.roster_interval = std::chrono::milliseconds(100);
    timings.supervision = std::chrono::milliseconds(20);
    timings.close_limit = std::chrono::milliseconds(500);
    timings.heartbeat_interval = std::chrono::milliseconds(50);
    return timings;
}

}  // namespace wvl::test
