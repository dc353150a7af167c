/*
 * Checks a client Stream from the wire side: each test performs stream operations while a scripted
 * peer sends raw frames and compares the frames it gets back. StreamSetup opens stream 1 and
 * acknowledges it, so most tests begin with both windows at 262144 bytes. Because the session
 * works on other threads, tests use a ping round trip, or a read that returns EOF, to know that
 * earlier peer frames have been handled before they inspect state. The last test replaces the
 * scripted peer with a second session and echoes data over many streams at once.
 */
#include "yamux/stream.h"

#include <future>
#include <numeric>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include "tcp/timeout.h"
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "yamux/session.h"
#include "yamux/testing/peer.h"

namespace korvand::yamux {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::PeerSetup;
using Clock = std::chrono::steady_clock;

using testing::hex;
using testing::quietConfig;

// Expected headers are compared as hex text, so a failed check prints both headers in readable
// form.
std::string frameHex(uint8_t type, uint16_t flags, uint32_t id, uint32_t length) {
  return hex(testing::frame(type, flags, id, length));
}

// A client session with one stream that the peer has accepted.
struct StreamSetup : PeerSetup {
  // The opening frame carries SYN in a window update of 0, because the configured maximum equals
  // the initial window and there is no extra credit to grant. These 12 bytes must be read here, or
  // they would be taken for the first frame a test expects.
  explicit StreamSetup(Config config = quietConfig()) : PeerSetup(config) {
    auto opened = run(session->OpenStream());
    EXPECT_TRUE(opened);
    stream = *opened;
    EXPECT_EQ(hex(peer->read(12)), frameHex(typeWindowUpdate, flagSYN, 1, 0));
    peer->sendFrame(typeWindowUpdate, flagACK, 1, 0);
  }
  // Proves that nothing else was sent before: the next frame is the reply.
  void expectNothingPending(uint32_t pingID) {
    // The reply also works as a barrier: frames the peer sent before the ping have been processed
    // by the time it arrives, so state can be checked right after this call.
    peer->sendFrame(typePing, flagSYN, 0, pingID);
    EXPECT_EQ(hex(peer->read(12)), frameHex(typePing, flagACK, 0, pingID));
  }
  // Blocks for one Read of at most `max` bytes and trims the string to the count received; a short
  // result is normal, and an error is passed on unchanged.
  Result<std::string> read(std::size_t max) {
    std::string buf(max, '\0');
    auto n = run(stream->Read(asio::buffer(buf)));
    if (!n) return fail(n.error());
    buf.resize(*n);
    return buf;
  }
  // Starts an operation without waiting for it, so the test can play the peer while the operation
  // is suspended. Buffers given to the task must outlive the returned future's completion.
  template <typename T>
  std::future<T> start(asio::awaitable<T> task) {
    return asio::co_spawn(pool.executor(), std::move(task), asio::use_future);
  }
  StreamPtr stream;
};

// ---- Writing and the send window ----

TEST(StreamWriteTest, WaitsForCreditBetweenFrames) {
  StreamSetup s;
  std::string data(300000, 'a');
  // The repeating alphabet exposes a wrong offset: the second frame starts at byte 262144, and
  // 262144 % 26 is 12, so it must begin with 'm', whereas a restart from the beginning would give
  // 'a'.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  auto written = s.start(s.stream->Write(asio::buffer(data)));
  auto first = s.peer->readFrame();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->hdr.Length(), 262144u);
  EXPECT_EQ(first->body, data.substr(0, 262144));
  // An update of 0 wakes the writer, which finds no credit and waits again.
  s.peer->sendFrame(typeWindowUpdate, 0, 1, 0);
  s.expectNothingPending(1);
  EXPECT_EQ(written.wait_for(0s), std::future_status::timeout);
  // The new credit exceeds what is left, so one frame carries the remaining 300000 - 262144 =
  // 37856 bytes.
  s.peer->sendFrame(typeWindowUpdate, 0, 1, 131072);
  auto second = s.peer->readFrame();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->hdr.Flags(), 0);
  EXPECT_EQ(second->hdr.Length(), 37856u);
  EXPECT_EQ(second->body, data.substr(262144));
  ASSERT_EQ(written.wait_for(5s), std::future_status::ready);
  auto n = written.get();
  ASSERT_TRUE(n) << n.error().str();
  EXPECT_EQ(*n, 300000u);
}

