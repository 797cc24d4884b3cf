/*
 * Hands free memory back through glibc's malloc_trim, asking for no extra padding.
 */
#include "server/party/heap.h"

#include <malloc.h>

namespace wvl::party {

void return_free_heap() { malloc_trim(0); }

}  // namespace wvl::party
