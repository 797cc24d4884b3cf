#include "server/tools/reload_signal.h"

namespace wvl::party {

void add_reload_signal(asio::signal_set& /*signals*/) {}

bool is_reload_signal(int /*number*/) { return false; }

}  // namespace wvl::party
