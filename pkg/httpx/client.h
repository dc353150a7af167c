// Client: HTTP(S) requests to other nodes, with connection reuse per host,
// TLS, an overall time limit, per-request limits on the wait for an answer
// and on a stalled body, and a redirect hook. A 307 or 308 replays the
// method and body at the new address; 301, 302 and 303 turn into a GET
// without body, as clients commonly do. Credentials ("Authorization",
// "Cookie") are never sent on to another host or from https to http: a hook
// that wants them there signs the next request itself. A response body grows
// as its bytes arrive, so a length the peer only announces costs nothing.
//
// Copies share one connection pool. `send` is safe from any thread except
// the client's own network thread; it blocks until the exchange ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/httpx/header.h"

struct ssl_ctx_st;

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
  bool followRedirects = true;
  int maxRedirects = 10;
  // Asked before each redirect is followed; an error ends the exchange with
  // that error, prefixed with the method and the URL that was redirected
  // (`Get "http://a/b": too many redirects`).
  std::function<Error(const Redirect& redirect)> checkRedirect;
  uint64_t maxResponseBytes = uint64_t{1} << 30;
  size_t maxIdlePerHost = 8;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  Result<ClientResponse> send(ClientRequest request) const;
  // Closes the connections kept for reuse.
  void closeIdle() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace korvand::httpx