TEST(StreamWriteTest, WriteDeadlineBoundsTheWaitForCredit) {
  StreamSetup s;
  std::string data(262144 + 10, 'x');
  // The write deadline is consulted only when the window is 0. The first 262144 bytes therefore go
  // out however late the write starts, and only the last 10 wait until the deadline. Write then
  // reports the error alone, without the count already sent.
  s.stream->SetWriteDeadline(Clock::now() + 50ms);
  auto written = s.run(s.stream->Write(asio::buffer(data)));
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().is(ErrTimeout));
  EXPECT_EQ(s.peer->readFrame()->hdr.Length(), 262144u);
}

TEST(StreamWriteTest, OversizedWindowUpdateSaturates) {
  StreamSetup s;
  // The sum 262144 + 4294967295 does not fit in 32 bits. Wrapped, it would leave a window of
  // 262143 and split the write below; clamped to the maximum, it lets 300000 bytes leave in one
  // frame.
  s.peer->sendFrame(typeWindowUpdate, 0, 1, 0xFFFFFFFFu);
  s.expectNothingPending(1);
  EXPECT_EQ(SessionTestPeer::sendWindow(*s.stream), 0xFFFFFFFFu);
  std::string data(300000, 'y');
  ASSERT_TRUE(s.run(s.stream->Write(asio::buffer(data))));
  EXPECT_EQ(s.peer->readFrame()->hdr.Length(), 300000u);
}

TEST(StreamWriteTest, WriteSomeSendsOneFrame) {
  StreamSetup s;
  std::string data(300000, 'z');
  // Write would wait here for credit for the other 37856 bytes; writeSome returns after the first
  // frame with the count it took.
  auto n = s.run(s.stream->writeSome(asio::buffer(data)));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 262144u);
}

TEST(StreamWriteTest, WritesAfterCloseAndReset) {
  StreamSetup s;
  s.stream->Close();
  EXPECT_EQ(hex(s.peer->read(12)), frameHex(typeWindowUpdate, flagFIN, 1, 0));
  auto closed = s.run(s.stream->Write(asio::buffer("a", 1)));
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().is(ErrStreamClosed));

  auto other = s.run(s.session->OpenStream());
  ASSERT_TRUE(other);
  // Takes the SYN of stream 3 off the wire, so that the ping reply is the next frame the peer
  // reads.
  s.peer->read(12);
  s.peer->sendFrame(typeWindowUpdate, flagRST, 3, 0);
  s.expectNothingPending(2);
  auto reset = s.run((*other)->Write(asio::buffer("a", 1)));
  ASSERT_FALSE(reset);
  EXPECT_TRUE(reset.error().is(ErrConnectionReset));
}

// ---- Reading ----

TEST(StreamReadTest, LocalCloseReturnsBufferedThenEOF) {
  // A local close ends reading only once the buffer is empty, so the first read still succeeds and
  // the second gets EOF.
  StreamSetup s;
  s.peer->sendFrame(typeData, 0, 1, 5, "hello");
  s.expectNothingPending(1);
  s.stream->Close();
  EXPECT_EQ(s.read(16).value_or("?"), "hello");
  auto end = s.read(16);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().is(tcp::ErrEOF));
}

// Reset is tested before the buffer is looked at, so the five unread bytes are never delivered. It
// also removes the stream from the session without a local Close.
TEST(StreamReadTest, ResetLosesBufferedBytes) {
  StreamSetup s;
  s.peer->sendFrame(typeData, 0, 1, 5, "hello");
  s.peer->sendFrame(typeWindowUpdate, flagRST, 1, 0);
  s.expectNothingPending(1);
  auto n = s.read(16);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().is(ErrConnectionReset));
  EXPECT_EQ(s.session->NumStreams(), 0u);
}

