#include "server/tools/service_notify.h"

namespace wvl::party {

// A Windows server would report to the service control manager; none is
// wired yet, so the calls do nothing.
void notify_ready() {}

void notify_alive() {}

void notify_stopping() {}

std::chrono::milliseconds alive_interval() { return std::chrono::milliseconds(0); }

}  // namespace wvl::party
