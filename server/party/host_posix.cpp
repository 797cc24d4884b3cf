#include "server/party/host.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace wvl::party {

void lower_thread_priority() {
    // On Linux a nice value belongs to one thread, named by its id.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
}

}  // namespace wvl::party
