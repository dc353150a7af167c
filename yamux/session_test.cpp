/*
 * Drives sessions against three kinds of counterpart: a scripted peer that exchanges raw frames,
 * an in-memory connection whose reads and writes can be held back, and a second real session. A
 * scripted test opens or accepts streams, injects frames, reads replies 12 bytes at a time, and
 * then checks the log and the error the session ended with. Both directions are ordered, and the
 * tests rely on it: a reply left unread would be taken for the next one, and an answered ping
 * shows that the frames sent before it were handled. The stalled-connection tests use timeouts and
 * futures instead, to pin down who is woken, with which error, and when the connection closes.
 */
#include "yamux/session.h"

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "pkg/sync/async_signal.h"
#include "tcp/socket_conn.h"
#include "yamux/testing/peer.h"

namespace korvand::yamux {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakePeer;
using testing::PeerSetup;

using testing::hex;
using testing::quietConfig;

// ---- Configuration ----

TEST(ConfigTest, Validation) {
  // Each row is one edit of the default configuration. The lambdas capture nothing, so they
  // convert to the plain function pointer in change.
  struct Case {
    const char* name;
    void (*change)(Config&);
    const char* error;
  } cases[] = {
      {"defaults", [](Config&) {}, ""},
      {"zero backlog", [](Config& c) { c.AcceptBacklog = 0; }, "backlog must be positive"},
      {"negative backlog", [](Config& c) { c.AcceptBacklog = -1; }, "backlog must be positive"},
      {"zero keep-alive", [](Config& c) { c.KeepAliveInterval = 0s; }, "keep-alive interval must be positive"},
      {"zero keep-alive while off",
       [](Config& c) {
         // Switching keep-alive off does not exempt the interval from the check, so a caller that
         // disables it must still leave a nonzero interval.
         c.EnableKeepAlive = false;
         c.KeepAliveInterval = 0s;
       },
       "keep-alive interval must be positive"},
      {"negative keep-alive", [](Config& c) { c.KeepAliveInterval = -1s; }, ""},
      {"small window", [](Config& c) { c.MaxStreamWindowSize = 262143; }, "MaxStreamWindowSize must be larger than 262144"},
      {"initial window", [](Config& c) { c.MaxStreamWindowSize = 262144; }, ""},
  };
  for (const auto& c : cases) {
    // A fresh default for each row keeps one row's edit from leaking into the next.
    Config config = DefaultConfig();
    c.change(config);
    EXPECT_EQ(VerifyConfig(config).str(), c.error) << c.name;
  }
}

// Other tests depend on these numbers: 257 SYNs overflow the backlog of 256, and a frame of 262145
// bytes is one over the window.
TEST(ConfigTest, Defaults) {
  Config config = DefaultConfig();
  EXPECT_EQ(config.AcceptBacklog, 256);
  EXPECT_TRUE(config.EnableKeepAlive);
  EXPECT_EQ(config.KeepAliveInterval, 30s);
  EXPECT_EQ(config.ConnectionWriteTimeout, 10s);
  EXPECT_EQ(config.MaxStreamWindowSize, 262144u);
}

TEST(HeaderTest, EncodeAndString) {
  header hdr;
  hdr.encode(typeWindowUpdate, flagSYN | flagFIN, 0x01020304, 0xA0B0C0D0);
  // Fields are big-endian and fill 12 bytes: version 00, type 01, flags 0005 (SYN 1 plus FIN 4),
  // stream ID 01020304, length a0b0c0d0.
  EXPECT_EQ(hex(std::string(reinterpret_cast<const char*>(hdr.bytes().data()), headerSize)), "0001000501020304a0b0c0d0");
  EXPECT_EQ(hdr.Version(), 0);
  EXPECT_EQ(hdr.MsgType(), typeWindowUpdate);
  EXPECT_EQ(hdr.Flags(), 5);
  EXPECT_EQ(hdr.StreamID(), 0x01020304u);
  EXPECT_EQ(hdr.Length(), 0xA0B0C0D0u);
  // The same text ends the log line that WindowUpdateForUnknownStreamIsLogged waits for, so a
  // change of format breaks both tests.
  header missing;
  missing.encode(typeWindowUpdate, 0, 7, 0);
  EXPECT_EQ(missing.String(), "Vsn:0 Type:1 Flags:0 StreamID:7 Length:0");
  EXPECT_EQ(yamuxAddr{"local"}.String(), "yamux:local");
}

TEST(SessionStartTest, BadConfigStartsNothing) {
  iopool::IoPool pool(1);
  Config config = DefaultConfig();
  config.AcceptBacklog = 0;
  // The socket is not connected to anything; the call is expected to fail on the configuration
  // alone.
  asio::ip::tcp::socket socket(pool.executor());
  auto session = Client(tcp::makePlainConn(std::move(socket)), config);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().str(), "backlog must be positive");
}

