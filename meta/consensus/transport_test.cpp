/*
 * Exercises the codec that turns libraft messages into byte frames, and the transport that carries
 * such frames between nodes over TCP or TLS. The codec tests encode a message, decode it again and
 * compare fields, or hand the decoder damaged frames built byte by byte. In the transport tests a
 * frame goes from send through a dialer and a handshake to the peer's listener, and ends in the
 * sink of a Received, whose mutex guards what the delivering threads record. Pools and writer
 * threads are declared before the endpoints that use them, so the endpoints close while those
 * threads still run.
 */
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <cstring>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "meta/consensus/codec.h"
#include "meta/consensus/testing/raw_peer.h"
#include "meta/consensus/transport.h"
#include "meta/consensus/testing/key_value_machine.h"
#include "pkg/iopool/iopool.h"
#include "pkg/sync/async_signal.h"
#include "tcp/mux.h"
#include "tcp/socket_conn.h"
#include "tests/support/network.h"
#include "tests/support/scratch_dir.h"

namespace korvand::meta::consensus {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Wire form of libraft's messages.

TEST(RaftCodec, AppendEntriesRoundTripSharesOneBatch) {
  char a[] = "first", b[] = "second";
  raft_entry entries[2] = {};
  // The lengths leave out the terminating zero of a and b. The batch pointer is null on the
  // sending side; the decoder fills it in.
  entries[0] = raft_entry{3, RAFT_COMMAND, {a, 5}, nullptr};
  entries[1] = raft_entry{4, RAFT_BARRIER, {b, 6}, nullptr};
  raft_message m{};
  m.type = RAFT_IO_APPEND_ENTRIES;
  // The fields are term 4, previous index 10 with term 3, leader commit 9, then the array and its
  // length.
  m.append_entries = raft_append_entries{4, 10, 3, 9, entries, 2};
  raft_message out;
  ASSERT_FALSE(decodeRaftMessage(encodeRaftMessage(m), out));
  ASSERT_EQ(out.append_entries.n_entries, 2u);
  EXPECT_EQ(out.append_entries.prev_log_index, 10u);
  EXPECT_EQ(out.append_entries.leader_commit, 9u);
  EXPECT_EQ(out.append_entries.entries[1].term, 4u);
  EXPECT_EQ(out.append_entries.entries[1].type, RAFT_BARRIER);
  EXPECT_EQ(std::string(static_cast<char*>(out.append_entries.entries[1].buf.base), 6), "second");
  // libraft treats entries with equal batch pointers as parts of one allocation, so both payloads
  // must lie in a single block that is freed once.
  EXPECT_EQ(out.append_entries.entries[0].batch, out.append_entries.entries[1].batch);
  releaseRaftMessage(out);
}

TEST(RaftCodec, InstallSnapshotAndSmallMessagesRoundTrip) {
  raft_message m{};
  m.type = RAFT_IO_INSTALL_SNAPSHOT;
  m.install_snapshot.term = 7;
  m.install_snapshot.last_index = 100;
  m.install_snapshot.last_term = 6;
  m.install_snapshot.conf_index = 40;
  raft_configuration_init(&m.install_snapshot.conf);
  raft_configuration_add(&m.install_snapshot.conf, 11, "10.0.0.1:8089", RAFT_VOTER);
  raft_configuration_add(&m.install_snapshot.conf, 12, "10.0.0.2:8089", RAFT_SPARE);
  char data[] = "snapshot-bytes";
  // sizeof counts the terminating zero, so the 15-byte array gives a 14-byte snapshot.
  m.install_snapshot.data = raft_buffer{data, sizeof data - 1};
  raft_message out;
  ASSERT_FALSE(decodeRaftMessage(encodeRaftMessage(m), out));
  EXPECT_EQ(out.install_snapshot.last_index, 100u);
  ASSERT_EQ(out.install_snapshot.conf.n, 2u);
  EXPECT_STREQ(out.install_snapshot.conf.servers[1].address, "10.0.0.2:8089");
  EXPECT_EQ(out.install_snapshot.conf.servers[1].role, RAFT_SPARE);
  EXPECT_EQ(std::string(static_cast<char*>(out.install_snapshot.data.base), out.install_snapshot.data.len),
            "snapshot-bytes");
  // The decoder saw only the encoded string, so out has a configuration and data of its own. The
  // source configuration is closed separately on the next line.
  releaseRaftMessage(out);
  raft_configuration_close(&m.install_snapshot.conf);

  raft_message vote{};
  vote.type = RAFT_IO_REQUEST_VOTE;
  // The two trailing flags are disrupt_leader and pre_vote. Both are set, so the check below fails
  // if either one is lost on the way.
  vote.request_vote = raft_request_vote{5, 99, 20, 4, true, true};
  ASSERT_FALSE(decodeRaftMessage(encodeRaftMessage(vote), out));
  EXPECT_EQ(out.request_vote.candidate_id, 99u);
  EXPECT_TRUE(out.request_vote.disrupt_leader && out.request_vote.pre_vote);

  raft_message result{};
  result.type = RAFT_IO_APPEND_ENTRIES_RESULT;
  result.append_entries_result = raft_append_entries_result{5, 0, 42};
  ASSERT_FALSE(decodeRaftMessage(encodeRaftMessage(result), out));
  EXPECT_EQ(out.append_entries_result.last_log_index, 42u);
}

TEST(RaftCodec, DamagedFramesAreRefused) {
  char a[] = "payload";
  raft_entry entry{3, RAFT_COMMAND, {a, 7}, nullptr};
  raft_message m{};
  m.type = RAFT_IO_APPEND_ENTRIES;
  m.append_entries = raft_append_entries{4, 10, 3, 9, &entry, 1};
  std::string frame = encodeRaftMessage(m);
  raft_message out;
  // Each case breaks one thing. By the layout that the helpers below write, the intact frame has
  // 37 bytes of message header, 17 of entry header and 7 of payload, 61 in all. The cut at 30
  // therefore falls inside the header, and the last case claims 0x7fffffff entries with no bytes
  // behind them.
  std::string cases[] = {
      frame.substr(0, frame.size() - 1),          // truncated data
      frame + "x",                                 // trailing bytes
      std::string(1, '\x63') + frame.substr(1),    // unknown type
      frame.substr(0, 30),                         // cut inside the header
      std::string("\x01") + std::string(32, '\0') + std::string("\xff\xff\xff\x7f", 4),  // absurd entry count
  };
  // The printed size tells the cases apart, as they are 60, 62, 61, 30 and 37 bytes long. No
  // releaseRaftMessage follows a refused decode, here or in the tests below.
  for (const std::string& c : cases) EXPECT_TRUE(decodeRaftMessage(c, out)) << c.size();
}

// Builds the 37 bytes that precede the entries: type, four zeroed 64-bit fields and the count in
// little-endian order, so a count of 2 becomes 02 00 00 00. The count is written as given, whether
// or not that many entries follow.
std::string appendEntriesHeader(uint32_t count) {
  std::string frame(1, static_cast<char>(RAFT_IO_APPEND_ENTRIES));
  frame += std::string(32, '\0');  // term, previous index and term, commit
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>(count >> (8 * i)));
  return frame;
}
// Appends 17 bytes: eight zeros, the type and a little-endian 64-bit length. The payload is left
// to the caller, which lets a test claim a length that the frame does not hold.
void appendEntryHeader(std::string& frame, int type, uint64_t length) {
  frame += std::string(8, '\0');
  frame.push_back(static_cast<char>(type));
  for (int i = 0; i < 8; ++i) frame.push_back(static_cast<char>(length >> (8 * i)));
}

