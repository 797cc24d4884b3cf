#include "server/tools/file_limit.h"

namespace wvl::party {

// Windows has no per-process descriptor limit for sockets to raise.
std::string raise_file_limit() { return "file limit: not applicable"; }

std::size_t open_file_limit() { return 0; }

}  // namespace wvl::party