// ---- Exact bytes ----

TEST(WireTest, StreamOpenAndCloseBytes) {
  PeerSetup s(quietConfig());
  auto stream = s.run(s.session->OpenStream());
  ASSERT_TRUE(stream) << stream.error().str();
  // A stream opens with a window update (type 0001) carrying SYN (0001) and no extra credit. The
  // client's first ID is 1.
  EXPECT_EQ(hex(s.peer->read(12)), "000100010000000100000000");
  (*stream)->Close();
  // Same frame type with flags 0004: the FIN of stream 1.
  EXPECT_EQ(hex(s.peer->read(12)), "000100040000000100000000");
  // A second Close sends nothing.
  (*stream)->Close();
  // The new stream acts as a probe: had the second Close sent a frame, the peer would read it here
  // in place of the SYN for stream 3.
  auto second = s.run(s.session->OpenStream());
  ASSERT_TRUE(second);
  EXPECT_EQ(hex(s.peer->read(12)), "000100010000000300000000");
}

TEST(WireTest, PingReplyBytes) {
  PeerSetup s(quietConfig());
  s.peer->sendFrame(typePing, flagSYN, 0, 77);
  // The reply turns SYN into ACK (0002) and echoes the ping's value in the length field: 77 is 4d.
  EXPECT_EQ(hex(s.peer->read(12)), "00020002000000000000004d");
  // A reply that nobody waits for changes nothing.
  s.peer->sendFrame(typePing, flagACK, 0, 12345);
  // Sent after the stray ACK, so its reply (78 is 4e) shows that the session got past the ACK and
  // wrote nothing in response to it.
  s.peer->sendFrame(typePing, flagSYN, 0, 78);
  EXPECT_EQ(hex(s.peer->read(12)), "00020002000000000000004e");
  EXPECT_FALSE(s.session->IsClosed());
}

// ---- Receive rules, against a scripted peer ----
// Each case drives the session into one rule and checks the log line, what
// the peer receives and how the session ends.

std::string goAwayFrame(uint32_t code) { return hex(testing::frame(typeGoAway, 0, 0, code)); }