TEST(RaftCodec, EntryLengthsThatWrapAroundAreRefused) {
  // Two lengths whose sum wraps to exactly the bytes that follow.
  std::string frame = appendEntriesHeader(2);
  // The largest 64-bit value plus 5 wraps around to 4, the size of "abcd". A decoder that only
  // compared the sum of the lengths with the bytes left would accept this frame and read far past
  // its end.
  appendEntryHeader(frame, RAFT_COMMAND, ~uint64_t{0});
  appendEntryHeader(frame, RAFT_COMMAND, 5);
  frame += "abcd";
  raft_message out;
  EXPECT_TRUE(decodeRaftMessage(frame, out));

  // Count, length and payload agree here, so the entry type is the one thing left to refuse.
  std::string typed = appendEntriesHeader(1);
  appendEntryHeader(typed, 9, 1);  // no such entry type
  typed += "x";
  EXPECT_TRUE(decodeRaftMessage(typed, out));
}

TEST(RaftCodec, DamagedSnapshotConfigurationsAreRefused) {
  // Writes exactly one server whatever count says, with a 16-bit little-endian address length.
  // With the address "a:1" the frame is 59 bytes long.
  auto install = [](uint64_t id, int role, const std::string& address, uint32_t count = 1) {
    std::string frame(1, static_cast<char>(RAFT_IO_INSTALL_SNAPSHOT));
    frame += std::string(32, '\0');
    for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>(count >> (8 * i)));
    for (int i = 0; i < 8; ++i) frame.push_back(static_cast<char>(id >> (8 * i)));
    frame.push_back(static_cast<char>(role));
    frame.push_back(static_cast<char>(address.size()));
    frame.push_back(static_cast<char>(address.size() >> 8));
    frame += address;
    frame += std::string(8, '\0');  // no data
    return frame;
  };
  raft_message out;
  // The intact frame has to decode first. Otherwise the refusals below could come from a mistake
  // in the builder and not from the one value each case changes.
  ASSERT_FALSE(decodeRaftMessage(install(1, RAFT_VOTER, "a:1"), out));
  releaseRaftMessage(out);
  // The address with a zero inside is built with an explicit length of 5. Without it the string
  // would end at the zero and become the valid "a:1".
  struct Case {
    const char* name;
    std::string frame;
  } cases[] = {
      {"zero id", install(0, RAFT_VOTER, "a:1")},
      {"unknown role", install(1, 7, "a:1")},
      {"empty address", install(1, RAFT_VOTER, "")},
      {"zero inside the address", install(1, RAFT_VOTER, std::string("a:1\0b", 5))},
      {"more servers than bytes", install(1, RAFT_VOTER, "a:1", 1000000)},
  };
  for (const Case& c : cases) EXPECT_TRUE(decodeRaftMessage(c.frame, out)) << c.name;
}