TEST(StreamReadTest, PassedDeadline) {
  StreamSetup s;
  // A deadline matters only when a read has to wait: with an empty buffer this one fails at once,
  // yet the same expired deadline does not stop the read of "abc" below.
  s.stream->SetReadDeadline(Clock::now() - 1s);
  auto empty = s.read(16);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().is(ErrTimeout));
  s.peer->sendFrame(typeData, 0, 1, 3, "abc");
  s.expectNothingPending(1);
  EXPECT_EQ(s.read(16).value_or("?"), "abc");
  // A zero time clears it: the read waits for data.
  s.stream->SetReadDeadline(Clock::time_point{});
  // A zero-length read still waits for data, then returns 0 and leaves the byte in the buffer.
  auto waiting = s.start(s.stream->Read(asio::mutable_buffer()));
  s.peer->sendFrame(typeData, 0, 1, 1, "d");
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
}

TEST(StreamReadTest, DeadlineEndsAWaitingRead) {
  StreamSetup s;
  s.stream->SetDeadline(Clock::now() + 30ms);
  auto n = s.read(16);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().is(ErrTimeout));
}

TEST(StreamReadTest, FinWithDataThenCloseForgetsTheStream) {
  StreamSetup s;
  // The flags are handled before the body is received, so the state is already streamRemoteClose
  // when the ten bytes arrive; reads must still drain them before reporting EOF.
  s.peer->sendFrame(typeData, flagFIN, 1, 10, "0123456789");
  s.expectNothingPending(1);
  EXPECT_EQ(SessionTestPeer::state(*s.stream), streamRemoteClose);
  EXPECT_EQ(s.read(64).value_or("?"), "0123456789");
  EXPECT_TRUE(s.read(64).error().is(tcp::ErrEOF));
  // A stream closed only by the peer still counts, since this side may go on writing.
  EXPECT_EQ(s.session->NumStreams(), 1u);
  s.stream->Close();
  EXPECT_EQ(hex(s.peer->read(12)), frameHex(typeWindowUpdate, flagFIN, 1, 0));
  // The stream is forgotten once its FIN has been written.
  auto deadline = Clock::now() + 5s;
  while (s.session->NumStreams() != 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(s.session->NumStreams(), 0u);
  EXPECT_EQ(SessionTestPeer::state(*s.stream), streamClosed);
}

TEST(StreamReadTest, FinAndResetTogetherReset) {
  StreamSetup s;
  // FIN is applied first and moves the state to streamRemoteClose, then RST overrides it with
  // streamReset.
  s.peer->sendFrame(typeWindowUpdate, flagFIN | flagRST, 1, 0);
  s.expectNothingPending(1);
  EXPECT_EQ(SessionTestPeer::state(*s.stream), streamReset);
  EXPECT_EQ(s.session->NumStreams(), 0u);
}

TEST(StreamReadTest, EmptyDataFrameChangesOnlyTheState) {
  StreamSetup s;
  s.peer->sendFrame(typeData, flagFIN, 1, 0);
  s.expectNothingPending(1);
  EXPECT_EQ(SessionTestPeer::state(*s.stream), streamRemoteClose);
  // A zero length returns before room is made, so no buffer is allocated.
  EXPECT_EQ(SessionTestPeer::bufferCapacity(*s.stream), 0u);
  EXPECT_TRUE(s.read(4).error().is(tcp::ErrEOF));
}

TEST(StreamReadTest, SessionCloseEndsWaitingReads) {
  StreamSetup s;
  // The result is the same whether the read is already waiting or starts after the close: a
  // waiting reader is woken, checks the state again and finds EOF.
  auto waiting = s.start(s.stream->Read(asio::mutable_buffer()));
  s.session->Close();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waiting.get().error().is(tcp::ErrEOF));
  EXPECT_TRUE(s.run(s.stream->Write(asio::buffer("a", 1))).error().is(ErrStreamClosed));
}

// A caller's own time limit cancels a waiting read without losing data that
// arrives later.
TEST(StreamReadTest, CancelledReadLosesNothing) {
  StreamSetup s;
  auto raced = [](StreamPtr stream) -> asio::awaitable<bool> {
    char buf[8];
    // The limit comes from outside the stream, which has no read deadline of its own here. Bytes
    // leave the receive buffer only after the wait has ended, so a read cancelled while waiting
    // has consumed nothing.
    auto read = co_await tcp::withTimeout(stream->Read(asio::buffer(buf)), 20ms);
    co_return !read && read.error().is(tcp::ErrTimeout);
  };
  EXPECT_TRUE(s.run(raced(s.stream)));
  s.peer->sendFrame(typeData, 0, 1, 4, "late");
  EXPECT_EQ(s.read(16).value_or("?"), "late");
}

