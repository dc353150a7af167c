#include "meta/consensus/transport.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "meta/consensus/libraft.h"
#include "pkg/addr/addr.h"
#include "pkg/binaryutil/binaryutil.h"
#include "tcp/dial.h"
#include "tcp/mux.h"
#include "tcp/socket_conn.h"
#include "tcp/timeout.h"
#include "pkg/sync/async_signal.h"

namespace korvand::meta::consensus {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

constexpr char kHelloMagic[4] = {'K', 'R', 'F', 'T'};
constexpr unsigned char kHelloVersion = 1;
constexpr size_t kNonceSize = 32;
constexpr size_t kMacSize = 32;
constexpr size_t kMaxAddress = 1024;
constexpr size_t kReadChunk = 64 * 1024;
// Frames queued for one peer are written together, up to this many bytes.
constexpr size_t kWriteBatch = 4 * 1024 * 1024;

inline const ErrorDef ErrHandshake{"raft handshake failed"};

using tcp::withTimeout;

asio::awaitable<Result<bool>> writeAll(tcp::Conn& conn, std::string_view bytes) {
  Error err = co_await conn.writeAll(asio::buffer(bytes.data(), bytes.size()));
  if (err) co_return fail(err);
  co_return true;
}

asio::awaitable<Result<std::string>> readExact(tcp::Conn& conn, size_t n) {
  std::string out(n, '\0');
  if (n == 0) co_return out;
  Error err = co_await conn.readFull(asio::buffer(out.data(), n));
  if (err) co_return fail(err);
  co_return out;
}

std::string randomNonce() {
  std::string nonce(kNonceSize, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), static_cast<int>(nonce.size()));
  return nonce;
}

bool equalMac(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Dialler: hello (magic, version, address, nonce) → acceptor: nonce, proof →
// dialler: proof → acceptor: one zero byte.
asio::awaitable<Result<bool>> clientHandshake(tcp::Conn& conn, const std::string& secret, const std::string& address) {
  std::string nonceC = randomNonce();
  std::string hello(kHelloMagic, 4);
  hello.push_back(static_cast<char>(kHelloVersion));
  hello.push_back(static_cast<char>(address.size() >> 8));
  hello.push_back(static_cast<char>(address.size()));
  hello += address;
  hello += nonceC;
  if (auto w = co_await writeAll(conn, hello); !w) co_return fail(w.error());
  auto reply = co_await readExact(conn, kNonceSize + kMacSize);
  if (!reply) co_return fail(reply.error());
  std::string_view nonceS = std::string_view(*reply).substr(0, kNonceSize);
  std::string_view macS = std::string_view(*reply).substr(kNonceSize);
  if (!equalMac(macS, raftHandshakeMac(secret, "server", nonceC, nonceS, address))) co_return fail(ErrHandshake);
  if (auto w = co_await writeAll(conn, raftHandshakeMac(secret, "client", nonceS, nonceC, address)); !w)
    co_return fail(w.error());
  auto ack = co_await readExact(conn, 1);
  if (!ack) co_return fail(ErrHandshake);
  if ((*ack)[0] != 0) co_return fail(ErrHandshake);
  co_return true;
}

// Returns the dialler's advertised address.
asio::awaitable<Result<std::string>> serverHandshake(tcp::Conn& conn, const std::string& secret) {
  auto head = co_await readExact(conn, 7);
  if (!head) co_return fail(head.error());
  if (head->compare(0, 4, kHelloMagic, 4) != 0 || static_cast<unsigned char>((*head)[4]) != kHelloVersion)
    co_return fail(ErrHandshake);
  size_t len = (static_cast<unsigned char>((*head)[5]) << 8) | static_cast<unsigned char>((*head)[6]);
  if (len == 0 || len > kMaxAddress) co_return fail(ErrHandshake);
  auto rest = co_await readExact(conn, len + kNonceSize);
  if (!rest) co_return fail(rest.error());
  std::string address = rest->substr(0, len);
  std::string nonceC = rest->substr(len);
  std::string nonceS = randomNonce();
  if (auto w = co_await writeAll(conn, nonceS + raftHandshakeMac(secret, "server", nonceC, nonceS, address)); !w)
    co_return fail(w.error());
  auto macC = co_await readExact(conn, kMacSize);
  if (!macC) co_return fail(macC.error());
  if (!equalMac(*macC, raftHandshakeMac(secret, "client", nonceS, nonceC, address))) co_return fail(ErrHandshake);
  if (auto w = co_await writeAll(conn, std::string(1, '\0')); !w) co_return fail(w.error());
  co_return address;
}

asio::ip::address unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

// Whether the connection comes from a host that `claimed` (a "host:port"
// Raft address) resolves to. Only the host can be compared: the dialler's
// source port is an ephemeral one.
asio::awaitable<Result<bool>> comesFrom(tcp::Conn& conn, const std::string& claimed) {
  auto remote = addr::splitHostPort(conn.remoteAddress());
  auto named = addr::splitHostPort(claimed);
  if (!remote || !named) co_return false;
  error_code ec;
  auto remoteIp = asio::ip::make_address(remote->first, ec);
  if (ec) co_return false;
  remoteIp = unmapped(remoteIp);
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, results] = co_await resolver.async_resolve(named->first, named->second,
                                                        asio::as_tuple(asio::use_awaitable));
  if (rec) co_return false;
  for (const auto& entry : results)
    if (unmapped(entry.endpoint().address()) == remoteIp) co_return true;
  co_return false;
}

