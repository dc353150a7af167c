/*
 * Opens single-use connections to a data node and runs one exchange on them: a request frame, the
 * raw cache bytes, then one reply frame. DistributeLDAPCache dials first, then moves the exchange
 * onto the connection's own executor and closes the connection once the exchange returns. A
 * failure at any step ends the exchange early, so the node's own error is returned only after a
 * complete reply of the right type.
 */
#include "rpc/dial.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rpc/frames.h"
#include "tcp/dial.h"
#include "tcp/timeout.h"
#include "tlv/tlv.h"

namespace korvand::rpc {

namespace asio = boost::asio;

asio::awaitable<Result<tcp::ConnPtr>> DialTimeout(asio::any_io_executor executor, std::string addr,
                                                 std::chrono::nanoseconds timeout, asio::ssl::context* tlsConfig) {
  // Not a coroutine itself: it hands back the awaitable of tcp::Dial, whose result reaches the
  // caller unchanged.
  return tcp::Dial(std::move(executor), std::move(addr), MuxHeaderRaw, tlsConfig, timeout);
}

asio::awaitable<Result<tcp::ConnPtr>> Dial(asio::any_io_executor executor, std::string addr,
                                          asio::ssl::context* tls) {
  return DialTimeout(std::move(executor), std::move(addr), DefaultDialTimeout, tls);
}

namespace {

asio::awaitable<Error> writeRequestAndCache(tcp::ConnPtr conn, const std::string& encodedCache) {
  std::string frame;
  // The frame's payload is empty; the cache follows outside it, so the frame says nothing of its
  // length.
  tlv::WriteTLV(frame, LDAPCacheWarmRequestMessage, "");
  if (Error err = co_await conn->writeAll(asio::buffer(frame))) {
    co_return errorf("error writing LDAPCacheWarmRequest: {}", err);
  }
  // The node reads the cache up to the end its own encoding marks.
  if (Error err = co_await conn->writeAll(asio::buffer(encodedCache))) {
    co_return errorf("error writing LDAP cache: {}", err);
  }
  co_return Error{};
}

// Runs on the connection's strand, where each step and its timer race. One
// deadline covers the cache going out and the reply coming back: a node
// that takes the cache and never answers must not hold the caller forever.
asio::awaitable<Error> exchangeLDAPCache(tcp::ConnPtr conn, std::string encodedCache, std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Error written = co_await tcp::withTimeout(writeRequestAndCache(conn, encodedCache), timeout);
  // Only a timeout gets its context here; other write errors were already worded in
  // writeRequestAndCache.
  if (written.is(tcp::ErrTimeout)) co_return wrap(written, "error writing LDAP cache");
  if (written) co_return written;

  LDAPCacheWarmResponse response;
  RecordDecoding<LDAPCacheWarmResponse> decoder(response);
  // The reply gets what the write left over: with a 60 s timeout and 45 s spent writing, 15 s
  // remain. The floor of 1 ns keeps the limit positive if the deadline has just passed.
  auto left = std::max<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now(),
                                                 std::chrono::nanoseconds(1));
  auto type =
      co_await tcp::withTimeout(tlv::DecodeTLV(*conn, decoder, LDAPCacheWarmResponse::MaxEncodedSize), left);
  if (!type && type.error().is(tcp::ErrTimeout)) co_return wrap(type.error(), "error reading LDAPCacheWarmResponse");
  if (!type) co_return type.error();
  if (*type != LDAPCacheWarmResponseMessage) {
    co_return errorf("expected type {} but got {}", LDAPCacheWarmResponseMessage, *type);
  }
  co_return response.Err;
}

}  // namespace

asio::awaitable<Error> DistributeLDAPCache(asio::any_io_executor executor, std::string addr,
                                           std::string encodedCache, asio::ssl::context* tls,
                                           std::chrono::nanoseconds timeout) {
  auto conn = co_await Dial(executor, std::move(addr), tls);
  if (!conn) co_return conn.error();
  // The cache is moved into the spawned coroutine's by-value parameter, so it stays alive across
  // the writes.
  Error err = co_await asio::co_spawn((*conn)->executor(), exchangeLDAPCache(*conn, std::move(encodedCache), timeout),
                                      asio::use_awaitable);
  (*conn)->close();
  co_return err;
}

}  // namespace korvand::rpc