TEST(ReceiveTest, BadVersionEndsWithoutGoAway) {
  PeerSetup s(quietConfig());
  // The explicit length is needed because the bytes contain zeros; without it the string would
  // stop after the first byte. That first byte is the version, 1.
  s.peer->send(std::string("\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 12));
  EXPECT_TRUE(s.waitForEnd().is(ErrInvalidVersion));
  EXPECT_NE(s.logs.waitFor("[ERR] yamux: Invalid protocol version: 1"), "");
  // No frame is read before the end of the connection, unlike the protocol errors below, where a
  // go-away comes first.
  EXPECT_TRUE(s.peer->readsEOF());
}

TEST(ReceiveTest, BadTypeEndsSilently) {
  PeerSetup s(quietConfig());
  // Type 4 is one past the last type of the protocol, go-away (3).
  s.peer->sendFrame(4, 0, 0, 0);
  EXPECT_TRUE(s.waitForEnd().is(ErrInvalidMsgType));
  EXPECT_TRUE(s.peer->readsEOF());
  // Checked only after the session has ended and the peer has seen the connection close, so a line
  // logged on the way there would be caught.
  EXPECT_TRUE(s.logs.lines().empty());
}

TEST(ReceiveTest, DuplicateStreamSendsProtocolGoAway) {
  PeerSetup s(quietConfig());
  s.peer->sendFrame(typeWindowUpdate, flagSYN, 2, 0);
  // Stream 2 is still waiting in the accept queue when its ID is declared again. Nobody accepts
  // it, so no ACK comes before the go-away.
  s.peer->sendFrame(typeWindowUpdate, flagSYN, 2, 0);
  EXPECT_EQ(hex(s.peer->read(12)), goAwayFrame(goAwayProtoErr));
  EXPECT_TRUE(s.waitForEnd().is(ErrDuplicateStream));
  EXPECT_NE(s.logs.waitFor("[ERR] yamux: duplicate stream declared"), "");
}

// The session carries on; a ping answered afterwards proves the body was
// consumed and framing kept.
TEST(ReceiveTest, DataForUnknownStreamIsDropped) {
  PeerSetup s(quietConfig());
  // If the 100 body bytes were not skipped, the next header would start with 'x' (0x78) as its
  // version and the session would end instead of answering the ping.
  s.peer->sendFrame(typeData, 0, 9, 100, std::string(100, 'x'));
  s.peer->sendFrame(typePing, flagSYN, 0, 5);
  EXPECT_EQ(hex(s.peer->read(12)), hex(testing::frame(typePing, flagACK, 0, 5)));
  EXPECT_NE(s.logs.waitFor("[WARN] yamux: Discarding data for stream: 9"), "");
  EXPECT_FALSE(s.session->IsClosed());
}

TEST(ReceiveTest, WindowUpdateForUnknownStreamIsLogged) {
  PeerSetup s(quietConfig());
  // Without SYN the frame does not create stream 7. It is only logged, and the ping below shows
  // that the session carries on.
  s.peer->sendFrame(typeWindowUpdate, 0, 7, 0);
  EXPECT_NE(s.logs.waitFor("[WARN] yamux: frame for missing stream: Vsn:0 Type:1 Flags:0 StreamID:7 Length:0"), "");
  s.peer->sendFrame(typePing, flagSYN, 0, 6);
  EXPECT_EQ(hex(s.peer->read(12)), hex(testing::frame(typePing, flagACK, 0, 6)));
}

TEST(ReceiveTest, GoAwayCodes) {
  struct Case {
    uint32_t code;
    const char* error;
    const char* line;
  } cases[] = {
      {goAwayProtoErr, "yamux protocol error", "[ERR] yamux: received protocol error go away"},
      {goAwayInternalErr, "remote yamux internal error", "[ERR] yamux: received internal error go away"},
      {5, "unexpected go away received", "[ERR] yamux: received unexpected go away"},
  };
  for (const auto& c : cases) {
    // Each code ends its session, so each row needs a new one.
    PeerSetup s(quietConfig());
    s.peer->sendFrame(typeGoAway, 0, 0, c.code);
    EXPECT_EQ(s.waitForEnd().str(), c.error) << c.code;
    EXPECT_NE(s.logs.waitFor(c.line), "") << c.code;
  }
}

TEST(ReceiveTest, NormalGoAwayStopsOnlyNewStreams) {
  PeerSetup s(quietConfig());
  auto stream = s.run(s.session->OpenStream());
  ASSERT_TRUE(stream);
  s.peer->read(12);
  s.peer->sendFrame(typeGoAway, 0, 0, goAwayNormal);
  // Data after the go-away still reaches the open stream.
  s.peer->sendFrame(typeData, flagACK, 1, 3, "abc");
  char buf[8];
  // This read is also a barrier: the data was sent after the go-away, so once it arrives the
  // go-away has been handled and the OpenStream below must be refused.
  auto n = s.run((*stream)->Read(asio::buffer(buf)));
  ASSERT_TRUE(n) << n.error().str();
  EXPECT_EQ(std::string(buf, *n), "abc");
  auto refused = s.run(s.session->OpenStream());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrRemoteGoAway));
  EXPECT_FALSE(s.session->IsClosed());
}

