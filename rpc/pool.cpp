#include "rpc/pool.h"

#include <atomic>
#include <cassert>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "pkg/iopool/iopool.h"
#include "pkg/sync/async_signal.h"
#include "rpc/dial.h"
#include "tcp/conn.h"
#include "tcp/dial.h"
#include "tcp/timeout.h"
#include "tlv/tlv.h"
#include "yamux/session.h"

namespace korvand::rpc {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {
// A connection whose session had already ended when a call came for it.
inline const ErrorDef ErrSessionShutdownSeen{"session shutdown"};
}  // namespace

// --- Options ----------------------------------------------------------------------

void callOptions::apply(const std::vector<CallOption>& options) {
  for (const CallOption& option : options) option(*this);
}

CallOption WithReadWriteTimeout(std::chrono::nanoseconds r, std::chrono::nanoseconds w) {
  return [r, w](callOptions& o) {
    o.readTimeout = r;
    o.writeTimeout = w;
  };
}

CallOption WithTimeout(std::chrono::nanoseconds timeout) { return WithReadWriteTimeout(timeout, timeout); }

CallOption NoResponse() {
  return [](callOptions& o) { o.noResponse = true; };
}

PoolOption WithTLS(TLSSetup baseTLSConfig, bool httpsEnabled, bool httpsInsecureTLS) {
  return [base = std::move(baseTLSConfig), httpsEnabled, httpsInsecureTLS](PoolSettings& s) {
    if (!httpsEnabled) return;
    // A fresh context each time: the caller's settings are applied to it, never shared or changed.
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    if (base) {
      if (Error err = base(*context)) {
        s.tlsError = err;
        return;
      }
    } else {
      context->set_default_verify_paths();
    }
    context->set_verify_mode(httpsInsecureTLS ? asio::ssl::verify_none : asio::ssl::verify_peer);
    s.tlsConfig = std::move(context);
    s.tlsError = Error{};
  };
}

// --- Pooled connections -------------------------------------------------------------

namespace {

// One stream lent to one call at a time.
struct StreamClient {
  yamux::StreamPtr stream;
  std::string w;  // the frame being written, kept to reuse its capacity
};
using StreamClientPtr = std::unique_ptr<StreamClient>;

struct Counters {
  std::atomic<int64_t> conns{0}, streams{0}, calls{0}, singleUse{0}, singleUseOpen{0}, retries{0}, failures{0},
      writeBytes{0}, readBytes{0};
};

// Whether a failed stream write certainly put nothing on the wire: the stream
// refused before queueing a byte because it, or its session, had already
// ended. A session that shuts down while the frame is queued or being written
// fails the write with "session shutdown" even when the bytes did reach the
// node, so that failure, like every other one, may have sent the request.
bool refusedBeforeSending(const Error& err) {
  return err.is(yamux::ErrStreamClosed) || err.is(yamux::ErrConnectionReset);
}

// Writes one whole frame in as few writes as the stream takes. A failure
// names the part of the frame it hit, as the frame writer does; `nothingSent`
// stays true only when no byte of the frame can have left.
asio::awaitable<Error> writeFrame(tcp::Conn& stream, std::string& w, MessageType cmd, std::string_view value,
                                  bool& nothingSent) {
  w.clear();
  tlv::WriteTLV(w, cmd, value);
  std::size_t done = 0;
  while (done < w.size()) {
    auto n = co_await stream.writeSome(asio::buffer(w) + done);
    if (!n) {
      if (done > 0 || !refusedBeforeSending(n.error())) nothingSent = false;
      const char* part = done < 1 ? "write message type" : done < 9 ? "write message size" : "write message value";
      co_return wrap(n.error(), part);
    }
    nothingSent = false;
    done += *n;
  }
  co_return Error{};
}

}  // namespace

// One connection of the pool, shared by every call to its address.
struct PooledConn {
  PooledConn(std::string address, yamux::SessionPtr s, int maxIdle)
      : addr(std::move(address)), session(std::move(s)), maxStreams(maxIdle) {}

