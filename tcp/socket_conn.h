// Connections made from an accepted or dialled TCP socket, plain or TLS,
// and the text form of a socket's endpoint.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "pkg/errors/errors.h"
#include "tcp/conn.h"

namespace korvand::tcp {

// A plain TCP connection.
ConnPtr makePlainConn(boost::asio::ip::tcp::socket socket);

// TLS over an established TCP connection: runs the handshake as server or
// client and returns the connection, or the handshake's error. `context`
// must outlive the connection. `serverName` (client side) is sent as SNI and
// checked against the peer certificate when the context verifies peers.
boost::asio::awaitable<Result<ConnPtr>> tlsServer(boost::asio::ip::tcp::socket socket,
                                                  boost::asio::ssl::context& context);
boost::asio::awaitable<Result<ConnPtr>> tlsClient(boost::asio::ip::tcp::socket socket,
                                                  boost::asio::ssl::context& context,
                                                  const std::string& serverName);

// "host:port" of an endpoint, with IPv6 hosts in brackets.
std::string formatEndpoint(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace korvand::tcp