TEST(ReceiveTest, LocalGoAwayRefusesNewStreams) {
  PeerSetup s(quietConfig());
  // GoAway yields an Error, which tests false on success, the reverse of a Result.
  EXPECT_FALSE(s.run(s.session->GoAway()));
  EXPECT_EQ(hex(s.peer->read(12)), goAwayFrame(goAwayNormal));
  s.peer->sendFrame(typeWindowUpdate, flagSYN, 2, 0);
  // The refusal is a reset of just that stream; the session itself stays up.
  EXPECT_EQ(hex(s.peer->read(12)), hex(testing::frame(typeWindowUpdate, flagRST, 2, 0)));
  EXPECT_FALSE(s.session->IsClosed());
}

TEST(ReceiveTest, FullBacklogResetsTheNextStream) {
  PeerSetup s(quietConfig());
  std::string opens;
  // IDs run from 2 to 2 + 2 * 256 = 514. The first 256 streams fill the backlog and the 257th, ID
  // 514, is the one reset.
  for (uint32_t i = 0; i < 257; ++i) opens += testing::frame(typeWindowUpdate, flagSYN, 2 + 2 * i, 0);
  s.peer->send(opens);
  EXPECT_EQ(hex(s.peer->read(12)), hex(testing::frame(typeWindowUpdate, flagRST, 2 + 2 * 256, 0)));
  EXPECT_NE(s.logs.waitFor("[WARN] yamux: backlog exceeded, forcing connection reset"), "");
  // The refused stream is not counted, although its SYN arrived.
  EXPECT_EQ(s.session->NumStreams(), 256u);
  auto first = s.run(s.session->AcceptStream());
  ASSERT_TRUE(first);
  // Streams are handed out in order of arrival. The ACK goes out only on acceptance, which is why
  // the reset was the first frame the peer read.
  EXPECT_EQ((*first)->StreamID(), 2u);
  EXPECT_EQ(hex(s.peer->read(12)), hex(testing::frame(typeWindowUpdate, flagACK, 2, 0)));
}

TEST(ReceiveTest, UnansweredKeepAliveEndsTheSession) {
  Config config = DefaultConfig();
  config.KeepAliveInterval = 20ms;
  // Also the longest wait for a ping's reply, so the session should end roughly 20 ms + 100 ms
  // after it starts.
  config.ConnectionWriteTimeout = 100ms;
  PeerSetup s(config);
  auto ping = s.peer->readFrame();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->hdr.MsgType(), typePing);
  EXPECT_EQ(ping->hdr.Flags(), flagSYN);
  EXPECT_TRUE(s.waitForEnd().is(ErrKeepAliveTimeout));
  // The log carries the ping's own error, ErrTimeout, while the session ends with
  // ErrKeepAliveTimeout.
  EXPECT_NE(s.logs.waitFor("[ERR] yamux: keepalive failed: i/o deadline reached"), "");
}

TEST(ReceiveTest, AnsweredKeepAliveKeepsTheSession) {
  Config config = DefaultConfig();
  config.KeepAliveInterval = 10ms;
  // Far longer than the interval, so a slow machine does not turn a late reply into a keep-alive
  // failure.
  config.ConnectionWriteTimeout = 2s;
  PeerSetup s(config);
  for (uint32_t id = 0; id < 3; ++id) {
    auto ping = s.peer->readFrame();
    ASSERT_TRUE(ping);
    // Ping IDs start at 0 and rise by one. The reply must carry the same ID, or the waiting ping
    // would not be matched.
    EXPECT_EQ(ping->hdr.Length(), id);
    s.peer->sendFrame(typePing, flagACK, 0, id);
  }
  EXPECT_FALSE(s.session->IsClosed());
}

