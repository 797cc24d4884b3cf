#include "server/party/host.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace wvl::party {

void lower_thread_priority() {
    // On Linux a nice value belongs to one thread, named by its id. Ten
    // steps below the thread's own (which it inherited from the process):
    // a server started at nice 15 must not run its derivations above its
    // network thread.
    const auto thread = static_cast<id_t>(syscall(SYS_gettid));
    errno = 0;
    const int now = getpriority(PRIO_PROCESS, thread);
    if (now == -1 && errno != 0) return;
    setpriority(PRIO_PROCESS, thread, std::min(19, now + 10));
}

}  // namespace wvl::party
