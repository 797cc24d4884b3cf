#include "server/party/host.h"

#include <windows.h>

#include <malloc.h>

namespace wvl::party {

// The Windows heap returns whole free segments by itself; this releases the rest.
void return_free_heap() { _heapmin(); }

void lower_thread_priority() { SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL); }

}  // namespace wvl::party