  std::atomic<int32_t> refCount{1};     // the creator's reference; incremented only under the pool's mu
  std::atomic<int32_t> shouldClose{0};  // 1 once marked: no new users, streams closed when returned
  const std::string addr;
  const yamux::SessionPtr session;
  const int maxStreams;
  Clock::time_point lastUsed = Clock::now();  // guarded by the pool's mu

  std::mutex clientLock;  // guards clients; taken after the pool's mu when both are held
  std::vector<StreamClientPtr> clients;  // idle streams; the back is the most recently returned

  size_t ClientsN() {
    std::lock_guard lock(clientLock);
    return clients.size();
  }

  void markForUse() {
    lastUsed = Clock::now();
    refCount.fetch_add(1);
  }

  void release() {
    if (refCount.fetch_sub(1) == 1 && shouldClose.load() == 1) session->Close();
  }

  void returnClient(StreamClientPtr sc) {
    {
      std::lock_guard lock(clientLock);
      if (static_cast<int>(clients.size()) < maxStreams && shouldClose.load() == 0) {
        sc->stream->Shrink();
        clients.push_back(std::move(sc));
        return;
      }
    }
    sc->stream->Close();
  }

  // The most recently returned idle stream that the node has not closed
  // meanwhile; the ones it closed are closed here too and dropped.
  StreamClientPtr takeIdle() {
    std::vector<StreamClientPtr> closedByNode;
    StreamClientPtr sc;
    {
      std::lock_guard lock(clientLock);
      while (!clients.empty() && !sc) {
        sc = std::move(clients.back());
        clients.pop_back();
        if (sc->stream->closedByPeer()) closedByNode.push_back(std::move(sc));
      }
    }
    for (auto& dead : closedByNode) dead->stream->Close();
    return sc;
  }
};
using PooledConnPtr = std::shared_ptr<PooledConn>;

struct ConnPool::Impl {
  Impl(iopool::IoPool& pool, PoolSettings s) : io(pool), settings(std::move(s)) {}

  iopool::IoPool& io;
  const PoolSettings settings;
  const sync::SignalPtr closeCh = sync::makeSignal();
  Counters stats;

  mutable std::mutex mu;  // guards closed, pool, limiter and every PooledConn's lastUsed
  bool closed = false;
  std::map<std::string, PooledConnPtr, std::less<>> pool;
  std::map<std::string, sync::SignalPtr, std::less<>> limiter;  // dials in progress; raised when one ends

  template <typename T>
  T runSync(asio::awaitable<T> task) {
    assert(!io.inPool() && "a blocking RPC call from an I/O thread would wait for itself");
    // No strand of its own: a call's only race is between two signal waits,
    // which are safe from any thread, and its stream work runs on the
    // session's strand.
    return asio::co_spawn(io.executor(), std::move(task), asio::use_future).get();
  }

  asio::awaitable<Result<PooledConnPtr>> createNewConn(std::string addr) {
    if (settings.tlsError) co_return fail(settings.tlsError);
    auto conn = co_await tcp::Dial(io.executor(), addr, MuxHeader, settings.tlsConfig.get(), settings.timeout);
    if (!conn) co_return fail(conn.error());
    stats.conns.fetch_add(1);
    yamux::Config config = yamux::DefaultConfig();
    config.AcceptBacklog = 256;
    config.EnableKeepAlive = true;
    config.KeepAliveInterval = std::chrono::seconds(30);
    config.ConnectionWriteTimeout = std::chrono::seconds(10);
    config.MaxStreamWindowSize = 262144;
    if (settings.logOutput) config.LogOutput = settings.logOutput;
    auto session = yamux::Client(*conn, config);
    if (!session) {
      (*conn)->close();
      co_return fail(session.error());
    }
    co_return std::make_shared<PooledConn>(std::move(addr), std::move(*session), settings.maxStreams);
  }

