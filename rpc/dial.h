// Single-use connections to a data node: the header byte MuxHeaderRaw tells
// the node that one exchange of frames (with raw bytes beside them) follows
// and that the connection ends with it. The caller owns the connection, sets
// its own time limits and closes it. Used from coroutines on the I/O pool.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "pkg/errors/errors.h"
#include "rpc/pool.h"
#include "tcp/conn.h"

namespace korvand::rpc {

// Connects (TLS with `tlsConfig` when given, which must outlive the
// connection) within `timeout` and writes the header byte.
boost::asio::awaitable<Result<tcp::ConnPtr>> DialTimeout(boost::asio::any_io_executor executor, std::string addr,
                                                        std::chrono::nanoseconds timeout,
                                                        boost::asio::ssl::context* tlsConfig = nullptr);

// DialTimeout with DefaultDialTimeout.
boost::asio::awaitable<Result<tcp::ConnPtr>> Dial(boost::asio::any_io_executor executor, std::string addr,
                                                 boost::asio::ssl::context* tls = nullptr);

// Hands a data node the whole encoded LDAP user cache: a type-72 frame, the
// cache bytes unframed, then one reply that must be of type 73. The reply's
// `Err` is the result. Writing the cache and reading the reply share one
// deadline, `timeout` after the connection is made.
inline constexpr std::chrono::seconds DefaultLDAPCacheTimeout{60};
boost::asio::awaitable<Error> DistributeLDAPCache(boost::asio::any_io_executor executor, std::string addr,
                                                  std::string encodedCache,
                                                  boost::asio::ssl::context* tls = nullptr,
                                                  std::chrono::nanoseconds timeout = DefaultLDAPCacheTimeout);

}  // namespace korvand::rpc