// A FIN is a protocol error in every state but the open ones and the local
// close. Only the remote close is reachable from the wire alone; the others
// are set directly.
TEST(ReceiveTest, FinInIllegalStates) {
  for (streamState state : {streamInit, streamRemoteClose, streamClosed, streamReset}) {
    // The FIN ends the session in each of these states, so nothing can be shared between rounds.
    PeerSetup s(quietConfig());
    s.peer->sendFrame(typeWindowUpdate, flagSYN, 2, 0);
    auto stream = s.run(s.session->AcceptStream());
    ASSERT_TRUE(stream);
    s.peer->read(12);
    if (state == streamRemoteClose) {
      // The first FIN is legal and moves the stream to the remote-closed state. The ping reply
      // read next shows that it drew no go-away; the FIN sent after the branch is the illegal one.
      s.peer->sendFrame(typeWindowUpdate, flagFIN, 2, 0);
      s.peer->sendFrame(typePing, flagSYN, 0, 1);
      s.peer->read(12);
    } else {
      SessionTestPeer::setState(**stream, state);
    }
    s.peer->sendFrame(typeWindowUpdate, flagFIN, 2, 0);
    EXPECT_EQ(hex(s.peer->read(12)), goAwayFrame(goAwayProtoErr)) << state;
    EXPECT_TRUE(s.waitForEnd().is(ErrUnexpectedFlag)) << state;
    EXPECT_NE(s.logs.waitFor(fmt::format("[ERR] yamux: unexpected FIN flag in state {}", static_cast<int>(state))), "");
  }
}

TEST(ReceiveTest, DataOverTheWindowEndsTheSession) {
  PeerSetup s(quietConfig());
  s.peer->sendFrame(typeWindowUpdate, flagSYN, 2, 0);
  auto stream = s.run(s.session->AcceptStream());
  ASSERT_TRUE(stream);
  s.peer->read(12);
  // The header announces 262145 bytes but no body follows, so the session has to reject the frame
  // on its length alone, without waiting for data.
  s.peer->sendFrame(typeData, 0, 2, 262145);
  EXPECT_EQ(hex(s.peer->read(12)), goAwayFrame(goAwayProtoErr));
  EXPECT_TRUE(s.waitForEnd().is(ErrRecvWindowExceeded));
  EXPECT_NE(s.logs.waitFor("[ERR] yamux: receive window exceeded (stream: 2, remain: 262144, recv: 262145)"), "");
  char buf[4];
  // A reader of the stream sees an ordinary end of stream; the reason for the failure is reported
  // by the session.
  auto n = s.run((*stream)->Read(asio::buffer(buf)));
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().is(tcp::ErrEOF));
}

// ---- Opening streams ----

TEST(OpenTest, WaitsForAnAckWhenTheBacklogIsFull) {
  Config config = quietConfig();
  config.AcceptBacklog = 2;
  PeerSetup s(config);
  ASSERT_TRUE(s.run(s.session->OpenStream()));
  ASSERT_TRUE(s.run(s.session->OpenStream()));
  auto third = asio::co_spawn(s.pool.executor(), s.session->OpenStream(), asio::use_future);
  // Two SYN frames of 12 bytes. The ping exchange that follows gives the third open time to run
  // before the check that it still waits.
  s.peer->read(24);
  s.peer->sendFrame(typePing, flagSYN, 0, 1);
  s.peer->read(12);
  EXPECT_EQ(third.wait_for(0s), std::future_status::timeout);
  // The ACK is for the second stream, not the first: a slot comes free whichever stream is
  // acknowledged.
  s.peer->sendFrame(typeWindowUpdate, flagACK, 3, 0);
  ASSERT_EQ(third.wait_for(5s), std::future_status::ready);
  auto stream = third.get();
  ASSERT_TRUE(stream);
  EXPECT_EQ((*stream)->StreamID(), 5u);
}