class TcpDialer final : public RaftDialer {
 public:
  explicit TcpDialer(asio::ssl::context* tls) : tls_(tls) {}

  asio::awaitable<Result<tcp::ConnPtr>> dial(const std::string& address, std::chrono::milliseconds timeout) override {
    co_return co_await tcp::Dial(co_await asio::this_coro::executor, address, kMuxHeader, tls_, timeout);
  }

 private:
  asio::ssl::context* tls_;
};

class MuxListener final : public RaftListener {
 public:
  explicit MuxListener(tcp::ListenerPtr listener) : listener_(std::move(listener)) {}
  asio::awaitable<Result<tcp::ConnPtr>> accept() override { co_return co_await listener_->accept(); }

 private:
  tcp::ListenerPtr listener_;
};

// A port of its own with a multiplexer that only knows the Raft byte.
class OwnPortListener final : public TcpRaftListener {
 public:
  OwnPortListener(std::shared_ptr<tcp::Mux> mux, tcp::ListenerPtr listener, std::string address)
      : mux_(std::move(mux)), listener_(std::move(listener)), address_(std::move(address)) {}
  asio::awaitable<Result<tcp::ConnPtr>> accept() override { co_return co_await listener_->accept(); }
  std::string address() const override { return address_; }
  void close() override { mux_->closeListener(); }

 private:
  std::shared_ptr<tcp::Mux> mux_;
  tcp::ListenerPtr listener_;
  std::string address_;
};

}  // namespace