// Stream layer and handshake.

struct Received {
  // Guards frames, fromAddress and observe. Tests hold it while they read frames that a transport
  // may still be adding to.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> frames;  // sender, frame
  // Runs parallel to frames: element i tells whether the transport accepted the sender's claimed
  // address for frames[i].
  std::vector<bool> fromAddress;
  std::function<void()> observe;  // called on the delivering thread for every frame
  // Returns true once at least n frames are in, and false after five seconds. More than n may have
  // arrived, so tests that need an exact count check the size as well. The caller must not hold
  // mu, which is not recursive.
  bool waitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return frames.size() >= n; });
  }
  // The delivery callback that records every frame a transport hands over.
  auto sink() {
    // The callback keeps a pointer to this object, so the Received must stay in place for as long
    // as a transport can deliver into it.
    return [this](const RaftSender& sender, std::string frame) {
      std::lock_guard lock(mu);
      // Runs with mu held and before the frame is recorded. Whatever observe counts is therefore
      // complete once waitFor sees the frame, but observe itself must not lock mu.
      if (observe) observe();
      fromAddress.push_back(sender.fromAddress);
      frames.emplace_back(sender.address, std::move(frame));
      cv.notify_all();
    };
  }
};

// Sends and waits for the frame's result.
int sendAndWait(RaftTransport& transport, const std::string& to, std::string frame) {
  // Blocks until the transport reports a status, without a deadline of its own. A second status
  // for the same frame would make set_value throw.
  std::promise<int> done;
  transport.send(to, std::move(frame), [&](int status) { done.set_value(status); });
  return done.get_future().get();
}

// One node on the loopback interface: a listener, its transport and what it received. The
// constructor overwrites localAddress and secret in the options, so callers leave those two empty
// and set only the limits, the timeout or the writer.
struct Endpoint {
  std::shared_ptr<TcpRaftListener> listener;
  std::unique_ptr<RaftTransport> transport;
  Received received;
  Endpoint(iopool::IoPool& pool, const std::string& secret, RaftTransport::Options options = {.localAddress = {}, .secret = {}, .timeout = 2000ms},
           std::shared_ptr<RaftDialer> dialer = makeTcpRaftDialer(nullptr)) {
    // Port 0 lets the system choose a free port. The address is read back from the listener
    // because peers dial it and see it as this node's name.
    listener = *TcpRaftListener::listen(pool.executor(), "127.0.0.1:0");
    options.localAddress = listener->address();
    options.secret = secret;
    // All members exist before the constructor body runs, so the sink can already point into
    // received here.
    transport = std::make_unique<RaftTransport>(pool.executor(), listener, dialer, options,
                                                received.sink());
    transport->start();
  }
  // The transport is closed by hand because received is declared last and thus destroyed first,
  // while the sink still refers to it.
  ~Endpoint() {
    transport->close();
    listener->close();
  }
  int send(const std::string& to, std::string frame) { return sendAndWait(*transport, to, std::move(frame)); }
};

