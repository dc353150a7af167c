/*
 * Builds two connected TCP sockets in one blocking call, and on request wraps them as plain
 * connections.
 */
#include "tcp/testing/loopback.h"

#include "tcp/socket_conn.h"

namespace korvand::tcp::testing {

namespace asio = boost::asio;

SocketPair loopbackSockets(const asio::any_io_executor& executor) {
  asio::ip::tcp::acceptor acceptor(executor, {asio::ip::make_address("127.0.0.1"), 0});
  SocketPair pair{asio::ip::tcp::socket(executor), asio::ip::tcp::socket(executor)};
  // The kernel completes the handshake from the listen backlog, so this blocking connect returns
  // before accept runs and one thread can do both.
  pair.dialled.connect(acceptor.local_endpoint());
  acceptor.accept(pair.accepted);
  pair.dialled.set_option(asio::ip::tcp::no_delay(true));
  pair.accepted.set_option(asio::ip::tcp::no_delay(true));
  return pair;
}

ConnPair loopbackPair(const asio::any_io_executor& executor) {
  SocketPair sockets = loopbackSockets(executor);
  return {makePlainConn(std::move(sockets.dialled)), makePlainConn(std::move(sockets.accepted))};
}

}  // namespace korvand::tcp::testing
