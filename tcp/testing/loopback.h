// Both ends of one TCP connection over 127.0.0.1, with Nagle's delay off on
// both, for tests and benchmarks that need a real socket between two sides.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tcp/conn.h"

namespace korvand::tcp::testing {

struct SocketPair {
  boost::asio::ip::tcp::socket dialled, accepted;
};
SocketPair loopbackSockets(const boost::asio::any_io_executor& executor);

// The same pair as plain connections.
struct ConnPair {
  ConnPtr dialled, accepted;
};
ConnPair loopbackPair(const boost::asio::any_io_executor& executor);

}  // namespace korvand::tcp::testing
