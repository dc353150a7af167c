/*
 * Accepts connections on one strand and gives each its own coroutine on its own strand, which
 * reads the header byte, looks up a Listener and offers it the connection. Inside a Listener,
 * `accept` and `handleConn` meet through two queues: the side that arrives second matches the pair
 * under the listener's mutex, then wakes the first. To shut down, `closeListener` stops the accept
 * loop, and `serve` waits for the connection coroutines before it closes the listeners. The
 * mutexes of Mux and Listener are never held together, and signals are closed only after the lock
 * is released.
 */
#include "tcp/mux.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "pkg/sync/async_signal.h"
#include "tcp/socket_conn.h"
#include "tcp/timeout.h"

namespace korvand::tcp {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// Gives the header byte once, alone, and then the wrapped connection's
// bytes: a default listener's consumer sees the stream as it was sent.
class ReplayConn final : public Conn {
 public:
  ReplayConn(ConnPtr inner, uint8_t firstByte) : inner_(std::move(inner)), firstByte_(firstByte) {}

  asio::awaitable<Result<std::size_t>> readSome(asio::mutable_buffer buffer) override {
    if (readFirstByte_) co_return co_await inner_->readSome(buffer);
    // An empty buffer has no room for the byte, so it stays pending for the next read.
    if (buffer.size() == 0) co_return std::size_t{0};
    *static_cast<uint8_t*>(buffer.data()) = firstByte_;
    readFirstByte_ = true;
    co_return std::size_t{1};
  }
  asio::awaitable<Result<std::size_t>> writeSome(asio::const_buffer buffer) override {
    return inner_->writeSome(buffer);
  }
  void close() override { inner_->close(); }
  asio::any_io_executor executor() override { return inner_->executor(); }
  std::string localAddress() const override { return inner_->localAddress(); }
  std::string remoteAddress() const override { return inner_->remoteAddress(); }
  bool isTLS() const override { return inner_->isTLS(); }

 private:
  const ConnPtr inner_;
  const uint8_t firstByte_;
  bool readFirstByte_ = false;  // touched only by the reader
};

struct HeaderRead {
  ConnPtr conn;
  uint8_t headerByte = 0;
};

// The TLS handshake (when configured) and the header byte, as one operation
// so that both fall under the header-byte limit.
asio::awaitable<Result<HeaderRead>> readHeader(tcp::socket socket, asio::ssl::context* tls) {
  ConnPtr conn;
  if (tls != nullptr) {
    // On failure there is no Conn to close here: the socket was handed to tlsServer.
    auto handshaken = co_await tlsServer(std::move(socket), *tls);
    if (!handshaken) co_return fail(handshaken.error());
    conn = std::move(*handshaken);
  } else {
    conn = makePlainConn(std::move(socket));
  }
  uint8_t headerByte = 0;
  if (Error err = co_await conn->readFull(asio::buffer(&headerByte, 1))) {
    conn->close();
    co_return fail(err);
  }
  co_return HeaderRead{std::move(conn), headerByte};
}

// Failures that say nothing about the listening socket itself: the process
// or the system ran short of something, or one pending connection broke.
bool isTemporaryAcceptFailure(const error_code& ec) {
  // The values below are errno numbers, which have this meaning only in the system category.
  // EMFILE, for example, leads to a pause and a retry, while EBADF falls to the default and ends
  // `serve`.
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EINTR: case EAGAIN: case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
    case ECONNABORTED: case ECONNRESET: case ETIMEDOUT: case EPROTO: case ENETDOWN:
    case ENETUNREACH: case EHOSTDOWN: case EHOSTUNREACH: case ENONET: case ENOPROTOOPT:
    case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

// Successive failures wait 5, 10, 20, 40, 80, 160, 320, 640 and then 1000 ms, since 1280 is cut to
// the longest pause. A successful accept starts the series again.
constexpr std::chrono::milliseconds kFirstAcceptPause{5};
constexpr std::chrono::milliseconds kLongestAcceptPause{1000};

}  // namespace

// ---- Listener ----

asio::awaitable<Result<ConnPtr>> Listener::accept() {
  // Queued only when no connection is already waiting; otherwise the oldest offer is taken and
  // this one is dropped.
  auto self = std::make_shared<Waiter>();
  WaiterPtr offer;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return fail(ErrNetworkConnectionClosed);
    if (!offers_.empty()) {
      offer = std::move(offers_.front());
      offers_.pop_front();
      // Set under the lock, so that a handleConn whose time runs out at this moment sees the match
      // and leaves the connection open.
      offer->state = Waiter::State::matched;
    } else {
      accepts_.push_back(self);
    }
  }
  if (offer) {
    // Signalled after mu_ is released, because the woken coroutine locks it next. `offer->conn`
    // can be read without the lock: it was set before the offer was queued and does not change.
    offer->woken->close();
    co_return offer->conn;
  }

