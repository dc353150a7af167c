// Dial: the client side of the shared port. Connects, runs the TLS client
// handshake when a context is given, and writes the header byte that selects
// the protocol; the connection returned is positioned just after that byte.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "pkg/errors/errors.h"
#include "tcp/conn.h"

namespace korvand::tcp {

// `address` is "host:port" (IPv6 hosts in brackets; an empty host is the
// local machine). With `tls` (which must outlive the connection) the host is
// the server name sent and, when the context verifies peers, checked. A
// positive `timeout` bounds connecting, the handshake and the header write;
// zero means no limit. The connection runs on its own strand.
boost::asio::awaitable<Result<ConnPtr>> Dial(boost::asio::any_io_executor executor, std::string address,
                                             uint8_t headerByte, boost::asio::ssl::context* tls = nullptr,
                                             std::chrono::nanoseconds timeout = std::chrono::nanoseconds::zero());

}  // namespace korvand::tcp
