// Client: HTTP(S) requests to other nodes, with connection reuse per host,
// TLS, an overall time limit, per-request limits on the wait for an answer
// and on a stalled body, and a redirect hook. A 307 or 308 replays the
// method and body at the new address; 301, 302 and 303 turn into a GET
// without body, as clients commonly do. Credentials ("Authorization",
// "Cookie") are never sent on to another host or from https to http: a hook
// that wants them there signs the next request itself. A response body grows
// as its bytes arrive, so a length the peer only announces costs nothing.
// A proxy, when the options name one for a URL, carries plain requests whole
// and https ones through a CONNECT tunnel.
//
// Copies share one connection pool. A client made with an I/O pool runs its
// network work there, on a strand of its own, as if on one thread; one made
// without runs it on a thread of its own. `send` is safe from any thread
// but the ones the client's network work runs on; it blocks until the
// exchange ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/httpx/header.h"
#include "pkg/sync/signal.h"

struct ssl_ctx_st;

namespace korvand::iopool {
class IoPool;
}

namespace korvand::httpx {

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // absolute http(s) URL
  Header header;
  std::string body;
  // Hands back every redirect answer as it came, whatever the client's
  // options say.
  bool returnRedirects = false;
  // Bounds connecting, sending and the wait for the response header of each
  // request of the exchange; zero means no bound of its own.
  std::chrono::nanoseconds headerTimeout{0};
  // Bounds each wait for more of the response body, so a body that stalls
  // fails while one that keeps flowing may take as long as it needs; zero
  // means no bound of its own.
  std::chrono::nanoseconds bodyIdleTimeout{0};
  // The most bytes of body taken, beyond which the exchange fails with
  // ErrResponseTooLarge; zero means the client's `maxResponseBytes`.
  uint64_t maxResponseBytes = 0;
  // The least the body must bring: `minBodyBytes` in each `minBodyWindow`
  // of reading it, else the exchange fails with ErrResponseTooSlow, so that
  // a body that trickles ends too; zero bytes means no such bound.
  uint64_t minBodyBytes = 0;
  std::chrono::nanoseconds minBodyWindow{0};
  // Closing it ends the exchange at once with `<Method> "<url>": canceled`;
  // one closed before the call sends nothing.
  sync::SignalPtr cancel;
};

// What a redirect hook is shown before a redirect is followed.
struct Redirect {
  ClientRequest& next;                    // about to be sent; the hook may change it
  const std::vector<ClientRequest>& via;  // the requests made so far, oldest first, without their bodies
  std::string_view location;              // the answer's "Location", as sent
};

struct ClientResponse {
  int status = 0;
  std::string reason;  // the reason phrase as the server sent it
  Header header;
  std::string body;
  std::string url;  // where the answer came from, after redirects
};

struct ClientOptions {
  // Prepares the TLS client context; without it the peer is verified against
  // the system's roots.
  std::function<Error(ssl_ctx_st*)> tls;
  // Bounds the whole exchange, redirects included; zero means none.
  std::chrono::nanoseconds timeout{0};
  // Bounds of their own on each connection's resolve and connect, and on
  // its TLS handshake, within `timeout`; zero means none.
  std::chrono::nanoseconds dialTimeout{0};
  std::chrono::nanoseconds tlsHandshakeTimeout{0};
  // The proxy for a URL, "http://[user:password@]host[:port]", or empty to
  // connect directly. A proxy that cannot be parsed fails the request.
  std::function<std::string(const std::string& url)> proxy;
  bool followRedirects = true;
  int maxRedirects = 10;
  // Asked before each redirect is followed; an error ends the exchange with
  // that error, prefixed with the method and the URL that was redirected
  // (`Get "http://a/b": too many redirects`).
  std::function<Error(const Redirect& redirect)> checkRedirect;
  uint64_t maxResponseBytes = uint64_t{1} << 30;
  size_t maxIdlePerHost = 8;
};

// The failure of a request whose cancel signal closed.
inline const ErrorDef ErrCanceled{"canceled"};
// The answer's body went past its bound, or came slower than its least rate.
inline const ErrorDef ErrResponseTooLarge{"response body too large"};
inline const ErrorDef ErrResponseTooSlow{"response body too slow"};

// Looks up an environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The proxy for `url` from the environment, read at each call: HTTPS_PROXY
// (or https_proxy) for https, HTTP_PROXY (or http_proxy) for http, a bare
// "host:port" read as http; none for a host that NO_PROXY (or no_proxy)
// lists (a name matches itself and its sub-domains, "*" matches all), for
// localhost and for loopback addresses. Without `getenv`, the process's
// environment.
std::string proxyFromEnvironment(const std::string& url, const EnvLookup& getenv = nullptr);

class Client {
 public:
  explicit Client(ClientOptions options = {});
  // Runs on `io`, which must outlive every copy of the client.
  Client(ClientOptions options, iopool::IoPool& io);
  Result<ClientResponse> send(ClientRequest request) const;
  // Closes the connections kept for reuse.
  void closeIdle() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace korvand::httpx