  // as_tuple turns a cancelled wait into an error code instead of an exception, so the cleanup
  // below runs.
  auto [ec] = co_await sync::async_wait(self->woken, asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(mu_);
  // The state decides, not `ec`: a connection may be matched just as the wait is cancelled, and it
  // must then be returned rather than lost.
  switch (self->state) {
    case Waiter::State::matched:
      co_return self->conn;
    case Waiter::State::closed:
      co_return fail(ErrNetworkConnectionClosed);
    // Still waiting means still in accepts_, because whoever removes a waiter changes its state
    // under the same lock. The find below therefore succeeds. Left in the queue, the entry would
    // swallow the next connection.
    case Waiter::State::waiting:
      break;
  }
  // The caller cancelled the wait before any connection came.
  accepts_.erase(std::find(accepts_.begin(), accepts_.end(), self));
  self->state = Waiter::State::closed;
  co_return fail(errorf("accept: {}", ec.message()));
}

asio::awaitable<void> Listener::handleConn(ConnPtr conn, uint8_t headerByte) {
  // Null once the Mux is gone; the hand-off then uses DefaultTimeout and logs nothing.
  auto mux = owner_.lock();
  auto offer = std::make_shared<Waiter>();
  offer->conn = conn;
  WaiterPtr taker;
  {
    std::lock_guard lock(mu_);
    // Mux::handleConn looks the listener up before calling this, so it can have been closed in
    // between.
    if (closed_) {
      conn->close();
      co_return;
    }
    if (!accepts_.empty()) {
      taker = std::move(accepts_.front());
      accepts_.pop_front();
      taker->state = Waiter::State::matched;
      taker->conn = conn;
    } else {
      offers_.push_back(offer);
    }
  }
  if (taker) {
    taker->woken->close();
    co_return;
  }

  auto timeout = mux ? mux->timeout() : DefaultTimeout;
  (void)co_await withTimeout(sync::untilClosed(offer->woken), timeout);
  // The result of the wait is ignored, since a match can coincide with the timeout. Matched: the
  // consumer has the connection. Closed: the listener was closed, so the connection is closed
  // without a log line. Waiting: time ran out, and the offer is withdrawn so that no later
  // `accept` receives a closed connection.
  Waiter::State state;
  {
    std::lock_guard lock(mu_);
    state = offer->state;
    if (state == Waiter::State::waiting) {
      offers_.erase(std::find(offers_.begin(), offers_.end(), offer));
      offer->state = Waiter::State::closed;
    }
  }
  if (state == Waiter::State::matched) co_return;
  conn->close();
  if (state == Waiter::State::waiting && mux) {
    mux->log(fmt::format("tcp.Mux: handler not ready: {}. Connection from {} closed", headerByte,
                         conn->remoteAddress()));
  }
}

void Listener::close() {
  auto mux = owner_.lock();
  // A false result means the listener was already detached, so a second close does nothing.
  // Without a Mux, closed_ in closeWaiters gives the same guarantee.
  if (mux && !mux->release(this)) return;
  closeWaiters();
}

void Listener::closeWaiters() {
  std::deque<WaiterPtr> accepts, offers;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    accepts.swap(accepts_);
    offers.swap(offers_);
    // States change before any signal, so each woken coroutine finds `closed`: an `accept` fails
    // and a handleConn closes its connection.
    for (auto& w : accepts) w->state = Waiter::State::closed;
    for (auto& w : offers) w->state = Waiter::State::closed;
  }
  for (auto& w : accepts) w->woken->close();
  for (auto& w : offers) w->woken->close();
}

std::optional<std::string> Listener::addr() const {
  auto mux = owner_.lock();
  if (!mux) return std::nullopt;
  return mux->addr();
}

// ---- Mux ----

// The listening socket while `serve` runs. Every member is touched only on
// `strand`, except `address`, which is fixed at construction.
struct Mux::Serving {
  explicit Serving(tcp::acceptor socket)
      : strand(asio::make_strand(socket.get_executor())), acceptor(std::move(socket)), pause(strand) {
    error_code ec;
    auto endpoint = acceptor.local_endpoint(ec);
    if (!ec) address = formatEndpoint(endpoint);
  }

