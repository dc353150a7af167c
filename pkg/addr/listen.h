// Binding a listening TCP socket on a "host:port" address, for the cluster
// port and the HTTP servers alike. An empty host listens on every address
// (IPv6 and IPv4 where the host has both); an empty port or "0" lets the
// system pick one. Kept apart from addr.h so that the address helpers do not
// bring Asio to everything that includes them.
#pragma once

#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "pkg/errors/errors.h"

namespace korvand::addr {

// Failures read "listen tcp <address>: <reason>".
Result<boost::asio::ip::tcp::acceptor> listenTCP(const boost::asio::any_io_executor& executor,
                                                 std::string_view address);

}  // namespace korvand::addr