TEST(OpenTest, ClosingAnUnacknowledgedStreamFreesItsSlot) {
  Config config = quietConfig();
  config.AcceptBacklog = 1;
  PeerSetup s(config);
  auto first = s.run(s.session->OpenStream());
  ASSERT_TRUE(first);
  s.peer->read(12);
  // The peer resets it: the stream is forgotten and its slot comes back.
  s.peer->sendFrame(typeWindowUpdate, flagRST, 1, 0);
  // With a backlog of 1 this would wait if the reset had not returned the slot. The ID is not
  // reused: the new stream is 3.
  auto second = s.run(s.session->OpenStream());
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->StreamID(), 3u);
}

TEST(OpenTest, StreamIDsRunOut) {
  Config config = quietConfig();
  config.AcceptBacklog = 2;
  PeerSetup s(config);
  // The largest 32-bit value. Adding the step of 2 would wrap round to 1, so the session refuses
  // to open a stream with it.
  SessionTestPeer::setNextStreamID(*s.session, 4294967295u);
  auto exhausted = s.run(s.session->OpenStream());
  ASSERT_FALSE(exhausted);
  EXPECT_TRUE(exhausted.error().is(ErrStreamsExhausted));
  // Its slot was given back: both slots can still be taken.
  SessionTestPeer::setNextStreamID(*s.session, 4294967291u);
  ASSERT_TRUE(s.run(s.session->OpenStream()));
  // Takes the second of the two slots, so it would wait here if the refused attempt had kept one.
  // Its ID, 4294967293, is the last usable odd one.
  auto last = s.run(s.session->OpenStream());
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)->StreamID(), 4294967293u);
}

TEST(OpenTest, ServerSideUsesEvenIDs) {
  // The second argument selects the side the session plays; false makes it the server.
  PeerSetup s(quietConfig(), false);
  auto stream = s.run(s.session->OpenStream());
  ASSERT_TRUE(stream);
  EXPECT_EQ((*stream)->StreamID(), 2u);
}

// ---- Shutdown ----

// A connection whose reads and writes never complete until it is closed.
std::shared_ptr<testing::MemoryConn> stalledConn(const asio::any_io_executor& executor) {
  auto conn = std::make_shared<testing::MemoryConn>("", executor);
  conn->stallUntilClosed();
  return conn;
}

TEST(ShutdownTest, CloseWakesSendersWaitingForTheQueue) {
  iopool::IoPool pool(2);
  testing::LogCapture logs;
  Config config = quietConfig();
  // Much longer than the 5 s the test waits below, so the pings cannot finish through their own
  // timeout; Close has to wake them.
  config.ConnectionWriteTimeout = 60s;
  config.LogOutput = logs.sink();
  auto session = *Client(stalledConn(pool.executor()), config);
  // One ping in the send task's hands, 64 queued, the rest waiting for a place.
  std::vector<std::future<Result<std::chrono::nanoseconds>>> pings;
  // 70 pings are 1 being written, 64 queued and 5 waiting for a place, so all three kinds of
  // waiter are present when the session closes.
  for (int i = 0; i < 70; ++i) pings.push_back(asio::co_spawn(pool.executor(), session->Ping(), asio::use_future));
  EXPECT_EQ(pings.back().wait_for(50ms), std::future_status::timeout);
  for (auto& p : pings) EXPECT_EQ(p.wait_for(0s), std::future_status::timeout);
  session->Close();
  session->Close();
  // The ping being written gets the write error of the closed connection.
  int shutdownErrors = 0;
  for (auto& p : pings) {
    ASSERT_EQ(p.wait_for(5s), std::future_status::ready);
    auto result = p.get();
    ASSERT_FALSE(result);
    if (result.error().is(ErrSessionShutdown)) ++shutdownErrors;
  }
  // All but the ping being written must report the shutdown: 70 - 1 = 69. That one may report
  // either error.
  EXPECT_GE(shutdownErrors, 69);
  EXPECT_TRUE(session->IsClosed());
  auto accepted = pool.runSync(session->AcceptStream());
  ASSERT_FALSE(accepted);
  EXPECT_TRUE(accepted.error().is(ErrSessionShutdown));
  EXPECT_TRUE(pool.runSync(session->OpenStream()).error().is(ErrSessionShutdown));
  for (const auto& line : logs.lines()) EXPECT_NE(line.find("[WARN] yamux: Failed to write header: "), std::string::npos);
}

