#pragma once

// CPU and memory of the processes a measurement runs, read from /proc as
// bench/server/cost.sh reads the server's.

#include <sys/types.h>

namespace wvl::bench {

// CPU seconds (user and system) of a process with all its threads, the
// children it has waited for, and its live children: PostgreSQL's backends
// are children of its postmaster. 0 once the process is gone.
double process_tree_cpu(pid_t pid);

// Resident memory of one process, in MiB.
double resident_mib(pid_t pid);

// This process's own CPU seconds so far.
double own_cpu_seconds();

}  // namespace wvl::bench
