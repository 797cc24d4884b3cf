#include "server/tools/file_limit.h"

namespace wvl::party {

// Windows has no per-process descriptor limit for sockets to raise.
std::string raise_file_limit() { return "file limit: not applicable"; }

}  // namespace wvl::party
