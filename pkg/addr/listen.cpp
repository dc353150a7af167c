/*
 * Turns address text into a listening acceptor: it splits the text, resolves the host, then opens,
 * configures, binds and listens on the first endpoint found. The socket steps share one error code
 * and each runs only while it is clear, so the first failure is the one returned.
 */
#include "pkg/addr/listen.h"

#include <boost/asio/ip/v6_only.hpp>

#include "pkg/addr/addr.h"

namespace korvand::addr {

namespace asio = boost::asio;
using asio::ip::tcp;

Result<tcp::acceptor> listenTCP(const asio::any_io_executor& executor, std::string_view address) {
  std::string text(address);
  auto hostPort = splitHostPort(text);
  if (!hostPort) return fail(errorf("listen tcp {}: {}", text, hostPort.error()));
  std::string host = std::move(hostPort->first), port = std::move(hostPort->second);
  if (port.empty()) port = "0";

  boost::system::error_code ec;
  tcp::resolver resolver(executor);
  // The passive flag asks for addresses to bind to; numeric_service accepts only a number as the
  // port, not a service name.
  auto results = resolver.resolve(host.empty() ? "::" : host, port,
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if ((ec || results.empty()) && host.empty()) {
    // Hosts without IPv6 have no "::"; fall back to every IPv4 address.
    results = resolver.resolve("0.0.0.0", port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  }
  if (ec || results.empty()) return fail(errorf("listen tcp {}: {}", text, ec ? ec.message() : "no such host"));

  tcp::endpoint endpoint = results.begin()->endpoint();
  tcp::acceptor acceptor(executor);
  acceptor.open(endpoint.protocol(), ec);
  // Options must be set before bind to affect it. Address reuse lets a restarted server bind while
  // old connections are in TIME_WAIT.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  // Lets a socket bound to "::" accept IPv4 connections too, whatever the system's default is.
  if (!ec && endpoint.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(errorf("listen tcp {}: bind: {}", text, ec.message()));
  return acceptor;
}

}  // namespace korvand::addr