  // A connection to `addr` with one more reference. One dial per address at a
  // time: later callers wait for the dialler and never dial themselves.
  asio::awaitable<Result<PooledConnPtr>> acquire(std::string addr) {
    sync::SignalPtr dialDone;
    {
      std::lock_guard lock(mu);
      if (closed) co_return fail(ErrClosed);
      if (auto it = pool.find(addr); it != pool.end()) {
        it->second->markForUse();
        co_return it->second;
      }
      if (auto it = limiter.find(addr); it != limiter.end()) {
        dialDone = it->second;
      } else {
        limiter.emplace(addr, sync::makeSignal());
      }
    }

    if (dialDone) {
      using namespace asio::experimental::awaitable_operators;
      co_await (sync::async_wait(dialDone, asio::as_tuple(asio::use_awaitable)) ||
                sync::async_wait(closeCh, asio::as_tuple(asio::use_awaitable)));
      std::lock_guard lock(mu);
      if (closed) co_return fail(ErrClosed);
      if (auto it = pool.find(addr); it != pool.end()) {
        it->second->markForUse();
        co_return it->second;
      }
      co_return fail(ErrLeadThreadNoConnection);
    }

    auto created = co_await createNewConn(addr);
    sync::SignalPtr done;
    {
      std::lock_guard lock(mu);
      auto entry = limiter.find(addr);
      done = entry->second;
      limiter.erase(entry);
      if (created && closed) {
        // Closing the pool ends every connection, also one that was still being dialled.
        (*created)->session->Close();
        created = fail(ErrClosed);
      }
      if (created) pool[addr] = *created;
    }
    // Raised without mu: a waiter may resume on this very thread and take it.
    done->close();
    co_return created;
  }

  // Marks `c` for closing; its session ends with its last user.
  void clearConn(const PooledConnPtr& c) {
    c->shouldClose.store(1);
    std::lock_guard lock(mu);
    if (auto it = pool.find(c->addr); it != pool.end() && it->second == c) pool.erase(it);
  }

  struct Lent {
    PooledConnPtr conn;
    StreamClientPtr client;
  };

  // A connection and a stream (an idle one unless `fresh`), in at most two
  // attempts: a connection on which no stream opens is cleared and dialled anew.
  asio::awaitable<Result<Lent>> getClient(std::string addr, bool fresh) {
    Error last;
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto conn = co_await acquire(addr);
      if (!conn) co_return fail(errorf("failed to get conn: {}", conn.error()));
      if ((*conn)->session->IsClosed()) {
        // The node went away: its idle streams are dead, and a new connection is needed.
        last = ErrSessionShutdownSeen;
        clearConn(*conn);
        (*conn)->release();
        continue;
      }
      StreamClientPtr sc = fresh ? nullptr : (*conn)->takeIdle();
      if (sc) co_return Lent{std::move(*conn), std::move(sc)};
      auto stream = co_await (*conn)->session->OpenStream();
      if (stream) {
        stats.streams.fetch_add(1);
        sc = std::make_unique<StreamClient>();
        sc->stream = std::move(*stream);
        sc->w.reserve(4096);
        co_return Lent{std::move(*conn), std::move(sc)};
      }
      last = stream.error();
      clearConn(*conn);
      (*conn)->release();
    }
    co_return fail(errorf("failed to start stream: {}", last));
  }

  // One exchange on `sc`: the reply's value, or nothing with NoResponse.
  // `nothingSent` tells whether a failure certainly left the whole request
  // unsent, so that sending it again cannot make the node see it twice.
  asio::awaitable<Result<std::string>> callRPC(StreamClient& sc, MessageType cmd, const std::string& value,
                                               const callOptions& o, int64_t maxReply, bool& nothingSent) {
    nothingSent = true;
    yamux::Stream& stream = *sc.stream;
    // A node that closed the stream before any of this request was handed
    // over has finished with it and reads no more of it, even when its close
    // arrives here only afterwards: sending the request again is safe.
    uint64_t framesBefore = stream.dataFramesQueued();
    auto result = co_await exchangeOn(sc, cmd, value, o, maxReply, nothingSent);
    if (!result && stream.closedByPeerBefore(framesBefore)) nothingSent = true;
    co_return result;
  }