// A reusing caller learns whether the peer closed the stream before or after
// the frames it sent.
TEST(StreamReadTest, PeerCloseIsPlacedAmongTheFramesSent) {
  StreamSetup s;
  EXPECT_FALSE(s.stream->closedByPeer());
  ASSERT_TRUE(s.run(s.stream->Write(asio::buffer("abc", 3))));
  ASSERT_TRUE(s.peer->readFrame());
  EXPECT_EQ(s.stream->dataFramesQueued(), 1u);
  s.peer->sendFrame(typeWindowUpdate, flagFIN, 1, 0);
  EXPECT_TRUE(s.read(4).error().is(tcp::ErrEOF));  // the FIN has been handled
  ASSERT_TRUE(s.run(s.stream->Write(asio::buffer("d", 1))));  // writing stays allowed
  EXPECT_TRUE(s.stream->closedByPeer());
  // The FIN was recorded when one data frame had been queued, and that mark stays at 1 although
  // the second write raises the count to 2. So 1 <= 0 fails and 1 <= 1 holds.
  EXPECT_FALSE(s.stream->closedByPeerBefore(0));  // the first frame may have been read
  EXPECT_TRUE(s.stream->closedByPeerBefore(1));   // the second never was
  EXPECT_EQ(s.stream->dataFramesQueued(), 2u);
}

TEST(StreamReadTest, AStreamThePeerClosedIsNotCountedOnceCloseReturns) {
  StreamSetup s;
  s.peer->sendFrame(typeWindowUpdate, flagFIN, 1, 0);
  EXPECT_TRUE(s.read(4).error().is(tcp::ErrEOF));  // the FIN has been handled
  EXPECT_EQ(s.session->NumStreams(), 1u);
  s.stream->Close();
  // No polling is needed: Close lowers the count in the calling thread when the peer's close is
  // already recorded, before the FIN is queued.
  EXPECT_EQ(s.session->NumStreams(), 0u);
  EXPECT_EQ(hex(s.peer->read(12)), frameHex(typeWindowUpdate, flagFIN, 1, 0));
  s.stream->Close();  // a second close sends nothing and counts nothing
  s.expectNothingPending(9);
  EXPECT_EQ(s.session->NumStreams(), 0u);
}

// ---- The receive window ----

TEST(StreamWindowTest, UpdateOnlyOnceHalfTheWindowIsFree) {
  StreamSetup s;
  std::string chunk(65536, 'w');
  // Four chunks of 65536 use up the whole 262144-byte window, so the peer's remaining credit is 0.
  for (int i = 0; i < 4; ++i) s.peer->sendFrame(typeData, 0, 1, 65536, chunk);
  s.expectNothingPending(1);
  std::size_t taken = 0;
  // Stops one byte short of the threshold: with 131073 bytes unread, the possible grant is 262144
  // - 131073 = 131071, below half the window. The next byte makes it 131072, and the update is
  // sent.
  while (taken < 131071) {
    auto got = s.read(std::min<std::size_t>(65536, 131071 - taken));
    ASSERT_TRUE(got);
    taken += got->size();
  }
  s.expectNothingPending(2);
  ASSERT_EQ(s.read(1).value_or("?"), "w");
  EXPECT_EQ(hex(s.peer->read(12)), frameHex(typeWindowUpdate, 0, 1, 131072));
}

TEST(StreamWindowTest, LargerWindowIsGrantedWithTheSyn) {
  Config config = quietConfig();
  config.MaxStreamWindowSize = 1048576;
  // Uses PeerSetup directly because StreamSetup expects a SYN that grants 0. Here the grant is
  // 1048576 - 262144 = 786432, sent at once to lift the initial window to the configured size.
  PeerSetup s(config);
  ASSERT_TRUE(s.run(s.session->OpenStream()));
  EXPECT_EQ(hex(s.peer->read(12)), frameHex(typeWindowUpdate, flagSYN, 1, 786432));
}

