// ConnPool: the client side of the RPC protocol with the data nodes. It keeps
// one TCP (or TLS) connection per data-node address, runs a stream-multiplexer
// session on it, and lends each call one stream of that session, so that many
// calls to one node share one connection. A stream that served a call goes
// back to an idle list (at most `maxStreams` per connection, the most recently
// returned reused first); a reaper closes connections unused for `maxTime`.
//
// `Call` and `Dial` are safe from any thread but must not be called from a
// thread of the I/O pool the ConnPool runs on: they wait for network work that
// needs those threads. Every error `Call` returns starts with "rpc error: ".
//
// A request is sent twice only when nothing of its first sending reached the
// data node (a stale idle stream, a session that died while idle): copy,
// removal and kill requests are not idempotent. A call without a reply closes
// its stream afterwards, so a late reply is never read as another call's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "models/statistic.h"
#include "pkg/errors/errors.h"
#include "rpc/answers.h"
#include "rpc/records.h"
#include "rpc/types.h"

namespace boost::asio::ssl {
class context;
}
namespace korvand::iopool {
class IoPool;
}
namespace korvand::tcp {
class Conn;
}

namespace korvand::rpc {

inline constexpr std::chrono::nanoseconds DefaultDialTimeout = std::chrono::seconds(1);
inline constexpr std::chrono::nanoseconds DefaultMaxIdleTime = std::chrono::seconds(60);
inline constexpr int DefaultMaxIdleStreams = 100;

// The pool was closed while this call waited for another caller's dial.
inline const ErrorDef ErrClosed{"rpc error: closed"};
// The caller that was dialling this address failed; waiters do not dial.
inline const ErrorDef ErrLeadThreadNoConnection{"rpc error: lead thread didn't get connection"};

// The options of one call. Zero timeouts mean no deadline.
struct callOptions {
  std::chrono::nanoseconds writeTimeout{0};
  std::chrono::nanoseconds readTimeout{0};
  bool noResponse = false;

  void apply(const std::vector<std::function<void(callOptions&)>>& options);
};
using CallOption = std::function<void(callOptions&)>;

// Read timeout `r` (from the end of the request's flush), write timeout `w`.
CallOption WithReadWriteTimeout(std::chrono::nanoseconds r, std::chrono::nanoseconds w);
CallOption WithTimeout(std::chrono::nanoseconds timeout);
// The call returns once the request is flushed and reads no reply.
CallOption NoResponse();

// Prepares a TLS client context with the caller's settings (ciphers,
// versions, trusted roots); its verification mode is then set by WithTLS.
using TLSSetup = std::function<Error(boost::asio::ssl::context&)>;

// What NewPool starts from; a PoolOption changes it.
struct PoolSettings {
  std::function<void(std::string_view line)> logOutput;  // sessions' log lines; standard error when empty
  std::chrono::nanoseconds maxTime = DefaultMaxIdleTime;   // 0 or less: no reaper
  int maxStreams = DefaultMaxIdleStreams;
  std::chrono::nanoseconds timeout = DefaultDialTimeout;   // dial, TLS handshake and header byte
  std::chrono::nanoseconds reapInterval = std::chrono::seconds(1);
  std::shared_ptr<boost::asio::ssl::context> tlsConfig;  // none: plain TCP
  Error tlsError;  // building tlsConfig failed: every dial fails with it
};
using PoolOption = std::function<void(PoolSettings&)>;

// TLS towards the data nodes when `httpsEnabled`, on a fresh context set up by
// `baseTLSConfig` (none: defaults), verifying certificates unless
// `httpsInsecureTLS`. With `httpsEnabled` false the option changes nothing.
PoolOption WithTLS(TLSSetup baseTLSConfig, bool httpsEnabled, bool httpsInsecureTLS);

class ConnPool {
 public:
  ~ConnPool();  // closes
  ConnPool(const ConnPool&) = delete;
  ConnPool& operator=(const ConnPool&) = delete;