TEST(RaftTransport, DialWritesTheHeaderByteFirst) {
  iopool::IoPool pool(1);
  asio::ip::tcp::acceptor acceptor(pool.context(), {asio::ip::make_address("127.0.0.1"), 0});
  std::string address = tcp::formatEndpoint(acceptor.local_endpoint());
  auto dialer = makeTcpRaftDialer(nullptr);
  // The dial runs on the pool because accept below blocks the test's own thread.
  auto conn = asio::co_spawn(pool.context(), dialer->dial(address, 2000ms), asio::use_future);
  asio::ip::tcp::socket peer = acceptor.accept();
  // Held to the end: the connection stays open while the peer reads.
  auto dialled = conn.get();
  ASSERT_TRUE(dialled);
  unsigned char first = 0;
  // The read takes the first byte on the wire, before any handshake data. A cluster port shared by
  // several protocols chooses the receiver by it, as TlsEndpoint does with mux->listen.
  asio::read(peer, asio::buffer(&first, 1));
  EXPECT_EQ(first, kMuxHeader);
}

TEST(RaftTransport, DialToNothingFails) {
  iopool::IoPool pool(1);
  asio::ip::tcp::acceptor acceptor(pool.context(), {asio::ip::make_address("127.0.0.1"), 0});
  std::string address = tcp::formatEndpoint(acceptor.local_endpoint());
  // The port was free a moment ago and nobody listens on it now, so the connection attempt meets a
  // real but closed port.
  acceptor.close();
  auto dialer = makeTcpRaftDialer(nullptr);
  EXPECT_FALSE(asio::co_spawn(pool.context(), dialer->dial(address, 2000ms), asio::use_future).get());
}

TEST(RaftTransport, FramesArriveInOrderNamingTheSender) {
  iopool::IoPool pool(2);
  Endpoint a(pool, "secret"), b(pool, "secret");
  for (int i = 0; i < 50; ++i) EXPECT_EQ(a.send(b.listener->address(), "frame" + std::to_string(i)), 0);
  // A status of 0 is the sender's result only. The receiver records the frame on another thread,
  // so its arrival is waited for separately.
  ASSERT_TRUE(b.received.waitFor(50));
  std::lock_guard lock(b.received.mu);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(b.received.frames[i].first, a.listener->address());
    EXPECT_EQ(b.received.frames[i].second, "frame" + std::to_string(i));
  }
}

// A thread of its own running an I/O context, as the Raft thread does.
struct WriterThread {
  // Declaration order matters: the thread enters run() as soon as it is constructed, so the
  // context and the work guard must exist by then. Without the guard run() would return at once
  // for lack of work.
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
  std::thread thread{[this] { context.run(); }};
  bool isCurrent() const { return std::this_thread::get_id() == thread.get_id(); }
  // Dropping the guard lets run() return once nothing is pending. A read still waiting on this
  // context would keep join from returning, so endpoints that use it must close first.
  ~WriterThread() {
    work.reset();
    thread.join();
  }
};

