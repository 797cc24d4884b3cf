#include "server/party/heap.h"

#include <malloc.h>

namespace wvl::party {

// The Windows heap returns whole free segments by itself; this releases the rest.
void return_free_heap() { _heapmin(); }

}  // namespace wvl::party
