// Session: the stream multiplexer. It carries many independent,
// flow-controlled byte streams (Stream, stream.h) over one connection, speaking
// the yamux protocol, version 0. The RPC pool starts a client session on each
// data-node connection and opens a stream per call; the accepting side serves
// data-node fakes and tests.
//
// Concurrency: each session runs its receive, send and keep-alive tasks on one
// strand, and every operation of the session and of its streams runs there
// too (callers' coroutines hop onto it and back), so the session's state needs
// no locks and is correct on a multi-threaded io_context. Members that are not
// coroutines (Close, IsClosed, NumStreams, the addresses, and the stream's
// Close, Shrink and deadline setters) may be called from any thread and never
// block. Every wait also ends at shutdown, and waits for the user (a stream
// with data or credit, a slot to open a stream, an incoming stream) end when
// the awaiting operation is cancelled.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "logger/line_logger.h"
#include "pkg/errors/errors.h"
#include "tcp/conn.h"
#include "yamux/buffered_reader.h"
#include "yamux/header.h"
#include "yamux/stream.h"
#include "yamux/waiters.h"

namespace korvand::yamux {

inline const ErrorDef ErrInvalidVersion{"invalid protocol version"};
inline const ErrorDef ErrInvalidMsgType{"invalid msg type"};
inline const ErrorDef ErrSessionShutdown{"session shutdown"};
inline const ErrorDef ErrStreamsExhausted{"streams exhausted"};
inline const ErrorDef ErrDuplicateStream{"duplicate stream initiated"};
inline const ErrorDef ErrRecvWindowExceeded{"recv window exceeded"};
inline const ErrorDef ErrTimeout{"i/o deadline reached"};
inline const ErrorDef ErrStreamClosed{"stream closed"};
inline const ErrorDef ErrUnexpectedFlag{"unexpected flag"};
inline const ErrorDef ErrRemoteGoAway{"remote end is not accepting connections"};
inline const ErrorDef ErrConnectionReset{"connection reset"};
inline const ErrorDef ErrConnectionWriteTimeout{"connection write timeout"};
inline const ErrorDef ErrKeepAliveTimeout{"keepalive timeout"};
// An operation ended by its caller's cancellation.
inline const ErrorDef ErrCanceled{"operation canceled"};

struct Config {
  // Incoming streams waiting for AcceptStream, and streams this side has
  // opened whose ACK has not arrived.
  int64_t AcceptBacklog = 256;
  bool EnableKeepAlive = true;
  std::chrono::nanoseconds KeepAliveInterval = std::chrono::seconds(30);
  // Longest wait of a sender for the send task (queueing and writing
  // together), and of a ping for its reply.
  std::chrono::nanoseconds ConnectionWriteTimeout = std::chrono::seconds(10);
  // Most unread data one stream accepts from the peer.
  uint32_t MaxStreamWindowSize = 262144;
  // Where the session's log lines go; standard error when empty.
  logger::LineLogger::Sink LogOutput;
};

Config DefaultConfig();
Error VerifyConfig(const Config& config);

class Session;
using SessionPtr = std::shared_ptr<Session>;

// Starts the client side of a session on `conn` (default configuration when
// none is given). Fails only when the configuration does not verify; then
// nothing is started.
Result<SessionPtr> Client(tcp::ConnPtr conn, std::optional<Config> config = std::nullopt);
// The accepting side, for data-node fakes and tests: streams it opens have
// even IDs.
Result<SessionPtr> Server(tcp::ConnPtr conn, std::optional<Config> config = std::nullopt);

// Builds a session of either side and starts its tasks (Client and Server).
Result<SessionPtr> newSession(Config config, tcp::ConnPtr conn, bool client);

namespace detail {
struct SendEntry;
struct PendingPing;
}  // namespace detail

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // A new outbound stream whose SYN frame has been written.
  boost::asio::awaitable<Result<StreamPtr>> OpenStream();
  boost::asio::awaitable<Result<tcp::ConnPtr>> Open();
  // The next stream the peer opened, after its ACK has been written; the
  // session's shutdown reason once it has shut down.
  boost::asio::awaitable<Result<StreamPtr>> AcceptStream();
  boost::asio::awaitable<Result<tcp::ConnPtr>> Accept();

  // Ends the session: every wait ends, frames already queued are written
  // (within ConnectionWriteTimeout), the connection closes, every stream ends
  // up closed. Never fails, never blocks; later calls do nothing.
  void Close();
  bool IsClosed() const { return shutdown_.load(); }
  std::size_t NumStreams() const { return numStreams_.load(); }

  // From now on every stream the peer opens is refused.
  boost::asio::awaitable<Error> GoAway();
  // The round-trip time of one ping.
  boost::asio::awaitable<Result<std::chrono::nanoseconds>> Ping();

  std::string Addr() const { return LocalAddr(); }
  std::string LocalAddr() const;
  std::string RemoteAddr() const;

  // The strand every operation of the session and its streams runs on.
  boost::asio::any_io_executor executor() const { return strand_; }
  bool isTLS() const { return conn_->isTLS(); }