  asio::awaitable<Result<std::string>> exchangeOn(StreamClient& sc, MessageType cmd, const std::string& value,
                                                  const callOptions& o, int64_t maxReply, bool& nothingSent) {
    yamux::Stream& stream = *sc.stream;
    stream.SetWriteDeadline(o.writeTimeout > std::chrono::nanoseconds::zero() ? Clock::now() + o.writeTimeout
                                                                              : Clock::time_point{});
    if (Error err = co_await writeFrame(stream, sc.w, cmd, value, nothingSent)) co_return fail(err);
    stats.writeBytes.fetch_add(static_cast<int64_t>(value.size()) + 9);
    // The read timeout counts from the end of the flush.
    stream.SetReadDeadline(o.readTimeout > std::chrono::nanoseconds::zero() ? Clock::now() + o.readTimeout
                                                                            : Clock::time_point{});
    if (o.noResponse) co_return std::string();
    auto reply = co_await tlv::ReadTLV(stream, maxReply);
    if (!reply) co_return fail(reply.error());
    stats.readBytes.fetch_add(static_cast<int64_t>(reply->value.size()) + 9);
    co_return std::move(reply->value);
  }

  asio::awaitable<Error> exchange(std::string addr, MessageType cmd, std::string value, callOptions o,
                                  int64_t maxReply, const std::function<Error(std::string_view)>& decode) {
    Error last;
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto lent = co_await getClient(addr, false);
      if (!lent) co_return errorf("rpc error: {}", lent.error());
      bool nothingSent = true;
      // On the session's strand every stream operation runs without a hop;
      // the reply is decoded back here, off the strand all calls share.
      auto reply = co_await asio::co_spawn(lent->conn->session->executor(),
                                           callRPC(*lent->client, cmd, value, o, maxReply, nothingSent),
                                           asio::use_awaitable);
      Error err = !reply ? reply.error() : o.noResponse ? Error{} : decode(*reply);
      if (err.is(tlv::ErrValueTooLarge)) err = wrap(err, fmt::format("reply from {}", addr));
      if (!err) {
        stats.retries.fetch_add(attempt);
        if (o.noResponse) {
          // Whatever the node might still send on this stream belongs to no one.
          lent->client->stream->Close();
        } else {
          lent->conn->returnClient(std::move(lent->client));
        }
        lent->conn->release();
        co_return Error{};
      }
      lent->client->stream->Close();
      // A dead session would hand every later call another of its dead idle streams.
      if (lent->conn->session->IsClosed()) clearConn(lent->conn);
      lent->conn->release();
      last = err;
      // A request that may have reached the node is never sent again.
      if (!nothingSent) break;
    }
    stats.failures.fetch_add(1);
    co_return errorf("rpc error: {}", last);
  }

  // Holds `self` so that the pool's state outlives the task.
  asio::awaitable<void> reap([[maybe_unused]] std::shared_ptr<Impl> self) {
    while (true) {
      // A new timer each round; the pool's closing ends the wait at once.
      Error tick = co_await tcp::withTimeout(sync::untilClosed(closeCh), settings.reapInterval);
      if (!tick.is(tcp::ErrTimeout) || closeCh->closed()) co_return;
      std::lock_guard lock(mu);
      auto now = Clock::now();
      for (auto it = pool.begin(); it != pool.end();) {
        const PooledConnPtr& c = it->second;
        if (now - c->lastUsed >= settings.maxTime && c->refCount.load() <= 0) {
          c->session->Close();
          it = pool.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  void close() {
    bool first = false;
    {
      std::lock_guard lock(mu);
      for (auto& [addr, c] : pool) c->session->Close();
      pool.clear();
      first = !closed;
      closed = true;
    }
    // Raised without mu, for the same reason as a dial's signal.
    if (first) closeCh->close();
  }
};

// --- A stream lent out as a connection ---------------------------------------------------

namespace {

class PoolConn final : public tcp::Conn {
 public:
  PoolConn(std::shared_ptr<ConnPool::Impl> pool, PooledConnPtr conn, yamux::StreamPtr stream)
      : pool_(std::move(pool)), conn_(std::move(conn)), stream_(std::move(stream)) {}
  ~PoolConn() override { close(); }

  asio::awaitable<Result<std::size_t>> readSome(asio::mutable_buffer buffer) override {
    return stream_->readSome(buffer);
  }
  asio::awaitable<Result<std::size_t>> writeSome(asio::const_buffer buffer) override {
    return stream_->writeSome(buffer);
  }
  void close() override {
    if (closed_.exchange(true)) return;
    pool_->stats.singleUseOpen.fetch_sub(1);
    stream_->Close();
    conn_->release();
  }
  asio::any_io_executor executor() override { return stream_->executor(); }
  std::string localAddress() const override { return stream_->localAddress(); }
  std::string remoteAddress() const override { return stream_->remoteAddress(); }
  bool isTLS() const override { return stream_->isTLS(); }

 private:
  std::shared_ptr<ConnPool::Impl> pool_;
  PooledConnPtr conn_;
  yamux::StreamPtr stream_;
  std::atomic<bool> closed_{false};
};

}  // namespace

// --- ConnPool -----------------------------------------------------------------------------

ConnPool::ConnPool(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

ConnPool::~ConnPool() { Close(); }

Result<std::string> ConnPool::encodeOnce(const std::function<Result<std::string>()>& encode) {
  // Encoded once: a record that refuses itself is refused before anything is sent.
  auto value = encode();
  if (!value) return fail(errorf("rpc error: rpc error: {}", value.error()));
  return value;
}

Error ConnPool::callEncoded(std::string_view addr, MessageType cmd, const std::function<Result<std::string>()>& encode,
                            const std::function<Error(std::string_view)>& decode, int64_t maxReply,
                            const std::vector<CallOption>& options) {
  callOptions o;
  o.apply(options);
  impl_->stats.calls.fetch_add(1);
  auto value = encodeOnce(encode);
  if (!value) {
    impl_->stats.failures.fetch_add(1);
    return value.error();
  }
  return impl_->runSync(impl_->exchange(std::string(addr), cmd, std::move(*value), o, maxReply, decode));
}

namespace {

// Runs `task` on `executor` and hands its error to `done`; `keep` lives until
// then (the pool's state, and whatever the task refers to).
template <typename Keep>
void spawnThen(asio::any_io_executor executor, asio::awaitable<Error> task, Keep keep,
               std::function<void(Error)> done) {
  asio::co_spawn(executor, std::move(task),
                 [keep = std::move(keep), done = std::move(done)](std::exception_ptr thrown, Error err) {
                   if (thrown) err = Error::message("rpc error: call failed");
                   done(std::move(err));
                 });
}

}  // namespace

void ConnPool::startEncoded(const std::string& addr, MessageType cmd, const Result<std::string>& value,
                            std::function<Error(std::string_view)> decode, int64_t maxReply,
                            const std::vector<CallOption>& options, std::function<void(Error)> done) {
  callOptions o;
  o.apply(options);
  impl_->stats.calls.fetch_add(1);
  if (!value) {
    impl_->stats.failures.fetch_add(1);
    return done(value.error());
  }
  // The exchange holds the decoder by reference: it lives on the heap until the call ends.
  auto decoder = std::make_shared<std::function<Error(std::string_view)>>(std::move(decode));
  spawnThen(impl_->io.executor(), impl_->exchange(addr, cmd, *value, o, maxReply, *decoder),
            std::make_pair(impl_, decoder), std::move(done));
}

void ConnPool::Close() { impl_->close(); }

Result<std::shared_ptr<tcp::Conn>> ConnPool::Dial(std::string_view addr) {
  impl_->stats.singleUse.fetch_add(1);
  auto lent = impl_->runSync(impl_->getClient(std::string(addr), true));
  if (!lent) return fail(errorf("rpc error: {}", lent.error()));
  impl_->stats.singleUseOpen.fetch_add(1);
  return std::make_shared<PoolConn>(impl_, std::move(lent->conn), std::move(lent->client->stream));
}

std::vector<models::Statistic> ConnPool::Statistics(const std::map<std::string, std::string>& tags) const {
  int64_t liveConnections = 0, liveStreams = 0, idleStreams = 0;
  {
    std::lock_guard lock(impl_->mu);
    for (const auto& [addr, c] : impl_->pool) {
      ++liveConnections;
      idleStreams += static_cast<int64_t>(c->ClientsN());
      liveStreams += static_cast<int64_t>(c->session->NumStreams());
    }
  }
  const Counters& s = impl_->stats;
  return {models::Statistic{
      .Name = "rpc",
      .Tags = tags,
      .Values =
          {
              {"liveConnections", liveConnections},
              {"liveStreams", liveStreams},
              {"idleStreams", idleStreams},
              {"totalConnections", s.conns.load()},
              {"totalStreams", s.streams.load()},
              {"rpcCalls", s.calls.load()},
              {"rpcRetries", s.retries.load()},
              {"rpcFailures", s.failures.load()},
              {"rpcReadBytes", s.readBytes.load()},
              {"rpcWriteBytes", s.writeBytes.load()},
              {"singleUse", s.singleUse.load()},
              {"singleUseOpen", s.singleUseOpen.load()},
          },
  }};
}

std::pair<bool, Error> ConnPool::PingServer(std::string_view) const { return {false, Error{}}; }

Error ConnPool::DistributeLDAPCache(std::string_view addr, std::string encodedCache) {
  if (impl_->settings.tlsError) return impl_->settings.tlsError;
  return impl_->runSync(rpc::DistributeLDAPCache(impl_->io.executor(), std::string(addr), std::move(encodedCache),
                                                 impl_->settings.tlsConfig.get()));
}

std::shared_ptr<Answers<std::monostate>> ConnPool::DistributeLDAPCacheEach(const std::vector<std::string>& addrs,
                                                                           const std::string& encodedCache) {
  auto answers = std::make_shared<Answers<std::monostate>>(addrs.size());
  for (size_t i = 0; i < addrs.size(); ++i) {
    auto done = [answers, i](Error err) { answers->deliver(i, std::move(err)); };
    if (impl_->settings.tlsError) {
      done(impl_->settings.tlsError);
      continue;
    }
    spawnThen(impl_->io.executor(),
              rpc::DistributeLDAPCache(impl_->io.executor(), addrs[i], encodedCache, impl_->settings.tlsConfig.get()),
              impl_, std::move(done));
  }
  return answers;
}

std::shared_ptr<ConnPool> NewPool(iopool::IoPool& io, const std::vector<PoolOption>& options) {
  PoolSettings settings;
  for (const PoolOption& option : options) option(settings);
  auto impl = std::make_shared<ConnPool::Impl>(io, std::move(settings));
  if (impl->settings.maxTime > std::chrono::nanoseconds::zero()) {
    // A strand: the reaper's timer and its wait for closing race each other.
    asio::co_spawn(asio::make_strand(io.executor()), impl->reap(impl), asio::detached);
  }
  return std::shared_ptr<ConnPool>(new ConnPool(std::move(impl)));
}

}  // namespace korvand::rpc