TEST(ShutdownTest, SenderTimesOutOnAStalledConnection) {
  iopool::IoPool pool(2);
  Config config = quietConfig();
  config.ConnectionWriteTimeout = 50ms;
  config.LogOutput = [](std::string_view) {};
  auto session = *Client(stalledConn(pool.executor()), config);
  auto stream = pool.runSync(session->OpenStream());
  // OpenStream promises a stream whose SYN has been written, so a SYN that cannot be written in
  // time has to fail the call.
  ASSERT_FALSE(stream);
  EXPECT_TRUE(stream.error().is(ErrConnectionWriteTimeout));
  // The failed open takes its stream out of the count again.
  EXPECT_EQ(session->NumStreams(), 0u);
  session->Close();
  // Once this has run on the session's strand, the shutdown has begun; the
  // stalled SYN write ends when the drain deadline closes the connection.
  EXPECT_TRUE(pool.runSync(session->AcceptStream()).error().is(ErrSessionShutdown));
}

// A stream closed right before its session: the peer sees the stream's FIN
// before the connection ends, on either side, however the tasks interleave.
TEST(ShutdownTest, AStreamsCloseLeavesBeforeItsSessionCloses) {
  for (bool client : {true, false}) {
    // The order in which the tasks run varies, so one passing round proves little. Both sides are
    // repeated with a new session each time.
    for (int round = 0; round < 40; ++round) {
      SCOPED_TRACE(::testing::Message() << (client ? "client" : "server") << " round " << round);
      PeerSetup s(quietConfig(), client);
      StreamPtr stream;
      if (client) {
        auto opened = s.run(s.session->OpenStream());
        ASSERT_TRUE(opened);
        stream = *opened;
        ASSERT_EQ(hex(s.peer->read(12)), hex(testing::frame(typeWindowUpdate, flagSYN, 1, 0)));
      } else {
        // The scripted peer plays the client here and so uses an odd ID; with ID 1 on both sides,
        // the FIN expected below is the same.
        s.peer->sendFrame(typeWindowUpdate, flagSYN, 1, 0);
        auto accepted = s.run(s.session->AcceptStream());
        ASSERT_TRUE(accepted);
        stream = *accepted;
        ASSERT_EQ(hex(s.peer->read(12)), hex(testing::frame(typeWindowUpdate, flagACK, 1, 0)));
      }
      // Neither Close blocks, so the session is told to end while the FIN may still be on its way
      // to the send task.
      stream->Close();
      s.session->Close();
      EXPECT_EQ(hex(s.peer->read(12)), "000100040000000100000000");
      EXPECT_TRUE(s.peer->readsEOF());
    }
  }
}

// Frames queued when the session shuts down still leave, but a peer that
// takes nothing cannot hold the shutdown past ConnectionWriteTimeout.
TEST(ShutdownTest, QueuedFramesCannotHoldTheShutdownOfAStalledConnection) {
  iopool::IoPool pool(2);
  Config config = quietConfig();
  config.ConnectionWriteTimeout = 100ms;
  config.LogOutput = [](std::string_view) {};
  auto conn = std::make_shared<testing::MemoryConn>("", pool.executor());
  conn->stallUntilClosed();
  auto session = *Client(conn, config);
  auto opening = asio::co_spawn(pool.executor(), session->OpenStream(), asio::use_future);  // its SYN stalls
  // The 20 ms wait lets the SYN reach the stalled write, yet stays well under the sender's own 100
  // ms timeout, so the error below comes from Close.
  ASSERT_EQ(opening.wait_for(20ms), std::future_status::timeout);
  session->Close();
  EXPECT_TRUE(opening.get().error().is(ErrSessionShutdown));
  // The connection should close after about 100 ms; 10 s only bounds the test if it does not.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!conn->closed() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(conn->closed());
}

