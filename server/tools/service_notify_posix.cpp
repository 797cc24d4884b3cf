#include <systemd/sd-daemon.h>

#include <cstdint>

#include "server/tools/service_notify.h"

namespace wvl::party {

// sd_notify returns 0 when NOTIFY_SOCKET is unset: outside systemd these are no-ops.
void notify_ready() { sd_notify(0, "READY=1"); }

void notify_alive() { sd_notify(0, "WATCHDOG=1"); }

void notify_stopping() { sd_notify(0, "STOPPING=1"); }

std::chrono::milliseconds alive_interval() {
    std::uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(usec / 2000);
}

}  // namespace wvl::party