  // Must stay declared before `pause`, which is constructed on it.
  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  asio::steady_timer pause;  // the wait after a temporary accept failure
  bool closed = false;       // set by closeListener
  std::string address;
};

Mux::Mux() : logger_("[tcp] ") {}

// The constructor is private, so make_shared cannot be used. The Mux must be owned by a
// shared_ptr, or weak_from_this would give its listeners an empty owner.
MuxPtr NewMux() { return MuxPtr(new Mux()); }

ListenerPtr Mux::listen(uint8_t headerByte) {
  std::unique_lock lock(mu_);
  if (listeners_.contains(headerByte)) {
    std::fprintf(stderr, "listener already registered under header byte: %d\n", headerByte);
    std::abort();
  }
  // The listener's pointer back is weak because the Mux holds the listener; strong pointers both
  // ways would keep both alive.
  auto listener = ListenerPtr(new Listener(weak_from_this()));
  listeners_.emplace(headerByte, listener);
  return listener;
}

ListenerPtr Mux::defaultListener() {
  std::unique_lock lock(mu_);
  // Closing the default listener resets default_, so a later call creates a new one.
  if (!default_) default_ = ListenerPtr(new Listener(weak_from_this()));
  return default_;
}

// Searches by identity, not by byte. If a listener for 8 is closed and 8 is registered again,
// closing the old one once more finds nothing and leaves the new one in place.
bool Mux::release(const Listener* listener) {
  std::unique_lock lock(mu_);
  for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
    if (it->second.get() == listener) {
      listeners_.erase(it);
      return true;
    }
  }
  if (default_.get() == listener) {
    default_.reset();
    return true;
  }
  return false;
}

std::optional<std::string> Mux::addr() const {
  std::shared_lock lock(mu_);
  return addr_;
}

void Mux::setTimeout(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  timeout_ = timeout;
}

std::chrono::nanoseconds Mux::timeout() const {
  std::shared_lock lock(mu_);
  return timeout_;
}

void Mux::setLogger(logger::LineLogger logger) {
  std::unique_lock lock(mu_);
  logger_ = std::move(logger);
}

void Mux::log(std::string_view message) const {
  std::optional<logger::LineLogger> logger;
  {
    std::shared_lock lock(mu_);
    // Copied so that printing happens outside mu_ and slow output does not hold up routing or
    // registration.
    logger = logger_;
  }
  logger->print(message);
}

void Mux::closeListener() {
  std::shared_ptr<Serving> serving;
  {
    std::unique_lock lock(mu_);
    if (!serving_) {
      // `serve` reads this flag in the same locked section that sets serving_, so a close is seen
      // on one path or the other.
      closeRequested_ = true;
      return;
    }
    serving = serving_;
  }
  // The acceptor and timer belong to the strand, so the close is posted there; the captured
  // pointer keeps them alive until it runs. Cancelling the timer spares the loop the rest of a
  // pause.
  asio::post(serving->strand, [serving] {
    serving->closed = true;
    error_code ignored;
    serving->acceptor.close(ignored);
    serving->pause.cancel();
  });
}

asio::awaitable<Error> Mux::serve(tcp::acceptor acceptor, asio::ssl::context* tls) {
  auto self = shared_from_this();  // connection tasks and listeners may outlive the caller's handle
  auto serving = std::make_shared<Serving>(std::move(acceptor));
  {
    std::unique_lock lock(mu_);
    serving_ = serving;
    addr_ = serving->address;
    if (closeRequested_) serving->closed = true;
  }

  // Spawned on the strand whatever executor `serve` itself runs on, so the loop and
  // closeListener's handler never overlap.
  Error err = co_await asio::co_spawn(serving->strand, acceptLoop(serving, tls), asio::use_awaitable);
  log(fmt::format("tcp.Mux: Listener at {} failed failed to accept a connection, closing all listeners - {}",
                  serving->address, err));

  // Hand-offs in progress end first, so that none lands on a closed listener
  // unnoticed.
  co_await waitForConnectionTasks();

  // Copied first because Listener::close calls `release`, which locks mu_ exclusively and erases
  // from listeners_; closing inside the loop over the map would deadlock. The copies also keep
  // each listener alive through its own close.
  std::vector<ListenerPtr> registered;
  {
    std::shared_lock lock(mu_);
    for (auto& [headerByte, listener] : listeners_) registered.push_back(listener);
  }
  for (auto& listener : registered) listener->close();
  ListenerPtr fallback;
  {
    std::shared_lock lock(mu_);
    fallback = default_;
  }
  if (fallback) fallback->close();
  co_return err;
}

