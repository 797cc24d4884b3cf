/*
 * Raises the soft limit on open files to the hard one and reads it back, turning failures into
 * text or 0 instead of exceptions.
 */
#include "server/tools/file_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace wvl::party {

std::string raise_file_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::string("file limit unknown: ") + std::strerror(errno);
    const auto before = limit.rlim_cur;
    // An unprivileged process may raise its soft limit this far but no further.
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return "file limit stays " + std::to_string(before) + ": " + std::strerror(errno);
    return "file limit " + std::to_string(before) + " -> " + std::to_string(limit.rlim_cur);
}

std::size_t open_file_limit() {
    rlimit limit{};
    // An unlimited value and a failed query both come back as 0.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
    return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace wvl::party