 private:
  friend class Stream;
  friend struct SessionTestPeer;
  friend Result<SessionPtr> newSession(Config config, tcp::ConnPtr conn, bool client);

  Session(Config config, tcp::ConnPtr conn, bool client);
  void start();

  void log(std::string_view message) const { logger_.print(message); }
  Error shutdownErr() const;
  void exitErr(const Error& err);
  void shutdownOnStrand();
  void closeConn();
  boost::asio::awaitable<void> closeConnAtDrainDeadline(SessionPtr self);
  void forceCloseStreams();

  // Runs `operation` on the strand for a caller on any executor.
  template <typename T>
  boost::asio::awaitable<T> onStrand(boost::asio::awaitable<T> operation);

  boost::asio::awaitable<Result<StreamPtr>> openStreamOnStrand(SessionPtr self);
  boost::asio::awaitable<Result<StreamPtr>> acceptStreamOnStrand(SessionPtr self);
  boost::asio::awaitable<Error> goAwayOnStrand(SessionPtr self);
  boost::asio::awaitable<Result<std::chrono::nanoseconds>> pingOnStrand(SessionPtr self);

  header goAwayHeader(uint32_t code);
  boost::asio::awaitable<Error> waitForSend(header hdr, boost::asio::const_buffer body);
  boost::asio::awaitable<Error> sendNoWait(header hdr);
  boost::asio::awaitable<void> releaseEntry(const std::shared_ptr<detail::SendEntry>& entry, bool timedOut);
  void queueEntry(std::shared_ptr<detail::SendEntry> entry);
  void queueControl(header hdr);

  boost::asio::awaitable<void> send(SessionPtr self);
  boost::asio::awaitable<void> recv(SessionPtr self);
  boost::asio::awaitable<void> keepalive(SessionPtr self);
  boost::asio::awaitable<Error> recvLoop();
  boost::asio::awaitable<Error> handleStreamMessage(const header& hdr);
  boost::asio::awaitable<Error> handlePing(const header& hdr);
  Error handleGoAway(const header& hdr);
  boost::asio::awaitable<Error> incomingStream(uint32_t id);
  boost::asio::awaitable<void> sendGoAwayBeforeEnd();
  void closeStream(uint32_t id);
  void establishStream(uint32_t id);
  void giveSynSlot(std::string_view outOfSyncMessage);
  void forgetStream(uint32_t id);

  // Read from any thread: fixed at construction, atomics, or under
  // shutdownLock_.
  std::atomic<int32_t> remoteGoAway_{0};
  std::atomic<int32_t> localGoAway_{0};
  std::atomic<uint32_t> nextStreamID_;
  const Config config_;
  const logger::LineLogger logger_;
  const tcp::ConnPtr conn_;
  const boost::asio::strand<boost::asio::any_io_executor> strand_;
  // streams_.size(), less the streams whose Close will forget them and has
  // not reached the strand yet (Stream::uncount).
  std::atomic<std::size_t> numStreams_{0};
  // Set once, under shutdownLock_, before shutdown_ becomes true, so a reader
  // that has seen shutdown_ may read shutdownErr_ without the lock.
  mutable std::mutex shutdownLock_;  // guards shutdownErr_ and the change of shutdown_
  Error shutdownErr_;
  std::atomic<bool> shutdown_{false};

  // Everything below is touched only on strand_. The strand takes the place
  // of the stream and ping locks, and of the state, receive and stream-map
  // locks of the streams, so the order in which those locks are taken cannot
  // be broken: the receive task changes a stream's state and then the
  // session's stream bookkeeping (processFlags, then establishStream or
  // closeStream); shutdown force-closes the streams only after the receive
  // task has left its loop. The only locks that outlive a suspension are a
  // stream's control-frame lock and its send lock, and no code holds both.
  detail::BufferedReader bufRead_;
  std::map<uint32_t, std::shared_ptr<detail::PendingPing>> pings_;
  uint32_t pingID_ = 0;
  std::unordered_map<uint32_t, StreamPtr> streams_;
  std::unordered_set<uint32_t> inflight_;
  int64_t synSlots_;  // free places of the open-stream semaphore
  detail::Waiters synWaiters_;
  std::deque<StreamPtr> acceptCh_;
  detail::Waiters acceptWaiters_;
  std::deque<std::shared_ptr<detail::SendEntry>> sendCh_;
  detail::Waiters sendSpaceWaiters_;  // senders waiting for a place in sendCh_
  detail::Waiters sendReadyWaiters_;  // the send task waiting for an entry
  std::shared_ptr<detail::SendEntry> writing_;  // the entry the send task is writing
  detail::Waiters keepaliveWaiters_;
  detail::Waiters drainWaiters_;  // the drain deadline, woken when the connection closes
  bool sendDone_ = false;   // the send task has ended
  bool connClosed_ = false;
  bool recvDone_ = false;
  bool shutdownRan_ = false;
  bool streamsForceClosed_ = false;
  std::string combined_;  // the send task's buffer for a header with a small body
};

}  // namespace korvand::yamux