std::string raftHandshakeMac(const std::string& secret, std::string_view label, std::string_view nonceA,
                             std::string_view nonceB, std::string_view address) {
  std::string message(label);
  message += nonceA;
  message += nonceB;
  message += address;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::shared_ptr<RaftDialer> makeTcpRaftDialer(asio::ssl::context* tls) { return std::make_shared<TcpDialer>(tls); }

std::shared_ptr<RaftListener> makeMuxRaftListener(tcp::ListenerPtr listener) {
  return std::make_shared<MuxListener>(std::move(listener));
}

Result<std::shared_ptr<TcpRaftListener>> TcpRaftListener::listen(asio::any_io_executor executor,
                                                                const std::string& address) {
  auto hp = addr::splitHostPort(address);
  if (!hp) return fail(hp.error());
  error_code ec;
  auto ip = asio::ip::make_address(hp->first.empty() ? "0.0.0.0" : hp->first, ec);
  if (ec) return fail(errorf("listen {}: {}", address, ec.message()));
  unsigned short port = 0;
  auto [end, perr] = std::from_chars(hp->second.data(), hp->second.data() + hp->second.size(), port);
  if (perr != std::errc() || end != hp->second.data() + hp->second.size())
    return fail(errorf("listen {}: invalid port", address));
  asio::ip::tcp::endpoint endpoint(ip, port);
  asio::ip::tcp::acceptor acceptor(executor);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(errorf("listen {}: {}", address, ec.message()));
  std::string bound = tcp::formatEndpoint(acceptor.local_endpoint(ec));
  auto mux = tcp::NewMux();
  auto listener = mux->listen(kMuxHeader);
  // The serving task keeps the multiplexer alive until serving ends.
  asio::co_spawn(
      executor,
      [mux, acceptor = std::move(acceptor)]() mutable -> asio::awaitable<void> {
        co_await mux->serve(std::move(acceptor));
      },
      asio::detached);
  return std::shared_ptr<TcpRaftListener>(std::make_shared<OwnPortListener>(mux, listener, bound));
}

// Shared with every task it spawns, so that a task finishing after the
// transport is gone touches nothing freed. Sockets are not thread-safe: each
// connection is used by one coroutine on its own strand, and closed from
// elsewhere only through that strand.
struct RaftTransport::Impl : std::enable_shared_from_this<Impl> {
  struct Frame {
    std::string bytes;
    Done done;
  };
  using Strand = asio::strand<asio::any_io_executor>;
  struct Peer {
    std::deque<Frame> queue;
    size_t queuedBytes = 0;  // of the frames in `queue`
    bool writing = false;
    tcp::ConnPtr conn;
    std::optional<Strand> strand;  // runs the writer; made on first use
  };

  asio::any_io_executor executor;
  std::shared_ptr<RaftListener> listener;
  std::shared_ptr<RaftDialer> dialer;
  Options options;
  Deliver deliver;
  sync::SignalPtr closing = sync::makeSignal();
  // Closed by cancelAll, and made anew by resume (guarded by mu): a dial in
  // progress is abandoned at once instead of holding its frames, and with
  // them the library's close, until its time limit.
  sync::SignalPtr cancelling = sync::makeSignal();

  std::mutex mu;  // guards peers, incoming, cancelled, tasks
  std::condition_variable tasksDone;  // notified when tasks drops to zero
  std::map<std::string, Peer> peers;
  std::map<tcp::ConnPtr, Strand> incoming;
  bool cancelled = false;
  int tasks = 0;

  const asio::any_io_executor& writer() const { return options.writer ? options.writer : executor; }

  static void closeOn(const Strand& strand, tcp::ConnPtr conn) {
    asio::dispatch(strand, [conn] { conn->close(); });
  }

  void spawn(asio::awaitable<void> task, asio::any_io_executor on) {
    {
      std::lock_guard lock(mu);
      ++tasks;
    }
    asio::co_spawn(on, std::move(task), [self = shared_from_this()](std::exception_ptr) {
      std::lock_guard lock(self->mu);
      if (--self->tasks == 0) self->tasksDone.notify_all();
    });
  }

  asio::awaitable<void> acceptLoop() {
    auto self = shared_from_this();
    error_code ignored;
    for (;;) {
      auto accepted = co_await (listener->accept() || sync::async_wait(closing, asio::use_awaitable));
      if (accepted.index() == 1 || closing->closed()) co_return;
      auto& conn = std::get<0>(accepted);
      if (!conn) {
        // A failed accept (out of descriptors, say) must not end accepting
        // for good; the loop ends only when the transport closes.
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        continue;
      }
      Strand strand = asio::make_strand(executor);
      spawn(serveIncoming(*conn, strand), strand);
    }
  }

  asio::awaitable<void> serveIncoming(tcp::ConnPtr conn, Strand strand) {
    auto self = shared_from_this();
    {
      std::lock_guard lock(mu);
      if (cancelled) {
        conn->close();
        co_return;
      }
      incoming.emplace(conn, strand);
    }
    auto claimed = co_await withTimeout(serverHandshake(*conn, options.secret), options.timeout);
    if (!claimed) {
      dropIncoming(conn);
      co_return;
    }
    RaftSender sender;
    sender.address = std::move(*claimed);
    auto from = co_await withTimeout(comesFrom(*conn, sender.address), options.timeout);
    sender.fromAddress = from && *from;
    if (options.writer) {
      // The peer's frames are read where the writes go, on the thread that
      // hands them to the library: a frame then reaches it as soon as it
      // arrives, with no hand-over from a network thread in between.
      Strand readStrand = asio::make_strand(options.writer);
      tcp::ConnPtr moved;
      {
        std::lock_guard lock(mu);
        // Under the lock, so that cancelAll closes one of the two.
        if (!cancelled) moved = conn->moveTo(readStrand);
        if (moved) {
          incoming.erase(conn);
          incoming.emplace(moved, readStrand);
        }
      }
      if (moved) {
        spawn(readFrames(std::move(moved), std::move(sender)), readStrand);
        co_return;
      }
    }
    co_await readFrames(std::move(conn), std::move(sender));
  }

  // Reads in large chunks and cuts frames out of them: under load many
  // small frames arrive together. A length above the limit ends the
  // connection before any of the frame is buffered. The buffer is only
  // ever grown, never cleared again for each read.
  asio::awaitable<void> readFrames(tcp::ConnPtr conn, RaftSender sender) {
    auto self = shared_from_this();
    std::string buffer(kReadChunk, '\0');
    size_t filled = 0;  // bytes read into buffer and not yet cut out
    for (bool bad = false; !bad;) {
      size_t pos = 0;
      while (filled - pos >= 4) {
        uint32_t len = binaryutil::getUint32(buffer.data() + pos);
        if (len == 0 || len > options.maxFrameBytes) {
          bad = true;
          break;
        }
        if (filled - pos - 4 < len) break;
        deliver(sender, buffer.substr(pos + 4, len));
        pos += 4 + len;
      }
      if (bad) break;
      if (pos > 0) {
        std::memmove(buffer.data(), buffer.data() + pos, filled - pos);
        filled -= pos;
      }
      // Room for a whole chunk, and for the whole frame once its length is
      // known (allocated once, not chunk by chunk).
      size_t room = filled + kReadChunk;
      if (filled >= 4) room = std::max(room, 4 + size_t{binaryutil::getUint32(buffer.data())});
      if (buffer.size() < room) buffer.resize(room);
      auto n = co_await conn->readSome(asio::buffer(buffer.data() + filled, buffer.size() - filled));
      if (!n) break;
      filled += *n;
    }
    dropIncoming(conn);
  }

  void dropIncoming(const tcp::ConnPtr& conn) {
    conn->close();
    std::lock_guard lock(mu);
    incoming.erase(conn);
  }

  asio::awaitable<void> writeLoop(std::string address) {
    auto self = shared_from_this();
    for (;;) {
      std::vector<Frame> batch;
      tcp::ConnPtr conn;
      {
        std::lock_guard lock(mu);
        Peer& peer = peers[address];
        if (peer.queue.empty()) {
          peer.writing = false;
          co_return;
        }
        size_t bytes = 0;
        while (!peer.queue.empty() && (batch.empty() || bytes + peer.queue.front().bytes.size() <= kWriteBatch)) {
          bytes += peer.queue.front().bytes.size();
          batch.push_back(std::move(peer.queue.front()));
          peer.queue.pop_front();
        }
        peer.queuedBytes -= bytes;
        conn = peer.conn;
      }
      if (!conn) {
        auto connected = co_await connect(address);
        if (!connected) {
          for (Frame& f : batch) f.done(RAFT_CANCELED);
          continue;  // cancelAll has emptied the queue
        }
        conn = *connected;
        if (!conn) {
          // The peer is unreachable: fail what is queued instead of letting
          // it pile up behind one dial at a time.
          std::deque<Frame> dropped;
          {
            std::lock_guard lock(mu);
            dropped.swap(peers[address].queue);
            peers[address].queuedBytes = 0;
          }
          for (Frame& f : batch) f.done(RAFT_NOCONNECTION);
          for (Frame& f : dropped) f.done(RAFT_NOCONNECTION);
          continue;
        }
        std::lock_guard lock(mu);
        if (cancelled) {
          conn->close();
          conn.reset();
        }
        peers[address].conn = conn;
      }
      if (!conn) {
        for (Frame& f : batch) f.done(RAFT_CANCELED);
        continue;
      }
      std::string out;
      for (const Frame& f : batch) {
        binaryutil::appendUint32(out, static_cast<uint32_t>(f.bytes.size()));
        out += f.bytes;
      }
      auto written = co_await withTimeout(writeAll(conn, std::move(out)), options.timeout);
      if (!written) {
        conn->close();
        std::lock_guard lock(mu);
        if (peers[address].conn == conn) peers[address].conn.reset();
      }
      for (Frame& f : batch) f.done(written ? 0 : RAFT_NOCONNECTION);
    }
  }

  // Dials and shakes hands on a task of its own, so that closing need not
  // wait for a peer that does not answer: the task ends by its own time
  // limits and closes what it opened when nobody wants it any more. An
  // error means the transport was closed meanwhile; a null connection,
  // that the peer could not be reached.
  asio::awaitable<Result<tcp::ConnPtr>> connect(const std::string& address) {
    struct Attempt {
      tcp::ConnPtr conn;
      bool abandoned = false;  // guarded by mu
      sync::SignalPtr finished = sync::makeSignal();
    };
    auto attempt = std::make_shared<Attempt>();
    auto self = shared_from_this();
    asio::co_spawn(
        writer(),
        [self, attempt, address]() -> asio::awaitable<void> {
          auto dialed = co_await self->dialer->dial(address, self->options.timeout);
          bool shaken = false;
          if (dialed) {
            {
              // Held while shaking hands, so that abandoning closes it.
              std::lock_guard lock(self->mu);
              if (attempt->abandoned) (*dialed)->close();
              else attempt->conn = *dialed;
            }
            shaken = static_cast<bool>(co_await withTimeout(
                clientHandshake(**dialed, self->options.secret, self->options.localAddress), self->options.timeout));
            if (!shaken) (*dialed)->close();
          }
          {
            std::lock_guard lock(self->mu);
            if (!shaken) attempt->conn.reset();
          }
          attempt->finished->close();
        },
        asio::detached);
    sync::SignalPtr cancelSignal;
    {
      std::lock_guard lock(mu);
      cancelSignal = cancelling;
    }
    auto woken = co_await (sync::async_wait(attempt->finished, asio::use_awaitable) ||
                           sync::async_wait(closing, asio::use_awaitable) ||
                           sync::async_wait(cancelSignal, asio::use_awaitable));
    std::lock_guard lock(mu);
    if (woken.index() == 0 && !cancelled) co_return attempt->conn;
    attempt->abandoned = true;
    // The handshake runs on the connection's own executor: close it there.
    if (auto conn = attempt->conn) asio::dispatch(conn->executor(), [conn] { conn->close(); });
    co_return fail(ErrHandshake);
  }

  static asio::awaitable<Result<bool>> writeAll(tcp::ConnPtr conn, std::string bytes) {
    Error err = co_await conn->writeAll(asio::buffer(bytes.data(), bytes.size()));
    if (err) co_return fail(err);
    co_return true;
  }
};
RaftTransport::RaftTransport(asio::any_io_executor executor, std::shared_ptr<RaftListener> listener,
                             std::shared_ptr<RaftDialer> dialer, Options options, Deliver deliver)
    : impl_(std::make_shared<Impl>()) {
  impl_->executor = std::move(executor);
  impl_->listener = std::move(listener);
  impl_->dialer = std::move(dialer);
  impl_->options = std::move(options);
  impl_->deliver = std::move(deliver);
}

RaftTransport::~RaftTransport() { close(); }

void RaftTransport::start() {
  auto strand = asio::make_strand(impl_->executor);
  impl_->spawn(impl_->acceptLoop(), strand);
}

void RaftTransport::send(const std::string& address, std::string frame, Done done) {
  bool startWriter = false;
  int refused = 0;
  std::optional<Impl::Strand> strand;
  {
    std::lock_guard lock(impl_->mu);
    Impl::Peer& peer = impl_->peers[address];
    if (impl_->cancelled) {
      refused = RAFT_CANCELED;
    } else if (frame.size() > impl_->options.maxFrameBytes ||
               (!peer.queue.empty() && peer.queuedBytes + frame.size() > impl_->options.maxQueuedBytes)) {
      // The peer would refuse the frame, or is too far behind to take more:
      // libraft sends again once it hears from the peer.
      refused = RAFT_NOCONNECTION;
    } else {
      if (!peer.strand) peer.strand = asio::make_strand(impl_->writer());
      strand = peer.strand;
      peer.queuedBytes += frame.size();
      peer.queue.push_back({std::move(frame), std::move(done)});
      startWriter = !peer.writing;
      peer.writing = true;
    }
  }
  if (refused) {
    // Reported from the network executor, never from inside send.
    asio::post(impl_->executor, [done = std::move(done), refused] { done(refused); });
    return;
  }
  if (startWriter) impl_->spawn(impl_->writeLoop(address), *strand);
}

void RaftTransport::resume() {
  std::lock_guard lock(impl_->mu);
  impl_->cancelled = false;
  if (impl_->cancelling->closed()) impl_->cancelling = sync::makeSignal();
}

void RaftTransport::cancelAll() {
  std::vector<Impl::Frame> dropped;
  {
    std::lock_guard lock(impl_->mu);
    impl_->cancelled = true;
    impl_->cancelling->close();
    for (auto& [address, peer] : impl_->peers) {
      for (auto& f : peer.queue) dropped.push_back(std::move(f));
      peer.queue.clear();
      peer.queuedBytes = 0;
      if (peer.conn) Impl::closeOn(*peer.strand, peer.conn);
      peer.conn.reset();
    }
    for (const auto& [conn, strand] : impl_->incoming) Impl::closeOn(strand, conn);
  }
  for (auto& f : dropped) asio::post(impl_->executor, [done = std::move(f.done)] { done(RAFT_CANCELED); });
}

void RaftTransport::close() {
  if (!impl_) return;
  impl_->closing->close();
  cancelAll();
  std::unique_lock lock(impl_->mu);
  impl_->tasksDone.wait(lock, [&] { return impl_->tasks == 0; });
}

}  // namespace korvand::meta::consensus
