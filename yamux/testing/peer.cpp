/*
 * Drives a yamux session from the outside for tests, over a loopback TCP connection. PeerSetup
 * keeps one end as a session on the pool and hands the other to a FakePeer, which exchanges raw
 * frames on the test's thread; PairSetup puts a session on both ends. Session work runs on pool
 * threads, so stream fields are reached by posting to the stream's strand and waiting for the
 * result.
 */
#include "yamux/testing/peer.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "pkg/strconv/hex.h"
#include "tcp/socket_conn.h"
#include "tcp/testing/loopback.h"

// ThreadSanitizer does not model the acquire fence that Asio's executor
// reference counts pair with a release decrement (g++ warns about it when it
// builds with -fsanitize=thread), so the last release of a strand held in an
// any_io_executor is reported as a race on every thread change.
extern "C" const char* __tsan_default_suppressions() {
  return "race:boost::asio::execution::detail::shared_target_executor\n";
}

namespace korvand::yamux {

namespace asio = boost::asio;

namespace {
// Blocks until `f` has run on the strand, which is why the callers' lambdas may capture by
// reference. It must not be called from that strand: the posted work could not start while get()
// holds it.
template <typename F>
auto onStrand(Stream& stream, F f) {
  return asio::post(stream.executor(), asio::use_future(f)).get();
}
}  // namespace

streamState SessionTestPeer::state(Stream& stream) {
  return onStrand(stream, [&] { return stream.state_; });
}
void SessionTestPeer::setState(Stream& stream, streamState state) {
  onStrand(stream, [&] { stream.state_ = state; });
}
std::size_t SessionTestPeer::bufferCapacity(Stream& stream) {
  return onStrand(stream, [&] { return stream.recvBuf_.size(); });
}
uint32_t SessionTestPeer::sendWindow(Stream& stream) {
  return onStrand(stream, [&] { return stream.sendWindow_.load(); });
}

namespace testing {

Config quietConfig() {
  Config config = DefaultConfig();
  config.EnableKeepAlive = false;
  return config;
}

std::string hex(const std::string& bytes) { return strconv::hexEncode(bytes); }

// `length` goes into the header as given and is not checked against `body`, so a header may
// announce more or fewer bytes than follow.
std::string frame(uint8_t type, uint16_t flags, uint32_t streamID, uint32_t length, const std::string& body) {
  header hdr;
  hdr.encode(type, flags, streamID, length);
  std::string out(reinterpret_cast<const char*>(hdr.bytes().data()), headerSize);
  return out + body;
}

FakePeer::~FakePeer() { close(); }

void FakePeer::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second call do nothing: ~PeerSetup closes the peer, then ~FakePeer closes again, when
  // the number might already belong to another descriptor.
  fd_ = -1;
}

void FakePeer::send(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << "peer write failed";
    done += static_cast<std::size_t>(n);
  }
}

std::string FakePeer::read(std::size_t n) {
  std::string out;
  // One deadline covers the whole call, so bytes trickling in do not extend it.
  auto deadline = std::chrono::steady_clock::now() + limit_;
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[65536];
    // Capped at what is still missing, so the next frame stays in the socket. For n = 70000 the
    // first call takes at most 65536 bytes; if it gets them all, the next asks for 4464.
    ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

std::optional<FakePeer::Frame> FakePeer::readFrame() {
  std::string bytes = read(headerSize);
  if (bytes.size() != headerSize) return std::nullopt;
  std::array<uint8_t, headerSize> raw;
  std::memcpy(raw.data(), bytes.data(), headerSize);
  Frame f{header(raw), {}};
  // Only data frames carry a body; in other types the length field holds a value, and reading that
  // many bytes would swallow later frames. The body can come back shorter than Length().
  if (f.hdr.MsgType() == typeData && f.hdr.Length() > 0) f.body = read(f.hdr.Length());
  return f;
}

bool FakePeer::readsEOF() {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit_.count())) <= 0) return false;
  char c;
  // Zero means an orderly end. A waiting byte gives false and is consumed; a reset gives -1, also
  // false.
  return ::recv(fd_, &c, 1, 0) == 0;
}

PeerSetup::PeerSetup(Config config, bool client) {
  auto sockets = tcp::testing::loopbackSockets(pool.executor());
  // The dialled end becomes the scripted peer's blocking descriptor.
  int fd = sockets.dialled.release();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // FakePeer now owns the descriptor. Its send() relies on blocking mode, as a full socket buffer
  // would otherwise fail the assertion.
  peer = std::make_unique<FakePeer>(fd, 5s);
  config.LogOutput = logs.sink();
  auto conn = tcp::makePlainConn(std::move(sockets.accepted));
  auto started = client ? Client(conn, config) : Server(conn, config);
  EXPECT_TRUE(started.has_value());
  session = std::move(*started);
}

PeerSetup::~PeerSetup() {
  session->Close();
  peer->close();
}

Error PeerSetup::waitForEnd() {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!session->IsClosed() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // A timeout is recorded as a test failure, yet the function still returns whatever shutdownErr()
  // gives.
  EXPECT_TRUE(session->IsClosed());
  return SessionTestPeer::shutdownErr(*session);
}

PairSetup::PairSetup(Config config, int threads) : pool(threads) {
  auto conns = tcp::testing::loopbackPair(pool.executor());
  // Both sessions log to this one sink, which replaces any LogOutput the caller set.
  config.LogOutput = logs.sink();
  client = *Client(conns.dialled, config);
  server = *Server(conns.accepted, config);
}

PairSetup::~PairSetup() {
  client->Close();
  server->Close();
}

}  // namespace testing
}  // namespace korvand::yamux