// Frames of very different sizes written back to back arrive whole and in
// order, however the reads cut the stream: small ones many to a read, large
// ones over many reads, each starting where the one before it ended.
TEST(RaftTransport, FramesOfMixedSizesArriveWhole) {
  iopool::IoPool pool(2);
  Endpoint a(pool, "secret"), b(pool, "secret");
  std::vector<std::string> frames;
  // Nine frames of 1449656 bytes in total, with tiny ones set between large ones so that frame
  // borders fall at many different places in the stream.
  for (size_t size : {size_t{1}, size_t{70000}, size_t{3}, size_t{1} << 20, size_t{5}, size_t{65532}, size_t{65536},
                      size_t{2}, size_t{200001}}) {
    std::string frame(size, '\0');
    // The alphabet starts one letter later in each frame, so the third frame reads "cde". Bytes
    // that are shifted or taken from a neighbouring frame no longer match.
    for (size_t i = 0; i < size; ++i) frame[i] = static_cast<char>('a' + (i + frames.size()) % 26);
    frames.push_back(std::move(frame));
  }
  std::vector<std::future<int>> written;
  for (const std::string& f : frames) {
    // A promise can only be moved. Sharing it keeps the callback copyable and the promise alive
    // until the status comes.
    auto done = std::make_shared<std::promise<int>>();
    written.push_back(done->get_future());
    // Unlike sendAndWait, this does not wait for a result before the next send, so frames can pile
    // up behind one another.
    a.transport->send(b.listener->address(), f, [done](int status) { done->set_value(status); });
  }
  for (auto& w : written) EXPECT_EQ(w.get(), 0);
  ASSERT_TRUE(b.received.waitFor(frames.size()));
  std::lock_guard lock(b.received.mu);
  ASSERT_EQ(b.received.frames.size(), frames.size());
  // Comparing inside EXPECT_TRUE reports the frame's index on a mismatch, not up to a megabyte of
  // text.
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_TRUE(b.received.frames[i].second == frames[i]) << "frame " << i;
}

