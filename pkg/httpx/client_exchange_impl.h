// The exchange over either kind of connection, shared by the files that
// compile it: client_exchange_plain.cpp, and for TLS, whose instantiations
// are the heaviest, client_exchange_tls_write.cpp and client_exchange_tls_read.cpp.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "pkg/httpx/client_exchange.h"

namespace korvand::httpx::client_connection {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Makes room in `body` for `need` bytes: twice its capacity, or `need` when
// that is more, but never past `bound` (unless `need` is). std::string's own
// growth doubles past any bound, so that a body of the limit's size could
// hold a buffer of twice the limit. Its reserve also rounds a request below
// twice the capacity up to twice it, so the room is reserved in a fresh
// string instead, which gets what it asks for (from 30 bytes on). Once
// doubling would pass half the bound, the room is the bound itself: a last
// short step would copy nearly the whole bound into a new buffer while the
// old one is still held, twice the bound resident for a moment. Reserved
// room costs no memory until the bytes arrive in it.
inline void makeRoom(std::string& body, size_t need, size_t bound) {
  if (need <= body.capacity()) return;
  size_t room = body.capacity() > SIZE_MAX / 2 ? SIZE_MAX : 2 * body.capacity();
  if (room > bound / 2) room = bound;
  std::string grown;
  grown.reserve(std::max(need, room));
  grown.append(body);
  body.swap(grown);
}

// A response body that grows as its bytes arrive. Beast's string body
// reserves the whole announced Content-Length first, which lets a peer make
// us allocate up to the body limit by announcing it and sending nothing.
// Its capacity stays within `bound`, which the exchange sets to the
// parser's body limit (the parser refuses more before handing it over).
struct GrowingBody {
  struct value_type {
    std::string bytes;
    uint64_t bound = UINT64_MAX;
  };
  static std::uint64_t size(const value_type& body) { return body.bytes.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      if (length) body_.bound = std::min(body_.bound, *length);
      ec = {};
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      std::size_t n = 0;
      for (auto buffer : beast::buffers_range_ref(buffers)) {
        makeRoom(body_.bytes, body_.bytes.size() + buffer.size(), body_.bound);
        body_.bytes.append(static_cast<const char*>(buffer.data()), buffer.size());
        n += buffer.size();
      }
      ec = {};
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// `length` body bytes: those already buffered after the header, then reads
// of at most kBodyPiece, so the string grows only with what arrived, and
// never to a capacity beyond `length`.
template <typename Stream>
asio::awaitable<std::string> readKnownLength(Stream& stream, Conn& conn, const Limits& limits, uint64_t length,
                                             beast::error_code& ec) {
  constexpr size_t kBodyPiece = size_t{1} << 20;
  std::string body;
  size_t buffered = std::min<size_t>(conn.buffer.size(), length);
  auto data = conn.buffer.data();
  makeRoom(body, buffered, length);
  body.append(static_cast<const char*>(data.data()), buffered);
  conn.buffer.consume(buffered);
  while (body.size() < length) {
    size_t have = body.size();
    size_t want = std::min<size_t>(length - have, kBodyPiece);
    makeRoom(body, have + want, length);
    body.resize(have + want);
    setDeadline(conn, limits.bodyRead());
    size_t n = co_await stream.async_read_some(asio::buffer(body.data() + have, want),
                                               asio::redirect_error(asio::use_awaitable, ec));
    body.resize(have + n);
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) ec = http::error::partial_message;
    if (!limits.arrived(n)) ec = beast::error::timeout;
    if (ec) co_return body;
  }
  co_return body;
}

template <typename Stream>
asio::awaitable<beast::error_code> writeRequestOver(Stream& stream, Conn& conn, const Exchange& what) {
  const ClientRequest& req = what.req;
  const URL& url = what.url;
  const ProxyAddress* proxy = what.proxy;
  // Through a proxy, a plain request names the whole address and carries
  // the proxy's credentials; a tunnelled one is as if sent directly.
  bool viaProxy = proxy != nullptr && !conn.secure;
  http::request<http::string_body> msg{http::string_to_verb(req.method), viaProxy ? url.string() : url.target, 11};
  msg.set(http::field::host, url.host);
  if (viaProxy && !proxy->userinfo.empty()) {
    msg.set(http::field::proxy_authorization, basicCredentials(proxy->userinfo));
  }
  for (const auto& [name, value] : req.header.fields()) msg.insert(name, value);
  msg.body() = req.body;
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    msg.prepare_payload();
  }
  setDeadline(conn, what.limits.header);
  beast::error_code ec;
  co_await http::async_write(stream, msg, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

template <typename Stream>
asio::awaitable<beast::error_code> readResponseOver(Stream& stream, Conn& conn, const Exchange& what,
                                                    ClientResponse& out, bool& keepAlive) {
  const ClientRequest& req = what.req;
  const Limits& limits = what.limits;
  beast::error_code ec;
  http::response_parser<GrowingBody> parser;
  parser.body_limit(what.maxResponseBytes);
  parser.get().body().bound = what.maxResponseBytes;
  if (req.method == "HEAD") parser.skip(true);
  co_await http::async_read_header(stream, conn.buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec;
  limits.bodyStarts();
  std::optional<std::string> direct;
  if (auto length = parser.content_length(); length && !parser.is_done() && !parser.chunked()) {
    // A body of known length is read straight into its string in large
    // pieces: the parser would take it 64 KiB at a time.
    direct = co_await readKnownLength(stream, conn, limits, *length, ec);
    if (ec) co_return ec;
  }
  while (!direct && !parser.is_done()) {
    setDeadline(conn, limits.bodyRead());
    size_t n = co_await http::async_read_some(stream, conn.buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (!limits.arrived(n)) ec = beast::error::timeout;
    if (ec) co_return ec;
  }
  auto& res = parser.get();
  out.status = static_cast<int>(res.result_int());
  out.reason = std::string(res.reason());
  for (const auto& field : res) out.header.add(field.name_string(), field.value());
  out.body = direct ? std::move(*direct) : std::move(res.body().bytes);
  keepAlive = res.keep_alive() && !parser.need_eof();
  co_return ec;
}

}  // namespace korvand::httpx::client_connection
