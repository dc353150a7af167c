// A connection of the client and one request with its answer over it. The
// exchange is compiled apart from the client's dialling and redirects, in
// pieces for plain and for TLS connections, since each instantiation of the
// HTTP reads and writes is a large compile of its own. Heavy (Asio, Beast,
// TLS): only the client's own .cpp files include it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "pkg/httpx/client.h"
#include "pkg/httpx/proxy.h"

namespace korvand::httpx::client_connection {

using Clock = std::chrono::steady_clock;
using PlainStream = boost::beast::tcp_stream;
using SecureStream = boost::asio::ssl::stream<boost::beast::tcp_stream>;

struct Conn {
  std::optional<PlainStream> plain;
  std::optional<SecureStream> secure;
  boost::beast::flat_buffer buffer;

  PlainStream& lowest() { return secure ? secure->next_layer() : *plain; }
};

inline void setDeadline(Conn& conn, std::optional<Clock::time_point> deadline) {
  if (deadline) {
    conn.lowest().expires_at(*deadline);
  } else {
    conn.lowest().expires_never();
  }
}

// The deadlines of one request: the exchange's overall one, and the request's
// own bounds on the wait for its header and on each wait for body bytes.
// The body's least rate is judged over consecutive windows, each of which
// must bring its bytes; the wait for more never outlasts a window that has
// not, and `tooSlow` tells why such a wait ended.
struct Limits {
  std::optional<Clock::time_point> overall;
  std::optional<Clock::time_point> header;
  std::chrono::nanoseconds bodyIdle{0};
  uint64_t minBodyBytes = 0;
  std::chrono::nanoseconds minBodyWindow{0};
  mutable Clock::time_point windowStart{};
  mutable uint64_t windowBytes = 0;
  mutable bool tooSlow = false;

  Limits(std::optional<Clock::time_point> deadline, const ClientRequest& req)
      : overall(deadline),
        header(deadline),
        bodyIdle(req.bodyIdleTimeout),
        minBodyBytes(req.minBodyWindow.count() > 0 ? req.minBodyBytes : 0),
        minBodyWindow(req.minBodyWindow) {
    if (req.headerTimeout.count() > 0) header = earliest(overall, Clock::now() + req.headerTimeout);
  }
  std::optional<Clock::time_point> bodyRead() const {
    std::optional<Clock::time_point> until = overall;
    if (bodyIdle.count() > 0) until = earliest(overall, Clock::now() + bodyIdle);
    if (minBodyBytes > 0 && windowBytes < minBodyBytes) until = earliest(until, windowStart + minBodyWindow);
    return until;
  }
  // The body begins: its first window starts.
  void bodyStarts() const {
    windowStart = Clock::now();
    windowBytes = 0;
  }
  // `n` more bytes of body arrived, or a wait for them ended; false once a
  // window has ended short of its least.
  bool arrived(size_t n) const {
    if (minBodyBytes == 0) return true;
    windowBytes += n;
    const Clock::time_point now = Clock::now();
    if (now < windowStart + minBodyWindow) return true;
    if (windowBytes < minBodyBytes) {
      tooSlow = true;
      return false;
    }
    windowStart = now;
    windowBytes = 0;
    return true;
  }
  static Clock::time_point earliest(std::optional<Clock::time_point> a, Clock::time_point b) {
    return a && *a < b ? *a : b;
  }
};

// What one exchange sends and is bound by; `proxy` is null for a direct
// connection.
struct Exchange {
  const ClientRequest& req;
  const URL& url;
  const ProxyAddress* proxy;
  const Limits& limits;
  uint64_t maxResponseBytes;
};

// Sends the request over `stream`, a layer of `conn`.
boost::asio::awaitable<boost::beast::error_code> writeRequest(PlainStream& stream, Conn& conn, const Exchange& what);
boost::asio::awaitable<boost::beast::error_code> writeRequest(SecureStream& stream, Conn& conn, const Exchange& what);

// Reads the answer into `out`; `keepAlive` tells whether the connection may
// serve another request.
boost::asio::awaitable<boost::beast::error_code> readResponse(PlainStream& stream, Conn& conn, const Exchange& what,
                                                              ClientResponse& out, bool& keepAlive);
boost::asio::awaitable<boost::beast::error_code> readResponse(SecureStream& stream, Conn& conn, const Exchange& what,
                                                              ClientResponse& out, bool& keepAlive);

template <typename Stream>
boost::asio::awaitable<boost::beast::error_code> exchange(Stream& stream, Conn& conn, const Exchange& what,
                                                          ClientResponse& out, bool& keepAlive) {
  if (auto ec = co_await writeRequest(stream, conn, what)) co_return ec;
  co_return co_await readResponse(stream, conn, what, out, keepAlive);
}

}  // namespace korvand::httpx::client_connection
