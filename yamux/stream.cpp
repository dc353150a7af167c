#include "yamux/stream.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "yamux/internal.h"
#include "yamux/session.h"

namespace korvand::yamux {
namespace {

namespace asio = boost::asio;
using detail::Wake;

int64_t toStored(Stream::Clock::time_point deadline) {
  if (deadline == Stream::Clock::time_point{}) return 0;
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
  return ns == 0 ? 1 : ns;
}

}  // namespace

Stream::Stream(const std::shared_ptr<yamux::Session>& session, uint32_t id, streamState state)
    : id_(id),
      session_(session),
      strand_(session->strand_),
      tls_(session->isTLS()),
      localAddr_(session->LocalAddr()),
      remoteAddr_(session->RemoteAddr()),
      recvWindow_(initialStreamWindow),
      sendWindow_(initialStreamWindow),
      state_(state) {}

std::string Stream::LocalAddr() const { return localAddr_; }
std::string Stream::RemoteAddr() const { return remoteAddr_; }

void Stream::SetDeadline(Clock::time_point deadline) {
  SetReadDeadline(deadline);
  SetWriteDeadline(deadline);
}

void Stream::SetReadDeadline(Clock::time_point deadline) { readDeadline_.store(toStored(deadline)); }

void Stream::SetWriteDeadline(Clock::time_point deadline) { writeDeadline_.store(toStored(deadline)); }

detail::Deadline Stream::deadline(const std::atomic<int64_t>& stored) const {
  int64_t ns = stored.load();
  if (ns == 0) return std::nullopt;
  return Clock::time_point(std::chrono::nanoseconds(ns));
}

// ---- Reading ----

asio::awaitable<Result<std::size_t>> Stream::Read(asio::mutable_buffer buffer) {
  co_return co_await asio::co_spawn(strand_, detail::quietly(readOnStrand(shared_from_this(), buffer)),
                                    asio::use_awaitable);
}

asio::awaitable<Result<std::size_t>> Stream::readSome(asio::mutable_buffer buffer) { return Read(buffer); }

asio::awaitable<Result<std::size_t>> Stream::readOnStrand(std::shared_ptr<Stream>, asio::mutable_buffer buffer) {
  for (;;) {
    switch (state_) {
      case streamLocalClose:
      case streamRemoteClose:
      case streamClosed:
        if (unread() == 0) co_return fail(tcp::ErrEOF);
        break;
      case streamReset:
        co_return fail(ErrConnectionReset);
      default:
        break;
    }
    if (unread() > 0) {
      std::size_t n = std::min(buffer.size(), unread());
      if (n > 0) std::memcpy(buffer.data(), recvBuf_.data() + recvBegin_, n);
      recvBegin_ += n;
      if (recvBegin_ == recvEnd_ && !receiving_) recvBegin_ = recvEnd_ = 0;
      // The bytes are the caller's now: a window update that cannot be sent
      // does not take them back (the session is failing anyway).
      if (auto session = session_.lock()) co_await sendWindowUpdate(*session);
      co_return n;
    }
    Wake wake = co_await recvNotify_.wait(deadline(readDeadline_));
    if (wake == Wake::timedOut) co_return fail(ErrTimeout);
    if (wake == Wake::cancelled) co_return fail(ErrCanceled);
  }
}

// ---- Writing ----

asio::awaitable<Result<std::size_t>> Stream::Write(asio::const_buffer buffer) {
  co_return co_await asio::co_spawn(strand_, detail::quietly(writeAllOnStrand(shared_from_this(), buffer)),
                                    asio::use_awaitable);
}

asio::awaitable<Result<std::size_t>> Stream::writeSome(asio::const_buffer buffer) {
  co_return co_await asio::co_spawn(strand_, detail::quietly(writeOneOnStrand(shared_from_this(), buffer)),
                                    asio::use_awaitable);
}

asio::awaitable<Result<std::size_t>> Stream::writeAllOnStrand(std::shared_ptr<Stream>, asio::const_buffer buffer) {
  bool locked = co_await sendLock_.lock(true);
  if (!locked) co_return fail(ErrCanceled);
  auto session = session_.lock();
  std::size_t total = 0;
  Error err = session ? Error{} : Error(ErrStreamClosed);
  while (!err && total < buffer.size()) {
    auto n = co_await sendDataFrame(*session, buffer + total);
    if (n) {
      total += *n;
    } else {
      err = n.error();
    }
  }
  sendLock_.unlock();
  if (err) co_return fail(err);
  co_return total;
}

asio::awaitable<Result<std::size_t>> Stream::writeOneOnStrand(std::shared_ptr<Stream>, asio::const_buffer buffer) {
  if (buffer.size() == 0) co_return 0;
  bool locked = co_await sendLock_.lock(true);
  if (!locked) co_return fail(ErrCanceled);
  auto session = session_.lock();
  Result<std::size_t> n = fail(ErrStreamClosed);
  if (session) n = co_await sendDataFrame(*session, buffer);
  sendLock_.unlock();
  co_return n;
}

asio::awaitable<Result<std::size_t>> Stream::sendDataFrame(yamux::Session& session, asio::const_buffer buffer) {
  for (;;) {
    switch (state_) {
      case streamLocalClose:
      case streamClosed:
        co_return fail(ErrStreamClosed);
      case streamReset:
        co_return fail(ErrConnectionReset);
      default:
        break;
    }
    // Between the session's Close and the force-closing of its streams.
    if (session.IsClosed()) co_return fail(ErrStreamClosed);
    uint32_t window = sendWindow_.load();
    if (window == 0) {
      Wake wake = co_await sendNotify_.wait(deadline(writeDeadline_));
      if (wake == Wake::timedOut) co_return fail(ErrTimeout);
      if (wake == Wake::cancelled) co_return fail(ErrCanceled);
      continue;
    }
    uint16_t flags = sendFlags();
    uint32_t n = static_cast<uint32_t>(std::min<std::size_t>(window, buffer.size()));
    header hdr;
    hdr.encode(typeData, flags, id_, n);
    framesQueued_.fetch_add(1);
    if (Error err = co_await session.waitForSend(hdr, asio::buffer(buffer.data(), n))) co_return fail(err);
    sendWindow_.fetch_sub(n);
    co_return n;
  }
}

uint16_t Stream::sendFlags() {
  switch (state_) {
    case streamInit:
      state_ = streamSYNSent;
      return flagSYN;
    case streamSYNReceived:
      state_ = streamEstablished;
      return flagACK;
    default:
      return 0;
  }
}

asio::awaitable<Error> Stream::sendWindowUpdate(yamux::Session& session) {
  co_await controlHdrLock_.lock(false);
  uint32_t max = session.config_.MaxStreamWindowSize;
  uint32_t delta = max - static_cast<uint32_t>(unread()) - recvWindow_;
  uint16_t flags = sendFlags();
  if (delta < max / 2 && flags == 0) {
    controlHdrLock_.unlock();
    co_return Error{};
  }
  recvWindow_ += delta;
  header hdr;
  hdr.encode(typeWindowUpdate, flags, id_, delta);
  Error err = co_await session.waitForSend(hdr, {});
  controlHdrLock_.unlock();
  co_return err;
}

// ---- Closing ----

// Runs at once on the strand, or is the next of this caller's work to reach
// it: the close frame is queued ahead of anything the caller does afterwards
// on this stream or its session (a session Close above all), and nothing
// waits for the connection.
void Stream::Close() {
  // A stream the peer has closed is forgotten by this Close: it leaves the
  // session's count now, not when the close reaches the strand.
  if (closedByPeer()) uncount();
  asio::dispatch(strand_, [self = shared_from_this()] { self->closeOnStrand(); });
}

void Stream::uncount() {
  if (!counted_.exchange(false)) return;
  if (auto session = session_.lock()) session->numStreams_.fetch_sub(1);
}

void Stream::closeOnStrand() {
  bool forget = false;
  switch (state_) {
    case streamSYNSent:
    case streamSYNReceived:
    case streamEstablished:
      state_ = streamLocalClose;
      break;
    case streamRemoteClose:
      state_ = streamClosed;
      forget = true;
      break;
    case streamLocalClose:
    case streamClosed:
    case streamReset:
      return;
    case streamInit:
      std::fputs("unhandled state\n", stderr);
      std::abort();
  }
  auto session = session_.lock();
  if (!session) return;
  sendClose(*session);
  notifyWaiting();
  if (forget) session->closeStream(id_);
}

// Queued without waiting for the control-frame lock or a place in the queue:
// the frame owns its header, and the close must not wait behind a window
// update that waits for its write. A session whose shutdown has reached the
// strand sends nothing new; one whose Close was called after this stream's
// still sends the FIN, which is ahead of the shutdown on the strand.
void Stream::sendClose(yamux::Session& session) {
  if (session.shutdownRan_) return;
  uint16_t flags = sendFlags() | flagFIN;
  header hdr;
  hdr.encode(typeWindowUpdate, flags, id_, 0);
  session.queueControl(hdr);
}

void Stream::forceClose() {
  state_ = streamClosed;
  notifyWaiting();
}

// The first FIN or RST counts: what the peer had seen of us by then.
void Stream::notePeerClose() {
  uint64_t none = noPeerClose;
  framesAtPeerClose_.compare_exchange_strong(none, framesQueued_.load());
}

void Stream::notifyWaiting() {
  recvNotify_.wakeAll();
  sendNotify_.wakeAll();
}

void Stream::Shrink() {
  asio::dispatch(strand_, [self = shared_from_this()] {
    if (self->unread() == 0 && !self->receiving_) {
      std::vector<char>().swap(self->recvBuf_);
      self->recvBegin_ = self->recvEnd_ = 0;
    }
  });
}

// ---- Received frames (the receive task) ----

Error Stream::processFlags(yamux::Session& session, uint16_t flags) {
  bool forget = false;
  Error err;
  if ((flags & flagACK) != 0) {
    if (state_ == streamSYNSent) state_ = streamEstablished;
    session.establishStream(id_);
  }
  if ((flags & flagFIN) != 0) {
    switch (state_) {
      case streamSYNSent:
      case streamSYNReceived:
      case streamEstablished:
        state_ = streamRemoteClose;
        notePeerClose();
        notifyWaiting();
        break;
      case streamLocalClose:
        state_ = streamClosed;
        forget = true;
        notePeerClose();
        notifyWaiting();
        break;
      default:
        session.log(fmt::format("[ERR] yamux: unexpected FIN flag in state {}", static_cast<int>(state_)));
        err = ErrUnexpectedFlag;
        break;
    }
  }
  if (!err && (flags & flagRST) != 0) {
    state_ = streamReset;
    forget = true;
    notePeerClose();
    notifyWaiting();
  }
  if (forget) session.closeStream(id_);
  return err;
}

// A peer that grants more than fits leaves the window at its largest rather
// than wrapping it to a small value.
Error Stream::incrSendWindow(yamux::Session& session, const header& hdr, uint16_t flags) {
  if (Error err = processFlags(session, flags)) return err;
  uint64_t grown = uint64_t{sendWindow_.load()} + hdr.Length();
  sendWindow_.store(static_cast<uint32_t>(std::min<uint64_t>(grown, std::numeric_limits<uint32_t>::max())));
  sendNotify_.wakeAll();
  return {};
}

// Room for `length` more bytes after the unread ones. Unread bytes plus the
// peer's credit never exceed the window, so the buffer stays within twice it.
void Stream::makeRoom(std::size_t length, uint32_t maxWindow) {
  if (recvEnd_ + length <= recvBuf_.size()) return;
  std::size_t pending = unread();
  if (pending + length <= recvBuf_.size()) {
    if (pending > 0) std::memmove(recvBuf_.data(), recvBuf_.data() + recvBegin_, pending);
  } else {
    std::size_t doubled = std::min<std::size_t>(2 * recvBuf_.size(), maxWindow);
    std::vector<char> grown(recvBuf_.empty() ? length : std::max(pending + length, doubled));
    if (pending > 0) std::memcpy(grown.data(), recvBuf_.data() + recvBegin_, pending);
    recvBuf_.swap(grown);
  }
  recvBegin_ = 0;
  recvEnd_ = pending;
}

// The body goes straight into the receive buffer. Readers of the stream may
// run meanwhile; they see the bytes once the whole body is in.
asio::awaitable<Error> Stream::readData(yamux::Session& session, const header& hdr, uint16_t flags,
                                        detail::BufferedReader& reader) {
  if (Error err = processFlags(session, flags)) co_return err;
  uint32_t length = hdr.Length();
  if (length == 0) co_return Error{};
  if (recvWindow_ < length) {
    session.log(fmt::format("[ERR] yamux: receive window exceeded (stream: {}, remain: {}, recv: {})", id_,
                            recvWindow_, length));
    co_return ErrRecvWindowExceeded;
  }
  makeRoom(length, session.config_.MaxStreamWindowSize);
  receiving_ = true;
  std::size_t filled = 0;
  Error err = co_await reader.readFull(recvBuf_.data() + recvEnd_, length, &filled);
  receiving_ = false;
  recvEnd_ += filled;
  // A connection that ends inside the body leaves what came; the next header
  // read ends the session.
  if (err && !err.is(tcp::ErrEOF) && !err.is(tcp::ErrUnexpectedEOF)) {
    session.log(fmt::format("[ERR] yamux: Failed to read stream data: {}", err));
    recvNotify_.wakeAll();
    co_return err;
  }
  recvWindow_ -= length;
  recvNotify_.wakeAll();
  co_return Error{};
}

}  // namespace korvand::yamux