TEST(StreamWindowTest, ShrinkDropsOnlyAnEmptyBuffer) {
  StreamSetup s;
  s.peer->sendFrame(typeData, 0, 1, 10, "0123456789");
  s.expectNothingPending(1);
  // The first allocation is exactly the length of the frame, with no spare room.
  EXPECT_EQ(SessionTestPeer::bufferCapacity(*s.stream), 10u);
  s.stream->Shrink();
  EXPECT_EQ(SessionTestPeer::bufferCapacity(*s.stream), 10u);
  EXPECT_EQ(s.read(64).value_or("?"), "0123456789");
  s.stream->Shrink();
  EXPECT_EQ(SessionTestPeer::bufferCapacity(*s.stream), 0u);
  s.peer->sendFrame(typeData, 0, 1, 20, std::string(20, 'x'));
  s.expectNothingPending(2);
  EXPECT_EQ(SessionTestPeer::bufferCapacity(*s.stream), 20u);
}

// ---- Many streams in both directions (run under TSan too) ----

TEST(StreamConcurrencyTest, ManyStreamsEchoOverOneSession) {
  constexpr int streams = 256;
  // Each direction carries less than the initial 262144-byte window, so no stream depends on a
  // credit update to finish.
  constexpr std::size_t size = 100000;
  // Sanitizer builds on a loaded machine are slow; no frame should miss its
  // write timeout here for that.
  Config config = quietConfig();
  config.ConnectionWriteTimeout = 120s;
  testing::PairSetup pair(config, 4);

  // The loop ends when the client's FIN turns into EOF, or on any error, and both paths close this
  // side so that the stream can be forgotten.
  auto echo = [](StreamPtr stream) -> asio::awaitable<void> {
    std::vector<char> buf(32768);
    for (;;) {
      auto n = co_await stream->Read(asio::buffer(buf));
      if (!n) break;
      auto written = co_await stream->Write(asio::buffer(buf.data(), *n));
      if (!written) break;
    }
    stream->Close();
  };
  // Each echo runs detached, so a slow stream does not hold up accepting the next. The coroutine
  // reads its captures through the lambda object, which therefore has to outlive it.
  auto server = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < streams; ++i) {
      auto stream = co_await pair.server->AcceptStream();
      if (!stream) co_return;
      asio::co_spawn(pair.pool.executor(), echo(*stream), asio::detached);
    }
  };
  asio::co_spawn(pair.pool.executor(), server(), asio::detached);

  auto client = [&](int index) -> asio::awaitable<bool> {
    auto stream = co_await pair.client->OpenStream();
    if (!stream) co_return false;
    std::string sent(size, '\0');
    // The index shifts the pattern, so all 256 streams start with a different byte (stream 3 sends
    // 3, 10, 17 and so on) and data delivered to the wrong stream fails the comparison.
    for (std::size_t i = 0; i < size; ++i) sent[i] = static_cast<char>(i * 7 + index);
    // A stream closed by this side reads no more, so the writer runs beside
    // the reader and the stream closes once the echo is complete.
    auto writer = [](StreamPtr s, const std::string& data) -> asio::awaitable<void> {
      co_await s->Write(asio::buffer(data));
    };
    asio::co_spawn(pair.pool.executor(), writer(*stream, sent), asio::detached);
    std::string got;
    std::vector<char> buf(65536);
    while (got.size() < size) {
      auto n = co_await (*stream)->Read(asio::buffer(buf));
      // An early end leaves `got` short, so the comparison below reports the failure.
      if (!n) break;
      got.append(buf.data(), *n);
    }
    (*stream)->Close();
    co_return got == sent;
  };
  std::vector<std::future<bool>> results;
  // All clients are started before any result is awaited, so that the streams really overlap on
  // the session.
  for (int i = 0; i < streams; ++i) results.push_back(asio::co_spawn(pair.pool.executor(), client(i), asio::use_future));
  int good = 0;
  for (auto& r : results) {
    ASSERT_EQ(r.wait_for(120s), std::future_status::ready);
    good += r.get() ? 1 : 0;
  }
  EXPECT_EQ(good, streams);
  // Window updates may still come for streams that both sides have closed.
  for (const auto& line : pair.logs.lines()) {
    if (line.find("[WARN] yamux: frame for missing stream") == std::string::npos) ADD_FAILURE() << line;
  }
}

}  // namespace
}  // namespace korvand::yamux
