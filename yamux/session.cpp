/*
 * Multiplexes streams over one connection with long-lived coroutines on a single strand: recv
 * reads frames and passes them on, send does the writing, and keepalive, when enabled, pings on a
 * timer. Public operations hop onto the strand through onStrand, so queues, maps and slot counts
 * need no lock; atomics and shutdownLock_ cover what other threads touch. Outgoing frames travel
 * through sendCh_ as entries their senders may wait on. A fatal error goes to exitErr, which keeps
 * the first one and starts the shutdown: send drains the queue and closes the connection, and
 * streams are force-closed once recv has left its loop.
 */
#include "yamux/session.h"

#include <cstdlib>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "yamux/internal.h"

namespace korvand::yamux {
namespace {

namespace asio = boost::asio;
using detail::Clock;
using detail::SendEntry;
using detail::Wake;

// Places in the send queue; one more entry may be in the send task's hands.
constexpr std::size_t sendQueueCapacity = 64;
// A body up to this size leaves in one write with its header.
constexpr std::size_t combineLimit = 16384;

// The ordinary ways for a connection to end, not worth a log line.
bool quietReadError(const Error& err) {
  return err.is(tcp::ErrEOF) || err.is(tcp::ErrClosed) || err.is(tcp::ErrConnectionReset);
}

}  // namespace

Config DefaultConfig() { return Config{}; }

Error VerifyConfig(const Config& config) {
  // The backlog is also the number of SYN slots: at zero, OpenStream would wait for a slot that
  // never comes and incomingStream would refuse every stream.
  if (config.AcceptBacklog <= 0) return Error::message("backlog must be positive");
  if (config.KeepAliveInterval == std::chrono::nanoseconds::zero()) {
    return Error::message("keep-alive interval must be positive");
  }
  if (config.MaxStreamWindowSize < initialStreamWindow) {
    return errorf("MaxStreamWindowSize must be larger than {}", initialStreamWindow);
  }
  return {};
}

Result<SessionPtr> Client(tcp::ConnPtr conn, std::optional<Config> config) {
  return newSession(config.value_or(DefaultConfig()), std::move(conn), true);
}

Result<SessionPtr> Server(tcp::ConnPtr conn, std::optional<Config> config) {
  return newSession(config.value_or(DefaultConfig()), std::move(conn), false);
}

// start() is a separate step because the tasks take shared_from_this(), which works only once a
// shared_ptr owns the session.
Result<SessionPtr> newSession(Config config, tcp::ConnPtr conn, bool client) {
  if (Error err = VerifyConfig(config)) return fail(err);
  SessionPtr session(new Session(std::move(config), std::move(conn), client));
  session->start();
  return session;
}

// The client numbers its streams 1, 3, 5 and the server 2, 4, 6, so both ends can open streams at
// once without picking the same ID. synSlots_ starts at AcceptBacklog, which limits how many IDs
// can be in inflight_ together.
Session::Session(Config config, tcp::ConnPtr conn, bool client)
    : nextStreamID_(client ? 1 : 2),
      config_(std::move(config)),
      logger_(config_.LogOutput ? logger::LineLogger("", config_.LogOutput) : logger::LineLogger("")),
      conn_(std::move(conn)),
      strand_(asio::make_strand(conn_->executor())),
      bufRead_(*conn_),
      synSlots_(config_.AcceptBacklog) {}

Session::~Session() = default;

// Each task holds a SessionPtr while it runs, so the session outlives its users' references until
// Close or an error ends the tasks.
void Session::start() {
  asio::co_spawn(strand_, recv(shared_from_this()), asio::detached);
  asio::co_spawn(strand_, send(shared_from_this()), asio::detached);
  if (config_.EnableKeepAlive) asio::co_spawn(strand_, keepalive(shared_from_this()), asio::detached);
}

// An awaitable runs none of its body until it is awaited, so building one off the strand, as
// OpenStream does, touches no strand-only state. The body runs on strand_, and the caller then
// resumes on its own executor.
template <typename T>
asio::awaitable<T> Session::onStrand(asio::awaitable<T> operation) {
  co_return co_await asio::co_spawn(strand_, detail::quietly(std::move(operation)), asio::use_awaitable);
}

std::string Session::LocalAddr() const {
  std::string address = conn_->localAddress();
  return address.empty() ? yamuxAddr{"local"}.String() : address;
}

std::string Session::RemoteAddr() const {
  std::string address = conn_->remoteAddress();
  return address.empty() ? yamuxAddr{"remote"}.String() : address;
}

// ---- Shutdown ----

Error Session::shutdownErr() const {
  std::lock_guard lock(shutdownLock_);
  return shutdownErr_;
}

// The first error wins, and later ones are dropped. It is stored before Close, which would
// otherwise fill in ErrSessionShutdown; acceptStreamOnStrand hands the stored error to its
// callers.
void Session::exitErr(const Error& err) {
  {
    std::lock_guard lock(shutdownLock_);
    if (shutdownErr_.ok()) shutdownErr_ = err;
  }
  Close();
}

// May be called from any thread and repeatedly: the flag is tested and set under the lock, so only
// the first call reaches the dispatch. When the caller is already on the strand, shutdownOnStrand
// may run before Close returns.
void Session::Close() {
  {
    std::lock_guard lock(shutdownLock_);
    if (shutdown_.load()) return;
    if (shutdownErr_.ok()) shutdownErr_ = ErrSessionShutdown;
    shutdown_.store(true);
  }
  asio::dispatch(strand_, [self = shared_from_this()] { self->shutdownOnStrand(); });
}

// Every parked wait wakes and finds the session shut down. Frames already
// queued still leave (a stream's close before its session's, above all): the
// send task closes the connection once it has written them, or the deadline
// does when the peer takes them no faster than ConnectionWriteTimeout. The
// connection's end then ends the receive task's read.
void Session::shutdownOnStrand() {
  shutdownRan_ = true;
  // With nothing queued or being written there is nothing to drain, and after sendDone_ no task
  // would write what is left.
  if (sendDone_ || (!writing_ && sendCh_.empty())) {
    closeConn();
  } else {
    asio::co_spawn(strand_, closeConnAtDrainDeadline(shared_from_this()), asio::detached);
  }
  sendSpaceWaiters_.wakeAll();
  sendReadyWaiters_.wakeAll();
  synWaiters_.wakeAll();
  acceptWaiters_.wakeAll();
  keepaliveWaiters_.wakeAll();
  for (auto& entry : sendCh_) entry->done.wakeAll();
  if (writing_) writing_->done.wakeAll();
  for (auto& [id, ping] : pings_) ping->reply.wakeAll();
  if (recvDone_) forceCloseStreams();
}

// The shutdown, the send task and the drain deadline can each get here; the flag makes later calls
// do nothing. Waking drainWaiters_ lets closeConnAtDrainDeadline finish early.
void Session::closeConn() {
  if (connClosed_) return;
  connClosed_ = true;
  conn_->close();
  drainWaiters_.wakeAll();
}

asio::awaitable<void> Session::closeConnAtDrainDeadline(SessionPtr) {
  auto deadline = Clock::now() + config_.ConnectionWriteTimeout;
  while (!connClosed_) {
    Wake wake = co_await drainWaiters_.wait(deadline, false);
    if (wake == Wake::timedOut) closeConn();
  }
}

// Only once the receive task has left its loop: it changes stream states
// itself, and a frame it is still handling must not undo the closing.
void Session::forceCloseStreams() {
  if (streamsForceClosed_) return;
  streamsForceClosed_ = true;
  for (auto& [id, stream] : streams_) stream->forceClose();
}

// ---- Streams ----

asio::awaitable<Result<StreamPtr>> Session::OpenStream() { return onStrand(openStreamOnStrand(shared_from_this())); }

asio::awaitable<Result<tcp::ConnPtr>> Session::Open() {
  auto stream = co_await OpenStream();
  if (!stream) co_return fail(stream.error());
  co_return tcp::ConnPtr(std::move(*stream));
}

asio::awaitable<Result<StreamPtr>> Session::openStreamOnStrand(SessionPtr self) {
  if (shutdown_.load()) co_return fail(ErrSessionShutdown);
  if (remoteGoAway_.load() == 1) co_return fail(ErrRemoteGoAway);
  // Tested again after each wake, since another opener may have taken the slot in between.
  while (synSlots_ == 0) {
    if (shutdown_.load()) co_return fail(ErrSessionShutdown);
    Wake wake = co_await synWaiters_.wait(std::nullopt);
    if (wake == Wake::cancelled) co_return fail(ErrCanceled);
  }
  if (shutdown_.load()) co_return fail(ErrSessionShutdown);
  --synSlots_;

  uint32_t id = nextStreamID_.load();
  // A failed exchange reloads id and repeats the range test. The client's last ID is 4294967293
  // and the server's 4294967292; the values after them fail the test, so the counter does not wrap
  // around to IDs already used.
  for (;;) {
    if (id >= 4294967294u) {
      giveSynSlot("[ERR] yamux: SYN tracking out of sync");
      co_return fail(ErrStreamsExhausted);
    }
    if (nextStreamID_.compare_exchange_weak(id, id + 2)) break;
  }

  // Registered before the wait below: the receive task may handle the peer's answer while this
  // coroutine is suspended, and must then find the ID in streams_ and inflight_.
  auto stream = std::make_shared<Stream>(self, id, streamInit);
  streams_.emplace(id, stream);
  numStreams_.fetch_add(1);
  inflight_.insert(id);
  if (Error err = co_await stream->sendWindowUpdate(*this)) {
    closeStream(id);
    co_return fail(err);
  }
  co_return stream;
}

asio::awaitable<Result<StreamPtr>> Session::AcceptStream() {
  return onStrand(acceptStreamOnStrand(shared_from_this()));
}

asio::awaitable<Result<tcp::ConnPtr>> Session::Accept() {
  auto stream = co_await AcceptStream();
  if (!stream) co_return fail(stream.error());
  co_return tcp::ConnPtr(std::move(*stream));
}

asio::awaitable<Result<StreamPtr>> Session::acceptStreamOnStrand(SessionPtr) {
  // shutdown_ is tested only while the queue is empty, so streams that arrived before the shutdown
  // are still taken first.
  while (acceptCh_.empty()) {
    if (shutdown_.load()) co_return fail(shutdownErr());
    Wake wake = co_await acceptWaiters_.wait(std::nullopt);
    if (wake == Wake::cancelled) co_return fail(ErrCanceled);
  }
  StreamPtr stream = std::move(acceptCh_.front());
  acceptCh_.pop_front();
  if (Error err = co_await stream->sendWindowUpdate(*this)) co_return fail(err);
  co_return stream;
}

void Session::giveSynSlot(std::string_view outOfSyncMessage) {
  // Keeps the count from rising above AcceptBacklog when a slot comes back twice; that case only
  // logs.
  if (synSlots_ >= config_.AcceptBacklog) {
    log(outOfSyncMessage);
    return;
  }
  ++synSlots_;
  synWaiters_.wakeOne();
}

void Session::forgetStream(uint32_t id) {
  auto found = streams_.find(id);
  if (found == streams_.end()) return;
  found->second->uncount();
  streams_.erase(found);
}

// A stream holds a slot only while its ID is in inflight_. For one already established, erase
// returns 0 and no second slot is given back.
void Session::closeStream(uint32_t id) {
  if (inflight_.erase(id) > 0) giveSynSlot("[ERR] yamux: SYN tracking out of sync");
  forgetStream(id);
}

void Session::establishStream(uint32_t id) {
  if (inflight_.erase(id) == 0) log("[ERR] yamux: established stream without inflight SYN (no tracking entry)");
  giveSynSlot("[ERR] yamux: established stream without inflight SYN (didn't have semaphore)");
}

// ---- Sending ----

header Session::goAwayHeader(uint32_t code) {
  // Set before the frame is even queued: from here on incomingStream answers new streams with a
  // reset.
  localGoAway_.store(1);
  header hdr;
  hdr.encode(typeGoAway, 0, 0, code);
  return hdr;
}

void Session::queueEntry(std::shared_ptr<SendEntry> entry) {
  sendCh_.push_back(std::move(entry));
  sendReadyWaiters_.wakeOne();
}

// Without waiting for a place: a stream's close must be queued at once, in
// order with whatever its caller does next, and may exceed the queue by one
// frame per stream.
void Session::queueControl(header hdr) {
  auto entry = std::make_shared<SendEntry>();
  entry->hdr = hdr;
  queueEntry(std::move(entry));
}

// The one deadline bounds the wait for a place and the wait for the write.
asio::awaitable<Error> Session::waitForSend(header hdr, asio::const_buffer body) {
  // The body is borrowed from the sender. By the time this returns, on success or failure, the
  // send task no longer reads that memory; releaseEntry sees to it when the wait ends early.
  auto deadline = Clock::now() + config_.ConnectionWriteTimeout;
  auto entry = std::make_shared<SendEntry>();
  entry->hdr = hdr;
  entry->body = body;
  while (sendCh_.size() >= sendQueueCapacity) {
    if (shutdown_.load()) co_return ErrSessionShutdown;
    Wake wake = co_await sendSpaceWaiters_.wait(deadline, false);
    if (wake == Wake::timedOut) co_return ErrConnectionWriteTimeout;
  }
  if (shutdown_.load()) co_return ErrSessionShutdown;
  queueEntry(entry);
  for (;;) {
    // Tested before shutdown_, so a finished write reports its own result even if the session has
    // shut down since.
    if (entry->state == SendEntry::State::done) co_return entry->result;
    if (shutdown_.load()) {
      co_await releaseEntry(entry, false);
      co_return ErrSessionShutdown;
    }
    Wake wake = co_await entry->done.wait(deadline, false);
    if (wake == Wake::timedOut) {
      co_await releaseEntry(entry, true);
      co_return ErrConnectionWriteTimeout;
    }
  }
}

// The entry stays queued, or is finished by the send task, without the
// sender's memory.
asio::awaitable<void> Session::releaseEntry(const std::shared_ptr<SendEntry>& entry, bool timedOut) {
  if (entry->body.size() == 0) co_return;
  if (entry->state == SendEntry::State::queued) {
    // No co_await separates the copy from the new body pointer, so the send task cannot pick up
    // the entry half-changed.
    entry->ownedBody.assign(static_cast<const char*>(entry->body.data()), entry->body.size());
    entry->body = asio::buffer(entry->ownedBody);
    co_return;
  }
  // Being written: the send task still reads the sender's bytes. A write that
  // makes no progress for another full timeout means a dead connection.
  auto deadline = timedOut ? detail::Deadline(Clock::now() + config_.ConnectionWriteTimeout) : std::nullopt;
  while (entry->state != SendEntry::State::done) {
    Wake wake = co_await entry->done.wait(deadline, false);
    if (wake == Wake::timedOut) {
      exitErr(ErrConnectionWriteTimeout);
      // A deadline already passed would time out again at once and make this loop spin. The
      // shutdown's own drain deadline takes over from here.
      deadline.reset();
    }
  }
}

// Waits for a place in the queue but not for the write, so the receive task can get back to
// reading. A later write error reaches the session through exitErr, not this caller.
asio::awaitable<Error> Session::sendNoWait(header hdr) {
  auto deadline = Clock::now() + config_.ConnectionWriteTimeout;
  while (sendCh_.size() >= sendQueueCapacity) {
    if (shutdown_.load()) co_return ErrSessionShutdown;
    Wake wake = co_await sendSpaceWaiters_.wait(deadline, false);
    if (wake == Wake::timedOut) co_return ErrConnectionWriteTimeout;
  }
  if (shutdown_.load()) co_return ErrSessionShutdown;
  auto entry = std::make_shared<SendEntry>();
  entry->hdr = hdr;
  queueEntry(std::move(entry));
  co_return Error{};
}

// After the shutdown the task writes what was queued before it, then closes
// the connection.
asio::awaitable<void> Session::send(SessionPtr) {
  for (;;) {
    if (sendCh_.empty()) {
      if (shutdown_.load()) break;
      co_await sendReadyWaiters_.wait(std::nullopt, false);
      continue;
    }
    // writing_ keeps the entry alive during the writes and shows shutdownOnStrand that a frame is
    // still on its way. Taking it off the queue frees one place, hence one wake.
    writing_ = std::move(sendCh_.front());
    sendCh_.pop_front();
    sendSpaceWaiters_.wakeOne();
    SendEntry& entry = *writing_;
    entry.state = SendEntry::State::writing;

    const auto& hdr = entry.hdr.bytes();
    Error err;
    bool bodyLeft = entry.body.size() > 0;
    // A 100-byte body is copied behind its header and leaves as one 112-byte write; a 20000-byte
    // body is not copied and follows its header in a second write.
    if (bodyLeft && entry.body.size() <= combineLimit) {
      combined_.assign(reinterpret_cast<const char*>(hdr.data()), hdr.size());
      combined_.append(static_cast<const char*>(entry.body.data()), entry.body.size());
      err = co_await conn_->writeAll(asio::buffer(combined_));
      bodyLeft = false;
    } else {
      err = co_await conn_->writeAll(asio::buffer(hdr));
    }
    if (err) {
      log(fmt::format("[WARN] yamux: Failed to write header: {}", err));
    } else if (bodyLeft) {
      err = co_await conn_->writeAll(entry.body);
      if (err) log(fmt::format("[WARN] yamux: Failed to write body: {}", err));
    }

    entry.state = SendEntry::State::done;
    entry.result = err;
    entry.done.wakeAll();
    writing_.reset();
    if (err) {
      // Must precede exitErr, whose shutdown may run inline: it then closes the connection at once
      // instead of waiting for queued frames that will not be written.
      sendDone_ = true;
      exitErr(err);
      break;
    }
  }
  sendDone_ = true;
  closeConn();
}

// ---- Receiving ----

asio::awaitable<void> Session::recv(SessionPtr) {
  Error err = co_await recvLoop();
  // Must precede exitErr: if that call starts the shutdown, shutdownOnStrand sees the flag and
  // closes the streams. If the shutdown ran earlier, the next line does it.
  recvDone_ = true;
  if (shutdownRan_) forceCloseStreams();
  exitErr(err);
}

// Each pass has to consume one whole frame, body included, or the next 12 bytes read would not be
// a header. The loop ends only by returning an error; an orderly end of the connection is
// tcp::ErrEOF.
asio::awaitable<Error> Session::recvLoop() {
  std::array<uint8_t, headerSize> bytes;
  for (;;) {
    if (Error err = co_await bufRead_.readFull(reinterpret_cast<char*>(bytes.data()), bytes.size())) {
      // Our own shutdown closed the connection: nothing worth a line.
      if (!quietReadError(err) && !shutdown_.load()) log(fmt::format("[ERR] yamux: Failed to read header: {}", err));
      co_return err;
    }
    header hdr(bytes);
    if (hdr.Version() != protoVersion) {
      log(fmt::format("[ERR] yamux: Invalid protocol version: {}", hdr.Version()));
      co_return ErrInvalidVersion;
    }
    Error err;
    switch (hdr.MsgType()) {
      case typeData:
      case typeWindowUpdate:
        err = co_await handleStreamMessage(hdr);
        break;
      case typePing:
        err = co_await handlePing(hdr);
        break;
      case typeGoAway:
        err = handleGoAway(hdr);
        break;
      default:
        co_return ErrInvalidMsgType;
    }
    if (err) co_return err;
  }
}

asio::awaitable<Error> Session::handleStreamMessage(const header& hdr) {
  uint32_t id = hdr.StreamID();
  uint16_t flags = hdr.Flags();
  // Handled first because the same frame may carry data for the stream it opens. A refused stream
  // is not in streams_, so its body is discarded below.
  if ((flags & flagSYN) != 0) {
    if (Error err = co_await incomingStream(id)) co_return err;
  }
  auto found = streams_.find(id);
  if (found == streams_.end()) {
    if (hdr.MsgType() == typeData && hdr.Length() > 0) {
      log(fmt::format("[WARN] yamux: Discarding data for stream: {}", id));
      if (Error err = co_await bufRead_.discard(hdr.Length())) {
        log(fmt::format("[ERR] yamux: Failed to discard data: {}", err));
      }
      co_return Error{};
    }
    log(fmt::format("[WARN] yamux: frame for missing stream: {}", hdr.String()));
    co_return Error{};
  }
  // An own reference keeps the stream alive should it leave streams_ while readData is suspended.
  StreamPtr stream = found->second;
  Error err = hdr.MsgType() == typeWindowUpdate ? stream->incrSendWindow(*this, hdr, flags)
                                                : co_await stream->readData(*this, hdr, flags, bufRead_);
  if (err) {
    co_await sendGoAwayBeforeEnd();
    co_return err;
  }
  co_return Error{};
}

// The receive task is about to end the session, so it can afford to wait
// (within ConnectionWriteTimeout) for the frame to be written: closing the
// connection at once would usually drop the go-away unsent.
asio::awaitable<void> Session::sendGoAwayBeforeEnd() {
  header hdr = goAwayHeader(goAwayProtoErr);
  Error err = co_await waitForSend(hdr, {});
  if (err) log(fmt::format("[WARN] yamux: failed to send go away: {}", err));
}

// A reset refuses one stream and lets the session go on; a duplicate ID ends the session. With a
// backlog of 2 and two streams not yet accepted, a third is reset.
asio::awaitable<Error> Session::incomingStream(uint32_t id) {
  header reset;
  reset.encode(typeWindowUpdate, flagRST, id, 0);
  if (localGoAway_.load() == 1) co_return co_await sendNoWait(reset);
  if (streams_.contains(id)) {
    log("[ERR] yamux: duplicate stream declared");
    co_await sendGoAwayBeforeEnd();
    co_return ErrDuplicateStream;
  }
  auto stream = std::make_shared<Stream>(shared_from_this(), id, streamSYNReceived);
  if (static_cast<int64_t>(acceptCh_.size()) >= config_.AcceptBacklog) {
    log("[WARN] yamux: backlog exceeded, forcing connection reset");
    co_return co_await sendNoWait(reset);
  }
  streams_.emplace(id, stream);
  numStreams_.fetch_add(1);
  acceptCh_.push_back(std::move(stream));
  acceptWaiters_.wakeOne();
  co_return Error{};
}

// A request is answered from the receive task itself, so a flood of pings
// makes no more work than the send queue holds.
asio::awaitable<Error> Session::handlePing(const header& hdr) {
  uint32_t pingID = hdr.Length();
  if ((hdr.Flags() & flagSYN) != 0) {
    header reply;
    reply.encode(typePing, flagACK, 0, pingID);
    if (Error err = co_await sendNoWait(reply)) log(fmt::format("[WARN] yamux: failed to send ping reply: {}", err));
    co_return Error{};
  }
  // A reply whose ping has already timed out finds no entry and is ignored. pingOnStrand holds its
  // own reference, so it can read answered after the erase.
  auto found = pings_.find(pingID);
  if (found != pings_.end()) {
    found->second->answered = true;
    found->second->reply.wakeAll();
    pings_.erase(found);
  }
  co_return Error{};
}

// Only a normal go-away lets the session continue: open streams carry on while openStreamOnStrand
// refuses new ones. The other codes return an error, which ends recvLoop and with it the session.
Error Session::handleGoAway(const header& hdr) {
  switch (hdr.Length()) {
    case goAwayNormal:
      remoteGoAway_.store(1);
      return {};
    case goAwayProtoErr:
      log("[ERR] yamux: received protocol error go away");
      return Error::message("yamux protocol error");
    case goAwayInternalErr:
      log("[ERR] yamux: received internal error go away");
      return Error::message("remote yamux internal error");
    default:
      log("[ERR] yamux: received unexpected go away");
      return Error::message("unexpected go away received");
  }
}

// ---- Pings and go-away ----

asio::awaitable<Error> Session::GoAway() { return onStrand(goAwayOnStrand(shared_from_this())); }

asio::awaitable<Error> Session::goAwayOnStrand(SessionPtr) {
  header hdr = goAwayHeader(yamux::goAwayNormal);
  co_return co_await waitForSend(hdr, {});
}

asio::awaitable<Result<std::chrono::nanoseconds>> Session::Ping() { return onStrand(pingOnStrand(shared_from_this())); }

asio::awaitable<Result<std::chrono::nanoseconds>> Session::pingOnStrand(SessionPtr) {
  uint32_t id = pingID_++;
  auto pending = std::make_shared<detail::PendingPing>();
  // Entered before the request is sent, since the reply may be handled before waitForSend has
  // returned; the loop below tests answered before it waits.
  pings_[id] = pending;
  header request;
  request.encode(typePing, flagSYN, 0, id);
  if (Error err = co_await waitForSend(request, {})) {
    pings_.erase(id);
    co_return fail(err);
  }
  // Started after the write, so time spent in the send queue does not count towards the round
  // trip.
  auto start = Clock::now();
  auto deadline = start + config_.ConnectionWriteTimeout;
  for (;;) {
    if (pending->answered) co_return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
    if (shutdown_.load()) co_return fail(ErrSessionShutdown);
    Wake wake = co_await pending->reply.wait(deadline);
    if (wake == Wake::timedOut || wake == Wake::cancelled) {
      pings_.erase(id);
      co_return fail(wake == Wake::timedOut ? Error(ErrTimeout) : Error(ErrCanceled));
    }
  }
}

asio::awaitable<void> Session::keepalive(SessionPtr self) {
  for (;;) {
    co_await keepaliveWaiters_.wait(Clock::now() + config_.KeepAliveInterval, false);
    if (shutdown_.load()) co_return;
    // Called directly because this task is already on the strand. The next interval starts only
    // after the reply: at 30 seconds with a one-second round trip, pings begin about 31 seconds
    // apart.
    auto rtt = co_await pingOnStrand(self);
    if (!rtt) {
      log(fmt::format("[ERR] yamux: keepalive failed: {}", rtt.error()));
      // If the ping failed because the session was already shutting down, the earlier error stays
      // in shutdownErr_.
      exitErr(ErrKeepAliveTimeout);
      co_return;
    }
  }
}

}  // namespace korvand::yamux