// Senders that give up must not leave the send task reading their memory: a
// queued frame keeps a copy of its body and still goes out whole, and a
// sender whose frame is being written waits until the write is over.
TEST(ShutdownTest, TimedOutSendersLeaveIntactFrames) {
  iopool::IoPool pool(2);
  Config config = quietConfig();
  // The first sender waits one more timeout for its stalled write before the
  // session gives up; the margin must hold on slow sanitizer builds.
  config.ConnectionWriteTimeout = 1s;
  config.LogOutput = [](std::string_view) {};
  // Reads wait until the connection closes; writes wait while the gate is shut.
  auto conn = std::make_shared<testing::MemoryConn>("", pool.executor());
  // Both calls are needed, in this order: the first holds back reads and writes, the second lets
  // writes through again so that the two SYNs can leave.
  conn->stallUntilClosed();
  conn->openWrites();
  auto session = *Client(conn, config);
  auto first = pool.runSync(session->OpenStream());
  auto second = pool.runSync(session->OpenStream());
  ASSERT_TRUE(first && second);
  conn->shutWrites();
  // Bodies above the size that is copied into one write with the header.
  constexpr std::size_t size = 20000;
  // Heap strings let the test overwrite and free each body the moment its sender returns. At 20000
  // bytes they fit in the initial window, so Write does not wait for credit.
  auto writing = std::make_unique<std::string>(size, 'a');
  auto queued = std::make_unique<std::string>(size, 'b');
  // Started on the session's strand in this order, the first frame reaches
  // the send task (and stalls there) before the second is queued.
  auto firstWrite = asio::co_spawn(session->executor(), (*first)->Write(asio::buffer(*writing)), asio::use_future);
  auto secondWrite = asio::co_spawn(session->executor(), (*second)->Write(asio::buffer(*queued)), asio::use_future);
  ASSERT_EQ(secondWrite.wait_for(5s), std::future_status::ready);
  auto secondResult = secondWrite.get();
  ASSERT_FALSE(secondResult);
  EXPECT_TRUE(secondResult.error().is(ErrConnectionWriteTimeout));
  // The first sender's timeout has passed too, but its frame is being written straight from its
  // buffer, so it may not return yet.
  EXPECT_EQ(firstWrite.wait_for(0s), std::future_status::timeout);
  // If the send task still read the caller's memory, the overwritten bytes would show up as 'X' in
  // the output, or as a use after free under a sanitizer.
  queued->assign(size, 'X');
  queued.reset();
  conn->openWrites();
  ASSERT_EQ(firstWrite.wait_for(5s), std::future_status::ready);
  // The sender still reports the timeout although its bytes do go out, so this error does not mean
  // that the peer received nothing.
  EXPECT_TRUE(firstWrite.get().error().is(ErrConnectionWriteTimeout));
  writing.reset();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // Nobody awaits the second frame any more, as its sender has returned, so the output has to be
  // polled.
  while (conn->written().find(std::string(size, 'b')) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  std::string out = conn->written();
  EXPECT_NE(out.find(std::string(size, 'a')), std::string::npos);
  EXPECT_NE(out.find(std::string(size, 'b')), std::string::npos);
  EXPECT_EQ(out.find('X'), std::string::npos);
  session->Close();
  EXPECT_FALSE(pool.runSync(session->AcceptStream()));
}

TEST(PairTest, PingBetweenSessions) {
  // Two real sessions joined together. Pinging from each end makes both sides send a ping and
  // answer one.
  testing::PairSetup pair(quietConfig());
  auto rtt = pair.pool.runSync(pair.client->Ping());
  ASSERT_TRUE(rtt) << rtt.error().str();
  EXPECT_GT(rtt->count(), 0);
  auto back = pair.pool.runSync(pair.server->Ping());
  ASSERT_TRUE(back) << back.error().str();
}

}  // namespace
}  // namespace korvand::yamux
