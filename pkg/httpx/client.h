// Client: HTTP(S) requests to other nodes, with connection reuse per host,
// TLS, an overall time limit and a redirect hook. A 307 or 308 replays the
// method and body at the new address; 301, 302 and 303 turn into a GET
// without body, as clients commonly do. Credentials ("Authorization",
// "Cookie") are never sent on to another host or from https to http.
//
// Copies share one connection pool. `send` is safe from any thread except
// the client's own network thread; it blocks until the exchange ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pkg/errors/errors.h"
#include "pkg/httpx/header.h"

struct ssl_ctx_st;

namespace korvand::httpx {

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // absolute http(s) URL
  Header header;
  std::string body;
};

struct ClientResponse {
  int status = 0;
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
  // Asked before each redirect is followed, with the number of requests made
  // so far; an error ends the exchange with that error.
  std::function<Error(const ClientRequest& next, int requests)> checkRedirect;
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
