// Mux: shares one listening TCP socket between protocols. The first byte a
// client sends, the header byte, names the protocol; the multiplexer consumes
// it and hands the rest of the connection to the Listener registered for that
// byte. To its consumer a Listener looks like a listening socket: `accept`
// yields connections positioned just after the header byte.
//
// The owner builds it with NewMux, registers listeners (before or while
// `serve` runs), runs `serve` as a task and ends it with `closeListener`;
// `serve` then closes every Listener and returns. All members are safe to call
// from any thread. Connections handed out run on their own strand
// (`Conn::executor()`): a consumer that reads and writes one connection from
// several coroutines runs them there.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "logger/line_logger.h"
#include "pkg/errors/errors.h"
#include "pkg/sync/signal.h"
#include "tcp/conn.h"

namespace korvand::tcp {

// Limit on reading a connection's header byte (TLS handshake included) and,
// separately, on handing the connection to an `accept`.
inline constexpr std::chrono::nanoseconds DefaultTimeout = std::chrono::seconds(30);

// `accept` on a closed Listener.
inline const ErrorDef ErrNetworkConnectionClosed{"network connection closed"};

class Mux;

class Listener {
 public:
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Waits for the next connection handed to this listener, or fails with
  // ErrNetworkConnectionClosed once the listener is closed.
  boost::asio::awaitable<Result<ConnPtr>> accept();

  // Detaches the listener from its Mux (its byte is free again) and ends
  // every waiting `accept` and hand-off. Idempotent; never blocks.
  void close();

  // "host:port" of the Mux's listening socket; none before `serve` started.
  std::optional<std::string> addr() const;

  // Offers `conn` to a waiting `accept` for at most the Mux's timeout; a
  // connection nobody takes is closed. The calling coroutine must run on a
  // strand (the Mux runs it on the connection's).
  boost::asio::awaitable<void> handleConn(ConnPtr conn, uint8_t headerByte);

 private:
  friend class Mux;
  explicit Listener(std::weak_ptr<Mux> owner) : owner_(std::move(owner)) {}

  // One side of a hand-off waiting for the other: an `accept` waiting for a
  // connection, or a connection waiting for an `accept`.
  struct Waiter {
    enum class State { waiting, matched, closed };
    State state = State::waiting;  // guarded by the listener's mu_
    ConnPtr conn;                  // guarded by the listener's mu_
    sync::SignalPtr woken = sync::makeSignal();  // closed once state leaves waiting
  };
  using WaiterPtr = std::shared_ptr<Waiter>;

  void closeWaiters();

  const std::weak_ptr<Mux> owner_;
  mutable std::mutex mu_;  // guards closed_, accepts_, offers_ and the waiters' state
  bool closed_ = false;
  // At most one of the two queues is non-empty: a new arrival on either side
  // first takes the oldest waiter of the other.
  std::deque<WaiterPtr> accepts_;
  std::deque<WaiterPtr> offers_;
};

using ListenerPtr = std::shared_ptr<Listener>;

class Mux : public std::enable_shared_from_this<Mux> {
 public:
  Mux(const Mux&) = delete;
  Mux& operator=(const Mux&) = delete;

  // Registers a new listener for `headerByte`. A byte that already has one is
  // a programming error: the process aborts.
  ListenerPtr listen(uint8_t headerByte);

  // The listener for connections whose byte has no listener; it reads that
  // byte again as the connection's first byte. The first call creates it.
  ListenerPtr defaultListener();

  // Accepts on `acceptor` until `closeListener` or a lasting accept failure,
  // then closes every listener and returns the accept error. With `tls`
  // (which must outlive the Mux) each connection runs the server handshake
  // within the header-byte limit and the header byte is the first decrypted
  // byte. Temporary failures (such as running out of descriptors) are retried
  // after a pause that doubles up to one second.
  boost::asio::awaitable<Error> serve(boost::asio::ip::tcp::acceptor acceptor,
                                      boost::asio::ssl::context* tls = nullptr);

  // Closes the listening socket; `serve` ends. Before `serve` started, makes
  // it return at once.
  void closeListener();

  // "host:port" of the listening socket; none before `serve` started.
  std::optional<std::string> addr() const;

  // Set before `serve`; read by every connection task.
  void setTimeout(std::chrono::nanoseconds timeout);
  std::chrono::nanoseconds timeout() const;
  void setLogger(logger::LineLogger logger);

 private:
  friend std::shared_ptr<Mux> NewMux();
  friend class Listener;
  Mux();

  void log(std::string_view message) const;

  struct Serving;
  boost::asio::awaitable<Error> acceptLoop(std::shared_ptr<Serving> serving, boost::asio::ssl::context* tls);
  boost::asio::awaitable<void> handleConn(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context* tls);
  boost::asio::awaitable<void> waitForConnectionTasks();
  void connectionTaskDone();
  bool release(const Listener* listener);

  mutable std::shared_mutex mu_;  // guards serving_, closeRequested_, addr_, listeners_, default_, timeout_, logger_
  std::shared_ptr<Serving> serving_;
  bool closeRequested_ = false;
  std::optional<std::string> addr_;
  std::map<uint8_t, ListenerPtr> listeners_;
  ListenerPtr default_;
  std::chrono::nanoseconds timeout_ = DefaultTimeout;
  logger::LineLogger logger_;

  std::mutex tasksMu_;  // guards tasks_, idle_
  int64_t tasks_ = 0;   // connection tasks that have not finished
  sync::SignalPtr idle_;  // closed when tasks_ drops to zero while `serve` waits
};

using MuxPtr = std::shared_ptr<Mux>;

// An empty Mux with DefaultTimeout, logging to standard error behind "[tcp] ".
MuxPtr NewMux();

}  // namespace korvand::tcp
