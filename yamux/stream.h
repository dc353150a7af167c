// Stream: one bidirectional, flow-controlled byte stream of a Session. It is
// also a tcp::Conn, so framing written for connections runs over a stream
// unchanged. Both windows start at 256 KiB; the reader grants the peer more
// credit once at least half of MaxStreamWindowSize can be granted.
//
// Read, Write and the tcp::Conn coroutines may be awaited from any executor;
// they run on the session's strand. Close, Shrink and the deadline setters may
// be called from any thread and return at once; their effect reaches the
// strand ahead of any operation the same caller starts afterwards.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/strand.hpp>

#include "pkg/errors/errors.h"
#include "tcp/conn.h"
#include "yamux/waiters.h"

namespace korvand::yamux {

class Session;
class header;
namespace detail {
class BufferedReader;
}

enum streamState : int {
  streamInit = 0,
  streamSYNSent = 1,
  streamSYNReceived = 2,
  streamEstablished = 3,
  streamLocalClose = 4,
  streamRemoteClose = 5,
  streamClosed = 6,
  streamReset = 7,
};

class Stream final : public tcp::Conn, public std::enable_shared_from_this<Stream> {
 public:
  using Clock = std::chrono::steady_clock;

  Stream(const std::shared_ptr<Session>& session, uint32_t id, streamState state);
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // At least one byte, tcp::ErrEOF once the peer has finished (or this side has
  // closed) and the buffer is drained, ErrConnectionReset after a reset,
  // ErrTimeout when the read deadline passes with nothing buffered.
  boost::asio::awaitable<Result<std::size_t>> Read(boost::asio::mutable_buffer buffer);
  // Writes every byte, waiting for window credit as needed, or fails.
  boost::asio::awaitable<Result<std::size_t>> Write(boost::asio::const_buffer buffer);
  // Sends FIN; never fails, never waits for the connection. The FIN is queued
  // ahead of anything the caller does next on this stream or its session
  // (see stream.cpp). Buffered data can still be read afterwards.
  void Close();

  // A default-constructed time point means no deadline. A wait already under
  // way keeps the deadline it started with.
  void SetDeadline(Clock::time_point deadline);
  void SetReadDeadline(Clock::time_point deadline);
  void SetWriteDeadline(Clock::time_point deadline);

  // Drops the receive buffer when it holds no unread bytes, so that a parked
  // stream holds no buffer memory.
  void Shrink();

  std::string LocalAddr() const;
  std::string RemoteAddr() const;
  // For a caller that reuses streams: the number of data frames this stream
  // has handed to the send task, and whether the peer's FIN or RST had
  // arrived before the frame after the first `frames` ones was handed over,
  // that is before anything sent afterwards could have reached the peer.
  uint64_t dataFramesQueued() const { return framesQueued_.load(); }
  bool closedByPeerBefore(uint64_t frames) const { return framesAtPeerClose_.load() <= frames; }
  bool closedByPeer() const { return framesAtPeerClose_.load() != noPeerClose; }

  // The owning session; empty once it is gone.
  std::shared_ptr<yamux::Session> Session() const { return session_.lock(); }
  uint32_t StreamID() const { return id_; }

  // tcp::Conn: readSome is Read; writeSome sends at most one data frame (as
  // much as the window allows) and returns its size, so that a caller sees
  // how much was taken before a failure.
  boost::asio::awaitable<Result<std::size_t>> readSome(boost::asio::mutable_buffer buffer) override;
  boost::asio::awaitable<Result<std::size_t>> writeSome(boost::asio::const_buffer buffer) override;
  void close() override { Close(); }
  boost::asio::any_io_executor executor() override { return strand_; }
  std::string localAddress() const override { return LocalAddr(); }
  std::string remoteAddress() const override { return RemoteAddr(); }
  bool isTLS() const override { return tls_; }

 private:
  friend class yamux::Session;
  friend struct SessionTestPeer;

  using SessionPtr = std::shared_ptr<yamux::Session>;

  boost::asio::awaitable<Result<std::size_t>> readOnStrand(std::shared_ptr<Stream> self,
                                                           boost::asio::mutable_buffer buffer);
  boost::asio::awaitable<Result<std::size_t>> writeAllOnStrand(std::shared_ptr<Stream> self,
                                                       boost::asio::const_buffer buffer);
  boost::asio::awaitable<Result<std::size_t>> writeOneOnStrand(std::shared_ptr<Stream> self,
                                                       boost::asio::const_buffer buffer);
  void closeOnStrand();

  // At most one data frame, as large as the send window allows.
  boost::asio::awaitable<Result<std::size_t>> sendDataFrame(yamux::Session& session, boost::asio::const_buffer buffer);
  uint16_t sendFlags();
  boost::asio::awaitable<Error> sendWindowUpdate(yamux::Session& session);
  void sendClose(yamux::Session& session);
  void forceClose();
  void notifyWaiting();
  void notePeerClose();
  // Takes the stream out of its session's NumStreams, once.
  void uncount();
  Error processFlags(yamux::Session& session, uint16_t flags);
  Error incrSendWindow(yamux::Session& session, const header& hdr, uint16_t flags);
  boost::asio::awaitable<Error> readData(yamux::Session& session, const header& hdr, uint16_t flags,
                                         detail::BufferedReader& reader);
  std::size_t unread() const { return recvEnd_ - recvBegin_; }
  void makeRoom(std::size_t length, uint32_t maxWindow);
  detail::Deadline deadline(const std::atomic<int64_t>& stored) const;

  // Fixed at construction.
  const uint32_t id_;
  const std::weak_ptr<yamux::Session> session_;
  const boost::asio::strand<boost::asio::any_io_executor> strand_;
  const bool tls_;
  const std::string localAddr_, remoteAddr_;

  // Set from any thread, read when a wait begins: nanoseconds of Clock, 0 for
  // none.
  std::atomic<int64_t> readDeadline_{0};
  std::atomic<int64_t> writeDeadline_{0};

  // Written on the session's strand, read from any thread.
  static constexpr uint64_t noPeerClose = ~uint64_t{0};
  std::atomic<uint64_t> framesQueued_{0};
  std::atomic<uint64_t> framesAtPeerClose_{noPeerClose};
  std::atomic<bool> counted_{true};  // still in the session's NumStreams

  // Everything below is touched only on the session's strand.
  uint32_t recvWindow_;
  std::atomic<uint32_t> sendWindow_;
  streamState state_;
  // Unread bytes are recvBuf_[recvBegin_, recvEnd_). While the receive task
  // fills the space after recvEnd_ (receiving_), the buffer is neither moved
  // nor dropped.
  std::vector<char> recvBuf_;
  std::size_t recvBegin_ = 0, recvEnd_ = 0;
  bool receiving_ = false;
  detail::AsyncLock controlHdrLock_;  // one window-update or close frame at a time
  detail::AsyncLock sendLock_;        // one Write at a time, held through its waits for credit
  detail::Waiters recvNotify_;        // readers: data arrived or the state changed
  detail::Waiters sendNotify_;        // writers: credit arrived or the state changed
};

using StreamPtr = std::shared_ptr<Stream>;

}  // namespace korvand::yamux
