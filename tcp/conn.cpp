/*
 * Carries byte streams over Asio TCP sockets, plain or inside TLS, behind one interface. Both
 * connection classes pass their reads and writes to the same two coroutine templates, which turn
 * Asio's error codes into the package's own errors. Each connection has an atomic flag that
 * close() sets before it touches the socket, so that operations ended by the close report it as
 * such. TLS connections are handed out only after their handshake succeeds. readFull and writeAll
 * loop over the single-step virtual calls and so work for either kind.
 */
#include "tcp/conn.h"
#include "tcp/socket_conn.h"

#include <unistd.h>

#include <atomic>

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

namespace korvand::tcp {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// `closedHere`: this side closed the connection, so whatever the operation
// reports (cancelled, bad descriptor, the end its own shutdown caused) means
// just that.
Error ioError(const error_code& ec, bool closedHere) {
  if (closedHere) return ErrClosed;
  if (ec == asio::error::eof) return ErrEOF;
  if (ec == asio::error::connection_reset) return ErrConnectionReset;
  // Other failures carry just the system's message text, so callers can tell only the cases above
  // apart by identity.
  return Error::message(ec.message());
}

std::string endpointText(const asio::ip::tcp::socket& socket, bool remote) {
  error_code ec;
  auto endpoint = remote ? socket.remote_endpoint(ec) : socket.local_endpoint(ec);
  // A socket that is no longer connected has no remote endpoint; the address is then an empty
  // string, not an exception.
  if (ec) return {};
  return formatEndpoint(endpoint);
}

template <typename Stream>
asio::awaitable<Result<std::size_t>> readSomeFrom(Stream& stream, asio::mutable_buffer buffer,
                                                  const std::atomic<bool>& closed) {
  // redirect_error stores the failure here instead of throwing it. `stream` and `closed` are
  // references into the connection, which must stay alive until the operation has finished.
  error_code ec;
  std::size_t n = co_await stream.async_read_some(buffer, asio::redirect_error(asio::use_awaitable, ec));
  // A TLS peer that hangs up without close_notify has still ended the stream.
  if (ec == asio::ssl::error::stream_truncated) ec = asio::error::eof;
  // The flag is read after the wait, so a close() that came while the read was pending counts too.
  if (ec) co_return fail(ioError(ec, closed.load()));
  co_return n;
}

template <typename Stream>
asio::awaitable<Result<std::size_t>> writeSomeTo(Stream& stream, asio::const_buffer buffer,
                                                 const std::atomic<bool>& closed) {
  error_code ec;
  std::size_t n = co_await stream.async_write_some(buffer, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(ioError(ec, closed.load()));
  co_return n;
}

class PlainConn final : public Conn {
 public:
  // The addresses are read from the member, not from the moved-from parameter. This relies on
  // socket_ being declared before them.
  explicit PlainConn(asio::ip::tcp::socket socket)
      : socket_(std::move(socket)), local_(endpointText(socket_, false)), remote_(endpointText(socket_, true)) {}
  // Used by moveTo, which carries the address texts over instead of asking the socket again.
  PlainConn(asio::ip::tcp::socket socket, std::string local, std::string remote)
      : socket_(std::move(socket)), local_(std::move(local)), remote_(std::move(remote)) {}

  asio::awaitable<Result<std::size_t>> readSome(asio::mutable_buffer buffer) override {
    return readSomeFrom(socket_, buffer, closed_);
  }
  asio::awaitable<Result<std::size_t>> writeSome(asio::const_buffer buffer) override {
    return writeSomeTo(socket_, buffer, closed_);
  }

  void close() override {
    // Set before the shutdown, which wakes pending operations; in the other order they could find
    // the flag still false and report an end of stream.
    closed_.store(true);
    error_code ignored;
    // Errors are dropped, so a second close(), or one after the peer has gone, does no harm.
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  asio::any_io_executor executor() override { return socket_.get_executor(); }
  std::string localAddress() const override { return local_; }
  std::string remoteAddress() const override { return remote_; }
  bool isTLS() const override { return false; }

  std::shared_ptr<Conn> moveTo(asio::any_io_executor executor) override {
    error_code ec;
    // assign() below needs to know whether the descriptor is IPv4 or IPv6, and this has to be
    // asked while the socket still owns it.
    auto protocol = socket_.local_endpoint(ec).protocol();
    if (ec || closed_.load()) return nullptr;
    // Takes the descriptor away from this object and cancels whatever is pending on it, which is
    // why the connection must be idle.
    auto fd = socket_.release(ec);
    if (ec) return nullptr;
    asio::ip::tcp::socket moved(std::move(executor));
    moved.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      return nullptr;
    }
    return std::make_shared<PlainConn>(std::move(moved), local_, remote_);
  }

 private:
  asio::ip::tcp::socket socket_;
  std::string local_, remote_;  // fixed at construction; readable after close
  std::atomic<bool> closed_{false};
};

class TlsConn final : public Conn {
 public:
  // Here the addresses come from the parameter, so they must be initialized before it is moved
  // into stream_. The declaration order of the members ensures that.
  TlsConn(asio::ip::tcp::socket socket, asio::ssl::context& context)
      : local_(endpointText(socket, false)), remote_(endpointText(socket, true)), stream_(std::move(socket), context) {}

  asio::ssl::stream<asio::ip::tcp::socket>& stream() { return stream_; }

  asio::awaitable<Result<std::size_t>> readSome(asio::mutable_buffer buffer) override {
    return readSomeFrom(stream_, buffer, closed_);
  }
  asio::awaitable<Result<std::size_t>> writeSome(asio::const_buffer buffer) override {
    return writeSomeTo(stream_, buffer, closed_);
  }

  void close() override {
    closed_.store(true);
    // No TLS close_notify exchange: it would need a round trip, and every
    // protocol on the port frames its own messages.
    error_code ignored;
    // Works on the TCP socket beneath the TLS stream. A peer using this class sees
    // stream_truncated, which readSomeFrom turns into ErrEOF.
    stream_.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    stream_.lowest_layer().close(ignored);
  }

  asio::any_io_executor executor() override { return stream_.get_executor(); }
  std::string localAddress() const override { return local_; }
  std::string remoteAddress() const override { return remote_; }
  bool isTLS() const override { return true; }

 private:
  std::string local_, remote_;
  asio::ssl::stream<asio::ip::tcp::socket> stream_;
  std::atomic<bool> closed_{false};
};

// `serverName` by value: the coroutine outlives the caller's argument.
asio::awaitable<Result<ConnPtr>> tlsHandshake(asio::ip::tcp::socket socket, asio::ssl::context& context,
                                               asio::ssl::stream_base::handshake_type type, std::string serverName) {
  // Nothing runs until the returned awaitable is awaited, so `context`, held by reference, must
  // still exist then.
  auto conn = std::make_shared<TlsConn>(std::move(socket), context);
  if (!serverName.empty()) {
    // Server names are host names only: an address literal is never sent.
    error_code notAnAddress;
    asio::ip::make_address(serverName, notAnAddress);
    // A name that fails to parse as an address, such as "localhost", is sent to the server. The
    // certificate check below is set up for names and address literals alike, and takes effect
    // when the context's verify mode checks the peer.
    if (notAnAddress) SSL_set_tlsext_host_name(conn->stream().native_handle(), serverName.c_str());
    conn->stream().set_verify_callback(asio::ssl::host_name_verification(serverName));
  }
  error_code ec;
  co_await conn->stream().async_handshake(type, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    conn->close();
    co_return fail(errorf("tls handshake: {}", ec.message()));
  }
  co_return ConnPtr(conn);
}

}  // namespace

// TlsConn does not override this, so a TLS connection always answers null.
ConnPtr Conn::moveTo(asio::any_io_executor) { return nullptr; }

// An empty buffer succeeds without touching the connection.
asio::awaitable<Error> Conn::readFull(asio::mutable_buffer buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    auto n = co_await readSome(buffer + done);
    if (!n) {
      // With a four-byte buffer, an end of stream after two bytes gives ErrUnexpectedEOF; before
      // the first byte it stays ErrEOF, which callers can take as a clean end between messages.
      if (done > 0 && n.error().is(ErrEOF)) co_return ErrUnexpectedEOF;
      co_return n.error();
    }
    done += *n;
  }
  co_return Error{};
}

// After a failure the caller does not learn how many bytes went out, so the stream cannot be
// resumed at a known place.
asio::awaitable<Error> Conn::writeAll(asio::const_buffer buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    auto n = co_await writeSome(buffer + done);
    if (!n) co_return n.error();
    done += *n;
  }
  co_return Error{};
}

ConnPtr makePlainConn(asio::ip::tcp::socket socket) { return std::make_shared<PlainConn>(std::move(socket)); }

asio::awaitable<Result<ConnPtr>> tlsServer(asio::ip::tcp::socket socket, asio::ssl::context& context) {
  return tlsHandshake(std::move(socket), context, asio::ssl::stream_base::server, "");
}

asio::awaitable<Result<ConnPtr>> tlsClient(asio::ip::tcp::socket socket, asio::ssl::context& context,
                                           const std::string& serverName) {
  return tlsHandshake(std::move(socket), context, asio::ssl::stream_base::client, serverName);
}

std::string formatEndpoint(const asio::ip::tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  // IPv6 addresses contain colons, so brackets set them apart from the port.
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

}  // namespace korvand::tcp
