#pragma once

// Makes the acceptor's connections carry small TCP segments where the system
// lets a program choose (Linux); elsewhere only the small receive buffer the
// caller sets stands in for it. One file per OS.

#include <asio/ip/tcp.hpp>

namespace wvl::test {

void limit_segment_size(asio::ip::tcp::acceptor& acceptor);

}  // namespace wvl::test
