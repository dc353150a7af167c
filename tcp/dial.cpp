/*
 * Opens an outgoing connection and announces its protocol with one header byte. Dial starts a
 * coroutine on a new strand; that coroutine applies the time limit around the whole sequence of
 * lookup, TCP connect, optional TLS handshake and header write. The caller gets a connection on
 * which its own protocol can start at once, or an error that says which step failed.
 */
#include "tcp/dial.h"

#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/addr/addr.h"
#include "tcp/socket_conn.h"
#include "tcp/timeout.h"

namespace korvand::tcp {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A null `tls` means a plain connection; otherwise the context must outlive the dial. The address
// is taken by value because the coroutine may run after the caller's string is gone.
asio::awaitable<Result<ConnPtr>> connect(std::string address, uint8_t headerByte, asio::ssl::context* tls) {
  auto hostPort = addr::splitHostPort(address);
  if (!hostPort) co_return fail(errorf("dial tcp {}: {}", address, hostPort.error()));
  std::string host = std::move(hostPort->first), port = std::move(hostPort->second);
  if (host.empty()) host = "localhost";

  // This is the strand made in Dial; the resolver and the socket both take it, so the finished
  // connection stays on it.
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [resolveError, endpoints] =
      co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (resolveError) {
    co_return fail(errorf("dial tcp {}: lookup {}: {}", address, host, resolveError.message()));
  }
  tcp::socket socket(executor);
  // Tries the resolved endpoints in turn until one accepts.
  auto [connectError, endpoint] =
      co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
  if (connectError) co_return fail(errorf("dial tcp {}: {}", address, connectError.message()));
  // Every protocol on the port frames small messages of its own.
  boost::system::error_code ignored;
  // A failure here costs only latency, so it does not fail the dial.
  socket.set_option(tcp::no_delay(true), ignored);

  ConnPtr conn;
  if (tls != nullptr) {
    // The name to verify is the host without its port, or "localhost" when the address gave no
    // host.
    auto handshaken = co_await tlsClient(std::move(socket), *tls, host);
    if (!handshaken) co_return fail(errorf("dial tcp {}: {}", address, handshaken.error()));
    conn = std::move(*handshaken);
  } else {
    conn = makePlainConn(std::move(socket));
  }
  // Sent after the handshake, so with TLS it travels encrypted.
  if (Error err = co_await conn->writeAll(asio::buffer(&headerByte, 1))) {
    conn->close();
    co_return fail(wrap(err, "write mux header"));
  }
  co_return conn;
}

asio::awaitable<Result<ConnPtr>> dialOnStrand(std::string address, uint8_t headerByte, asio::ssl::context* tls,
                                              std::chrono::nanoseconds timeout) {
  // A timeout of zero or less means no limit.
  if (timeout <= std::chrono::nanoseconds::zero()) co_return co_await connect(address, headerByte, tls);
  auto dialled = co_await withTimeout(connect(address, headerByte, tls), timeout);
  if (!dialled && dialled.error().is(ErrTimeout)) co_return fail(wrap(dialled.error(), "dial tcp " + address));
  co_return dialled;
}

}  // namespace

asio::awaitable<Result<ConnPtr>> Dial(asio::any_io_executor executor, std::string address, uint8_t headerByte,
                                      asio::ssl::context* tls, std::chrono::nanoseconds timeout) {
  // The connection and the timer race on one strand, which the connection
  // keeps as its executor.
  auto strand = asio::make_strand(executor);
  // co_spawn makes the strand the coroutine's executor; awaiting dialOnStrand directly would run
  // it on the caller's.
  co_return co_await asio::co_spawn(strand, dialOnStrand(std::move(address), headerByte, tls, timeout),
                                    asio::use_awaitable);
}

}  // namespace korvand::tcp
