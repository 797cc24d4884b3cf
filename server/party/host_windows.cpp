/*
 * Puts the calling thread one level below its process's normal priority.
 */
#include "server/party/host.h"

#include <windows.h>

namespace wvl::party {

void lower_thread_priority() { SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL); }

}  // namespace wvl::party
