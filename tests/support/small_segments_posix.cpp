/*
 * Sets TCP_MAXSEG to 536 bytes on the listening socket; accepted connections inherit it.
 */
#include "tests/support/small_segments.h"

#include <netinet/tcp.h>

namespace wvl::test {

void limit_segment_size(asio::ip::tcp::acceptor& acceptor) {
    acceptor.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_MAXSEG>(536));
}

}  // namespace wvl::test