  // Sends `req` as one frame of type `cmd` to the data node at `addr` and,
  // unless NoResponse, decodes the value of one reply frame into `res` (the
  // reply's type byte is ignored). An error the node reports arrives in the
  // reply's `Err`, not here. A reply longer than Response::MaxEncodedSize is
  // refused unread, with an error naming the node and both sizes.
  template <Record Request, Reply Response>
  Error Call(std::string_view addr, MessageType cmd, const Request& req, Response& res,
             const std::vector<CallOption>& options = {}) {
    return callEncoded(
        addr, cmd, [&req] { return req.MarshalBinary(); },
        [&res](std::string_view value) { return res.UnmarshalBinary(value); }, Response::MaxEncodedSize, options);
  }

  // Sends the same request to every address of `addrs` at once and returns
  // without waiting: the calls run on the I/O pool and hand their answers
  // back through the result as they arrive (see answers.h). Each call has
  // the `options` a `Call` would.
  template <Record Request, Reply Response>
  std::shared_ptr<Answers<Response>> CallEach(const std::vector<std::string>& addrs, MessageType cmd,
                                              const Request& req, const std::vector<CallOption>& options = {}) {
    auto answers = std::make_shared<Answers<Response>>(addrs.size());
    auto value = encodeOnce([&req] { return req.MarshalBinary(); });
    for (size_t i = 0; i < addrs.size(); ++i) {
      startEncoded(
          addrs[i], cmd, value, [answers, i](std::string_view v) { return answers->slot(i).UnmarshalBinary(v); },
          Response::MaxEncodedSize, options, [answers, i](Error err) { answers->deliver(i, std::move(err)); });
    }
    return answers;
  }

  // DistributeLDAPCache to every address of `addrs` at once, as CallEach.
  std::shared_ptr<Answers<std::monostate>> DistributeLDAPCacheEach(const std::vector<std::string>& addrs,
                                                                   const std::string& encodedCache);

  // Hands the data node at `addr` the encoded LDAP user cache on a
  // single-use connection (DistributeLDAPCache), with the pool's TLS
  // settings; the reply's `Err`, or why there is none.
  Error DistributeLDAPCache(std::string_view addr, std::string encodedCache);

  // Closes every connection and stops the reaper. Calls in progress fail on
  // their closed sessions, and later calls and dials are refused with
  // ErrClosed: a connection made after Close would have no reaper to close it.
  void Close();

  // A new stream of the pooled connection to `addr`, as a connection of its
  // own; it holds the connection until closed.
  Result<std::shared_ptr<tcp::Conn>> Dial(std::string_view addr);

  // One record named "rpc": live connections and streams, and the counters.
  std::vector<models::Statistic> Statistics(const std::map<std::string, std::string>& tags) const;

  // Not implemented by the protocol: always false and no error.
  std::pair<bool, Error> PingServer(std::string_view addr) const;

  struct Impl;

 private:
  friend std::shared_ptr<ConnPool> NewPool(iopool::IoPool& io, const std::vector<PoolOption>& options);
  explicit ConnPool(std::shared_ptr<Impl> impl);

  // The request's encoding for the calls of one fan-out, or why there is none.
  Result<std::string> encodeOnce(const std::function<Result<std::string>()>& encode);
  // One call of a fan-out: `done` runs on an I/O thread with what Call would return.
  void startEncoded(const std::string& addr, MessageType cmd, const Result<std::string>& value,
                    std::function<Error(std::string_view)> decode, int64_t maxReply,
                    const std::vector<CallOption>& options, std::function<void(Error)> done);
  Error callEncoded(std::string_view addr, MessageType cmd, const std::function<Result<std::string>()>& encode,
                    const std::function<Error(std::string_view)>& decode, int64_t maxReply,
                    const std::vector<CallOption>& options);

  std::shared_ptr<Impl> impl_;
};

// A pool whose network work runs on `io`, which must outlive it.
std::shared_ptr<ConnPool> NewPool(iopool::IoPool& io, const std::vector<PoolOption>& options = {});

}  // namespace korvand::rpc