asio::awaitable<Error> Mux::acceptLoop(std::shared_ptr<Serving> serving, asio::ssl::context* tls) {
  std::chrono::milliseconds pause{0};
  for (;;) {
    // Catches a close requested before `serve` started and one that arrived during a pause.
    if (serving->closed) break;
    // Each connection gets its own strand: its consumer's readers and writers
    // are serialised there.
    tcp::socket socket(asio::make_strand(serving->strand.get_inner_executor()));
    auto [ec] = co_await serving->acceptor.async_accept(socket, asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      pause = std::chrono::milliseconds{0};
      // Every protocol on the port frames small messages of its own.
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      {
        std::lock_guard lock(tasksMu_);
        // Counted before the coroutine is spawned, so waitForConnectionTasks cannot see zero while
        // one is about to start.
        ++tasks_;
      }
      // Fetched beforehand: function arguments are evaluated in no fixed order, so the socket
      // could be moved from first.
      auto executor = socket.get_executor();
      // The completion handler also runs when the coroutine ends with an exception, so the count
      // always comes down, and it keeps the Mux alive until then.
      asio::co_spawn(executor, handleConn(std::move(socket), tls),
                     [self = shared_from_this()](std::exception_ptr) { self->connectionTaskDone(); });
      continue;
    }
    // Closing the acceptor fails the pending accept; checking the flag first gives the fixed
    // closed-connection text below instead of the system's message.
    if (serving->closed) break;
    if (!isTemporaryAcceptFailure(ec)) {
      co_return errorf("accept tcp {}: {}", serving->address, ec.message());
    }
    // Retrying at once would spin while the shortage lasts.
    pause = pause.count() == 0 ? kFirstAcceptPause : std::min(pause * 2, kLongestAcceptPause);
    serving->pause.expires_after(pause);
    co_await serving->pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  error_code ignored;
  serving->acceptor.close(ignored);  // also when the close came before serve started
  co_return errorf("accept tcp {}: use of closed network connection", serving->address);
}

asio::awaitable<void> Mux::handleConn(tcp::socket socket, asio::ssl::context* tls) {
  error_code ec;
  // Read before the socket is moved away, for the log line about an unregistered byte.
  auto remoteEndpoint = socket.remote_endpoint(ec);
  std::string remote = ec ? std::string() : formatEndpoint(remoteEndpoint);

  auto read = co_await withTimeout(readHeader(std::move(socket), tls), timeout());
  if (!read) {
    log(fmt::format("tcp.Mux: cannot read header byte: {}", read.error()));
    co_return;
  }
  auto [conn, headerByte] = std::move(*read);

  ListenerPtr target, fallback;
  {
    // Only pointers are copied under the lock. The hand-off can wait for the full timeout, and
    // closing a listener needs this mutex exclusively meanwhile.
    std::shared_lock lock(mu_);
    if (auto it = listeners_.find(headerByte); it != listeners_.end()) target = it->second;
    fallback = default_;
  }
  if (!target) {
    if (!fallback) {
      conn->close();
      log(fmt::format("tcp.Mux: handler not registered: {}. Connection from {} closed", headerByte, remote));
      co_return;
    }
    // With byte 3 followed by "snapshot", the consumer's first read gives 3 alone and later reads
    // give "snapshot".
    conn = std::make_shared<ReplayConn>(std::move(conn), headerByte);
    target = std::move(fallback);
  }
  co_await target->handleConn(std::move(conn), headerByte);
}

// Called after the accept loop has ended, so tasks_ can only fall. The check and the creation of
// the signal share one lock; otherwise the last task could finish between them and nobody would
// close the signal.
asio::awaitable<void> Mux::waitForConnectionTasks() {
  sync::SignalPtr idle;
  {
    std::lock_guard lock(tasksMu_);
    if (tasks_ == 0) co_return;
    idle_ = sync::makeSignal();
    idle = idle_;
  }
  co_await sync::async_wait(idle, asio::as_tuple(asio::use_awaitable));
}

void Mux::connectionTaskDone() {
  sync::SignalPtr idle;
  {
    std::lock_guard lock(tasksMu_);
    // The count reaches zero many times in normal running. idle_ is null then, and nothing is
    // signalled unless `serve` is waiting.
    if (--tasks_ == 0) idle = std::move(idle_);
  }
  if (idle) idle->close();
}

}  // namespace korvand::tcp