// The Raft thread hands its frames to the transport and has them written
// from that same thread: every write completes there, in order.
TEST(RaftTransport, AWriterExecutorDialsAndWritesOnItsOwnThread) {
  iopool::IoPool pool(2);
  WriterThread writer;
  constexpr int kFrames = 200;
  // The counters and the promise live outside the block below, so callbacks that run while the
  // endpoints close still find them.
  std::atomic<int> written{0}, onWriter{0}, finished{0};
  std::promise<void> all;
  {
    RaftTransport::Options options{.localAddress = {}, .secret = {}, .timeout = 2000ms};
    options.writer = writer.context.get_executor();
    Endpoint a(pool, "secret", options), b(pool, "secret");
    // The sends are posted so that they too come from the writer thread. The lambda refers to
    // locals of this block, and the wait below holds the block open until the callbacks have run.
    asio::post(writer.context, [&] {
      for (int i = 0; i < kFrames; ++i) {
        a.transport->send(b.listener->address(), "frame" + std::to_string(i), [&](int status) {
          if (status == 0) ++written;
          if (writer.isCurrent()) ++onWriter;
          // This stays last: when the promise is set, the other two counters already include every
          // frame. The count equals kFrames once, so set_value runs once.
          if (++finished == kFrames) all.set_value();
        });
      }
    });
    EXPECT_EQ(all.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(written.load(), kFrames);
    EXPECT_EQ(onWriter.load(), kFrames);
    EXPECT_TRUE(b.received.waitFor(kFrames));
    std::lock_guard lock(b.received.mu);
    EXPECT_EQ(b.received.frames.size(), size_t{kFrames});
    for (size_t i = 0; i < b.received.frames.size(); ++i)
      EXPECT_EQ(b.received.frames[i].second, "frame" + std::to_string(i));
  }  // the transports close while the writer thread still runs
}

// Frames from a peer are read on the receiver's writer thread once the
// handshake is done, and handed over there in order.
TEST(RaftTransport, AWriterExecutorReadsAcceptedConnectionsOnItsOwnThread) {
  iopool::IoPool pool(2);
  WriterThread writer;
  constexpr int kFrames = 200;
  std::atomic<int> onWriter{0};
  {
    RaftTransport::Options options{.localAddress = {}, .secret = {}, .timeout = 2000ms};
    options.writer = writer.context.get_executor();
    // Only b has the writer executor here. The sender uses the pool, so the counter measures the
    // receiving side alone.
    Endpoint a(pool, "secret"), b(pool, "secret", options);
    {
      // The sink reads observe under the same mutex. The lock ends with this inner block, before
      // frames arrive that need it.
      std::lock_guard lock(b.received.mu);
      b.received.observe = [&] {
        if (writer.isCurrent()) ++onWriter;
      };
    }
    for (int i = 0; i < kFrames; ++i) EXPECT_EQ(a.send(b.listener->address(), "frame" + std::to_string(i)), 0);
    ASSERT_TRUE(b.received.waitFor(kFrames));
    EXPECT_EQ(onWriter.load(), kFrames);
    std::lock_guard lock(b.received.mu);
    for (int i = 0; i < kFrames; ++i) {
      EXPECT_EQ(b.received.frames[i].first, a.listener->address());
      EXPECT_EQ(b.received.frames[i].second, "frame" + std::to_string(i));
    }
  }  // closing ends the reads that moved to the writer thread while it still runs
}

TEST(RaftTransport, WrongSecretIsRefusedBothWays) {
  iopool::IoPool pool(2);
  Endpoint a(pool, "secret"), b(pool, "other"), open(pool, "");
  // The three sends cover two different secrets, a dialler without a secret, and a dialler whose
  // peer has none. A missing secret on either side does not switch the check off.
  EXPECT_EQ(a.send(b.listener->address(), "hello"), RAFT_NOCONNECTION);
  EXPECT_EQ(open.send(a.listener->address(), "hello"), RAFT_NOCONNECTION);
  EXPECT_EQ(a.send(open.listener->address(), "hello"), RAFT_NOCONNECTION);
  std::this_thread::sleep_for(50ms);  // nothing may trickle in afterwards
  std::lock_guard lock(b.received.mu);
  EXPECT_TRUE(b.received.frames.empty());
  EXPECT_TRUE(a.received.frames.empty());
  EXPECT_TRUE(open.received.frames.empty());
}

TEST(RaftTransport, CancelledSendsReportCancelled) {
  iopool::IoPool pool(2);
  Endpoint a(pool, "s"), b(pool, "s");
  a.transport->cancelAll();
  // cancelAll also covers frames sent after it: this send ends as cancelled although b is
  // reachable and shares the secret.
  EXPECT_EQ(a.send(b.listener->address(), "late"), RAFT_CANCELED);
}

// Equal input gives an equal code, and each unequal check changes one thing. The role matters
// because one side's proof must not pass as the other's, and swapping the third and fourth
// arguments must change the result too.
TEST(RaftTransport, HandshakeMacDependsOnEverything) {
  std::string base = raftHandshakeMac("k", "client", "n1", "n2", "a:1");
  EXPECT_EQ(base.size(), 32u);
  EXPECT_EQ(base, raftHandshakeMac("k", "client", "n1", "n2", "a:1"));
  EXPECT_NE(base, raftHandshakeMac("K", "client", "n1", "n2", "a:1"));
  EXPECT_NE(base, raftHandshakeMac("k", "server", "n1", "n2", "a:1"));
  EXPECT_NE(base, raftHandshakeMac("k", "client", "n2", "n1", "a:1"));
  EXPECT_NE(base, raftHandshakeMac("k", "client", "n1", "n2", "a:2"));
}

// Hostile peers and stalls.

TEST(RaftTransport, FrameAboveTheLimitEndsTheConnectionUnbuffered) {
  iopool::IoPool pool(2);
  Endpoint b(pool, "s", {.localAddress = {}, .secret = {}, .timeout = 2000ms, .maxFrameBytes = 1024});
  testing::RawPeer peer(pool.context(), "127.0.0.1", b.listener->address(), "s", "127.0.0.1:1");
  ASSERT_TRUE(peer.ok());
  ASSERT_TRUE(peer.writeFrame("small"));
  ASSERT_TRUE(b.received.waitFor(1));
  // Only the length is sent: the node must not wait for the body.
  ASSERT_TRUE(peer.writeFrame(1025, ""));
  // 1025 is one byte above the limit of 1024, so the length alone has to end the connection.
  EXPECT_TRUE(peer.closedByPeer());
  std::lock_guard lock(b.received.mu);
  EXPECT_EQ(b.received.frames.size(), 1u);
}

TEST(RaftTransport, SenderCountsAsItsAddressOnlyFromThatHost) {
  iopool::IoPool pool(2);
  // Both secrets are empty, so the handshake accepts every peer here and the address check alone
  // tells the senders apart.
  Endpoint a(pool, ""), b(pool, "");
  ASSERT_EQ(a.send(b.listener->address(), "true claim"), 0);
  // Another host on the loopback network claims to be a.
  testing::RawPeer spoof(pool.context(), "127.0.0.2", b.listener->address(), "", a.listener->address());
  ASSERT_TRUE(spoof.ok());
  ASSERT_TRUE(spoof.writeFrame("false claim"));
  // A name that resolves to the connection's host counts.
  testing::RawPeer named(pool.context(), "127.0.0.1", b.listener->address(), "", "localhost:1");
  ASSERT_TRUE(named.ok());
  ASSERT_TRUE(named.writeFrame("named"));
  ASSERT_TRUE(b.received.waitFor(3));
  std::lock_guard lock(b.received.mu);
  // The three frames come over separate connections and may arrive in any order, so they are
  // looked up by their text.
  std::map<std::string, bool> from;
  for (size_t i = 0; i < b.received.frames.size(); ++i) from[b.received.frames[i].second] = b.received.fromAddress[i];
  EXPECT_TRUE(from.at("true claim"));
  // The frame with the false claim is still delivered; only its flag differs. Had it been dropped,
  // waitFor(3) above would have failed.
  EXPECT_FALSE(from.at("false claim"));
  EXPECT_TRUE(from.at("named"));
}

TEST(RaftTransport, FramesAboveTheLimitAreNotSent) {
  iopool::IoPool pool(2);
  Endpoint a(pool, "s", {.localAddress = {}, .secret = {}, .timeout = 2000ms, .maxFrameBytes = 16}), b(pool, "s");
  // The limit is inclusive: 17 bytes are refused by the sender and 16 go through. The second send
  // also shows that a refused frame does not block later ones.
  EXPECT_EQ(a.send(b.listener->address(), std::string(17, 'x')), RAFT_NOCONNECTION);
  EXPECT_EQ(a.send(b.listener->address(), std::string(16, 'x')), 0);
}

// Dials that hang until the test lets them fail.
struct HangingDialer : RaftDialer {
  // Shared by all dials of this object. Closing it wakes those that wait, and each then fails, so
  // this dialer never yields a connection. It ignores the timeout it is given.
  sync::SignalPtr release = sync::makeSignal();
  std::atomic<int> dials{0};
  asio::awaitable<Result<tcp::ConnPtr>> dial(const std::string&, std::chrono::milliseconds) override {
    ++dials;
    co_await sync::async_wait(release, asio::use_awaitable);
    co_return fail(Error::message("released"));
  }
};

TEST(RaftTransport, QueueForASlowPeerIsBounded) {
  iopool::IoPool pool(2);
  auto dialer = std::make_shared<HangingDialer>();
  Endpoint a(pool, "s", {.localAddress = {}, .secret = {}, .timeout = 2000ms, .maxQueuedBytes = 100}, dialer);
  std::promise<int> first, second, third;
  a.transport->send("127.0.0.1:1", std::string(60, 'a'), [&](int s) { first.set_value(s); });
  // Once the dial has begun, the first frame is known to be waiting on it before the others are
  // queued.
  ASSERT_TRUE(testsupport::waitUntil([&] { return dialer->dials > 0; }, 10s));
  a.transport->send("127.0.0.1:1", std::string(60, 'b'), [&](int s) { second.set_value(s); });
  a.transport->send("127.0.0.1:1", std::string(60, 'c'), [&](int s) { third.set_value(s); });
  // No two frames of 60 bytes fit into 100, so the third is refused whether or not the first still
  // counts towards the limit. Were it queued instead, this get would hang, since the dial is
  // released only afterwards.
  EXPECT_EQ(third.get_future().get(), RAFT_NOCONNECTION);  // at once, while the dial still hangs
  dialer->release->close();
  EXPECT_EQ(first.get_future().get(), RAFT_NOCONNECTION);
  EXPECT_EQ(second.get_future().get(), RAFT_NOCONNECTION);
}

TEST(RaftTransport, CloseAbandonsDialsAndHandshakes) {
  iopool::IoPool pool(2);
  // A peer that accepts and then never answers the handshake, like a
  // stopped process whose kernel still completes connections.
  asio::ip::tcp::acceptor silent(pool.context(), {asio::ip::make_address("127.0.0.1"), 0});
  auto dialer = std::make_shared<HangingDialer>();
  // The first round hangs in the handshake with the silent peer, the second inside the dialer.
  for (bool hangInDial : {false, true}) {
    auto transport = std::make_unique<Endpoint>(
        pool, "s", RaftTransport::Options{.localAddress = {}, .secret = {}, .timeout = 60000ms},
        hangInDial ? std::shared_ptr<RaftDialer>(dialer) : makeTcpRaftDialer(nullptr));
    std::promise<int> done;
    transport->transport->send(tcp::formatEndpoint(silent.local_endpoint()), "hello",
                               [&](int s) { done.set_value(s); });
    // Gives the send time to reach the dial or handshake, so that close interrupts work already
    // under way.
    std::this_thread::sleep_for(100ms);
    auto started = std::chrono::steady_clock::now();
    // The Endpoint's destructor closes the transport again, so close has to bear a second call.
    transport->transport->close();
    // Far below the 60 s the dial or handshake would take to time out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << hangInDial;
    EXPECT_EQ(done.get_future().get(), RAFT_CANCELED);
  }
  // Lets the abandoned dial coroutine run to its end while the pool still exists.
  dialer->release->close();
}

// With HTTPS on, Raft connections run TLS: the cluster port's multiplexer
// terminates it before the header byte, the dialler verifies the server.
struct TlsEndpoint {
  std::shared_ptr<tcp::Mux> mux = tcp::NewMux();
  std::string address;
  std::unique_ptr<RaftTransport> transport;
  Received received;
  TlsEndpoint(iopool::IoPool& pool, asio::ssl::context& server, asio::ssl::context* client) {
    asio::ip::tcp::acceptor acceptor(pool.context(), {asio::ip::make_address("127.0.0.1"), 0});
    address = tcp::formatEndpoint(acceptor.local_endpoint());
    // The header byte is registered with the multiplexer before serving starts, so no early
    // connection finds it unclaimed.
    auto listener = makeMuxRaftListener(mux->listen(kMuxHeader));
    // The coroutine owns a share of the mux and the acceptor itself, but only refers to the server
    // context, which must outlive the serving.
    asio::co_spawn(
        pool.executor(),
        [m = mux, &server, a = std::move(acceptor)]() mutable -> asio::awaitable<void> {
          co_await m->serve(std::move(a), &server);
        },
        asio::detached);
    RaftTransport::Options options{address, "secret", 2000ms};
    // A null client context makes this node dial in plain TCP, while its own port still speaks
    // TLS.
    transport = std::make_unique<RaftTransport>(pool.executor(), listener, makeTcpRaftDialer(client), options,
                                                received.sink());
    transport->start();
  }
  ~TlsEndpoint() {
    // As in Endpoint, the transport stops before received is destroyed. Closing the mux listener
    // then ends the accept side.
    transport->close();
    mux->closeListener();
  }
  int send(const std::string& to, std::string frame) { return sendAndWait(*transport, to, std::move(frame)); }
};

TEST(RaftTransport, TlsCarriesFramesBothWaysAndRefusesPlainDials) {
  iopool::IoPool pool(2);
  // The endpoints keep references to both contexts, so these are declared first and destroyed
  // later.
  auto server = testsupport::serverContext();
  auto client = testsupport::verifyingClientContext();
  TlsEndpoint a(pool, *server, client.get()), b(pool, *server, client.get());
  for (int i = 0; i < 10; ++i) ASSERT_EQ(a.send(b.address, "to-b" + std::to_string(i)), 0);
  ASSERT_EQ(b.send(a.address, "to-a"), 0);
  ASSERT_TRUE(b.received.waitFor(10));
  ASSERT_TRUE(a.received.waitFor(1));
  {
    std::lock_guard lock(b.received.mu);
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(b.received.frames[i].first, a.address);
      EXPECT_EQ(b.received.frames[i].second, "to-b" + std::to_string(i));
    }
  }
  {
    std::lock_guard lock(a.received.mu);
    EXPECT_EQ(a.received.frames[0], std::make_pair(b.address, std::string("to-a")));
  }

  // A node dialling without TLS gets nowhere, and a TLS dial to a plain port fails too.
  TlsEndpoint plain(pool, *server, nullptr);
  // All nodes here share one secret, so TLS on one side only is what makes this send and the next
  // one fail.
  EXPECT_EQ(plain.send(a.address, "clear"), RAFT_NOCONNECTION);
  Endpoint open(pool, "secret");
  EXPECT_EQ(a.send(open.listener->address(), "tls-to-plain"), RAFT_NOCONNECTION);
  std::lock_guard lock(a.received.mu);
  // Still only "to-a": nothing of the plain dial was delivered as a frame.
  EXPECT_EQ(a.received.frames.size(), 1u);
}

}  // namespace
}  // namespace korvand::meta::consensus
