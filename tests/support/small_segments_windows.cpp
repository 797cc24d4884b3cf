#include "tests/support/small_segments.h"

namespace wvl::test {

// Windows reads the segment size but does not let a program set it.
void limit_segment_size(asio::ip::tcp::acceptor&) {}

}  // namespace wvl::test
