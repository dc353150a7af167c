// Server: an HTTP/1.1 server, plain or over TLS, on its own network threads.
// Each request's header is read on a network thread within
// `headerTimeout`; the handler then runs on a bounded pool of worker threads
// and reads its body on demand (bounded by the request's body limit). Only a
// request that `runsInline` says never blocks runs on the network thread
// that read it. The reply is sent when the handler returns, or, for a reply
// the handler deferred (`Request::defer`), when its last continuation (run
// on a network thread, or, in a large burst of replies one event woke, on a
// worker that joins the network threads until the burst is out) returns;
// while a deferred reply waits, the connection watches for the client going
// away and holds no thread. There is no write or idle limit: long-polls are
// long. With `holdConnection`, a worker may read and serve a new
// connection's first request, and the worker that sent a reply the
// connection's next request, itself. Shutting
// the server down ends every wait. A connection holds no thread while it
// waits for its request's header or for a deferred reply's event; threads
// are the network threads, one accepting thread and the bounded worker
// pool, however many connections are open. At most `maxConnections` connections
// are open at once; at that limit, or when the process runs out of
// descriptors, the connection that has waited longest for a request's
// header is closed to make room, and only when every connection is busy
// does a new client wait in the listen queue.
//
// `listen` and `start` are called once, from one thread; `closeListener`
// and the destructor may be called from any thread but a worker's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/httpx/http.h"

struct ssl_ctx_st;

namespace korvand::httpx {

struct ServerOptions {
  int networkThreads = 2;
  int workerThreads = 16;
  // Workers are added while every worker is busy, up to this many; below
  // `workerThreads` the pool keeps its size. Handlers that block for long
  // (a write waiting for its commit) want it near `maxConnections`.
  int maxWorkerThreads = 0;
  std::chrono::nanoseconds headerTimeout = std::chrono::seconds(10);
  // After a reply on a plain connection, the worker that sent it waits this
  // long for the client's next request and serves it itself, so that a busy
  // client's requests skip the network threads; a worker waits as long for
  // a new plain connection's first request, so that a new client does not
  // wait behind the network threads' work. Zero: the network threads read
  // every request. A held worker must never keep another connection's
  // request waiting: every worker may hold when `maxWorkerThreads` is at
  // least `maxConnections`; otherwise at most half of a pool that can grow,
  // each hold ending as soon as work waits, and none in a fixed pool.
  std::chrono::nanoseconds holdConnection{0};
  // Zero: as many as the process's descriptor limit leaves room for, read
  // when the server starts (`connectionLimitFor`).
  size_t maxConnections = 0;
  // A header past either limit is answered 431 and its connection closed.
  size_t maxHeaderBytes = 1 << 20;
  size_t maxFieldBytes = 64 << 10;  // of one field's name or value
  // Says of a request without a body, built from its header, whether its
  // handler never blocks (it waits on no disk, lock held for long, peer or
  // commit): such a request is served on the network thread that read it,
  // with no hand-off to a worker and back. A handler that may block must
  // never be approved: it would hold every connection of that thread.
  // Unset: every handler runs on a worker.
  std::function<bool(const Request&)> runsInline;
  // Told, from any thread, of an exception that ended one request or
  // connection (which was then closed); the server serves on.
  std::function<void(const Error&)> onError;
  // When set, connections speak TLS with a server context this prepares.
  std::function<Error(ssl_ctx_st*)> tls;
};

class Server {
 public:
  Server(Handler handler, ServerOptions options = {});
  ~Server();  // closes the listener and every connection, joins all threads
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds "host:port" (an empty host listens on every address).
  Error listen(std::string_view address);
  // The bound address as "ip:port", empty before listen.
  std::string boundAddress() const;
  // Starts accepting. `onFailure` is called once, from a network thread, when
  // accepting fails for a reason other than the listener being closed.
  void start(std::function<void(Error)> onFailure = {});
  // Stops accepting; requests in flight run to their end.
  Error closeListener();
  // Deferred replies now waiting for their event.
  size_t waitingReplies() const;
  // Connections now open, and the most that may be (known from `start`).
  size_t connections() const;
  size_t connectionLimit() const;
  // The connection limit a descriptor limit leaves room for.
  static size_t connectionLimitFor(size_t descriptorLimit);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace korvand::httpx
