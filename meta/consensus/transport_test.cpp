#include <condition_variable>
#include <cstring>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "meta/consensus/codec.h"
#include "meta/consensus/transport.h"
#include "pkg/iopool/iopool.h"
#include "tcp/test_support.h"

namespace korvand::meta::consensus {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Wire form of libraft's messages.

TEST(RaftCodec, AppendEntriesRoundTripSharesOneBatch) {
  char a[] = "first", b[] = "second";
  raft_entry entries[2] = {};
  entries[0] = raft_entry{3, RAFT_COMMAND, {a, 5}, nullptr};
  entries[1] = raft_entry{4, RAFT_BARRIER, {b, 6}, nullptr};
  raft_message m{};
  m.type = RAFT_IO_APPEND_ENTRIES;
  m.append_entries = raft_append_entries{4, 10, 3, 9, entries, 2};
  raft_message out;
  ASSERT_FALSE(decodeRaftMessage(encodeRaftMessage(m), out));
  ASSERT_EQ(out.append_entries.n_entries, 2u);
  EXPECT_EQ(out.append_entries.prev_log_index, 10u);
  EXPECT_EQ(out.append_entries.leader_commit, 9u);
  EXPECT_EQ(out.append_entries.entries[1].term, 4u);
  EXPECT_EQ(out.append_entries.entries[1].type, RAFT_BARRIER);
  EXPECT_EQ(std::string(static_cast<char*>(out.append_entries.entries[1].buf.base), 6), "second");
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
  m.install_snapshot.data = raft_buffer{data, sizeof data - 1};
  raft_message out;
  ASSERT_FALSE(decodeRaftMessage(encodeRaftMessage(m), out));
  EXPECT_EQ(out.install_snapshot.last_index, 100u);
  ASSERT_EQ(out.install_snapshot.conf.n, 2u);
  EXPECT_STREQ(out.install_snapshot.conf.servers[1].address, "10.0.0.2:8089");
  EXPECT_EQ(out.install_snapshot.conf.servers[1].role, RAFT_SPARE);
  EXPECT_EQ(std::string(static_cast<char*>(out.install_snapshot.data.base), out.install_snapshot.data.len),
            "snapshot-bytes");
  releaseRaftMessage(out);
  raft_configuration_close(&m.install_snapshot.conf);

  raft_message vote{};
  vote.type = RAFT_IO_REQUEST_VOTE;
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
  std::string cases[] = {
      frame.substr(0, frame.size() - 1),          // truncated data
      frame + "x",                                 // trailing bytes
      std::string(1, '\x63') + frame.substr(1),    // unknown type
      frame.substr(0, 30),                         // cut inside the header
      std::string("\x01") + std::string(32, '\0') + std::string("\xff\xff\xff\x7f", 4),  // absurd entry count
  };
  for (const std::string& c : cases) EXPECT_TRUE(decodeRaftMessage(c, out)) << c.size();
}

// Stream layer and handshake.

struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> frames;  // sender, frame
  bool waitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return frames.size() >= n; });
  }
};

struct Endpoint {
  std::shared_ptr<TcpRaftListener> listener;
  std::unique_ptr<RaftTransport> transport;
  Received received;
  Endpoint(iopool::IoPool& pool, const std::string& secret) {
    listener = *TcpRaftListener::listen(pool.executor(), "127.0.0.1:0");
    RaftTransport::Options options{listener->address(), secret, 2000ms};
    transport = std::make_unique<RaftTransport>(pool.executor(), listener, makeTcpRaftDialer(nullptr), options,
                                                [this](const std::string& sender, std::string frame) {
                                                  std::lock_guard lock(received.mu);
                                                  received.frames.emplace_back(sender, std::move(frame));
                                                  received.cv.notify_all();
                                                });
    transport->start();
  }
  ~Endpoint() {
    transport->close();
    listener->close();
  }
  // Sends and waits for the frame's result.
  int send(const std::string& to, std::string frame) {
    std::promise<int> done;
    transport->send(to, std::move(frame), [&](int status) { done.set_value(status); });
    return done.get_future().get();
  }
};

TEST(RaftTransport, DialWritesTheHeaderByteFirst) {
  iopool::IoPool pool(1);
  asio::ip::tcp::acceptor acceptor(pool.context(), {asio::ip::make_address("127.0.0.1"), 0});
  std::string address = tcp::formatEndpoint(acceptor.local_endpoint());
  auto dialer = makeTcpRaftDialer(nullptr);
  auto conn = asio::co_spawn(pool.context(), dialer->dial(address, 2000ms), asio::use_future);
  asio::ip::tcp::socket peer = acceptor.accept();
  ASSERT_TRUE(conn.get());
  unsigned char first = 0;
  asio::read(peer, asio::buffer(&first, 1));
  EXPECT_EQ(first, kMuxHeader);
}

TEST(RaftTransport, DialToNothingFails) {
  iopool::IoPool pool(1);
  asio::ip::tcp::acceptor acceptor(pool.context(), {asio::ip::make_address("127.0.0.1"), 0});
  std::string address = tcp::formatEndpoint(acceptor.local_endpoint());
  acceptor.close();
  auto dialer = makeTcpRaftDialer(nullptr);
  EXPECT_FALSE(asio::co_spawn(pool.context(), dialer->dial(address, 2000ms), asio::use_future).get());
}

TEST(RaftTransport, FramesArriveInOrderNamingTheSender) {
  iopool::IoPool pool(2);
  Endpoint a(pool, "secret"), b(pool, "secret");
  for (int i = 0; i < 50; ++i) EXPECT_EQ(a.send(b.listener->address(), "frame" + std::to_string(i)), 0);
  ASSERT_TRUE(b.received.waitFor(50));
  std::lock_guard lock(b.received.mu);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(b.received.frames[i].first, a.listener->address());
    EXPECT_EQ(b.received.frames[i].second, "frame" + std::to_string(i));
  }
}

TEST(RaftTransport, WrongSecretIsRefusedBothWays) {
  iopool::IoPool pool(2);
  Endpoint a(pool, "secret"), b(pool, "other"), open(pool, "");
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
  EXPECT_EQ(a.send(b.listener->address(), "late"), RAFT_CANCELED);
}

TEST(RaftTransport, HandshakeMacDependsOnEverything) {
  std::string base = raftHandshakeMac("k", "client", "n1", "n2", "a:1");
  EXPECT_EQ(base.size(), 32u);
  EXPECT_EQ(base, raftHandshakeMac("k", "client", "n1", "n2", "a:1"));
  EXPECT_NE(base, raftHandshakeMac("K", "client", "n1", "n2", "a:1"));
  EXPECT_NE(base, raftHandshakeMac("k", "server", "n1", "n2", "a:1"));
  EXPECT_NE(base, raftHandshakeMac("k", "client", "n2", "n1", "a:1"));
  EXPECT_NE(base, raftHandshakeMac("k", "client", "n1", "n2", "a:2"));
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
    auto listener = makeMuxRaftListener(mux->listen(kMuxHeader));
    asio::co_spawn(
        pool.executor(),
        [m = mux, &server, a = std::move(acceptor)]() mutable -> asio::awaitable<void> {
          co_await m->serve(std::move(a), &server);
        },
        asio::detached);
    RaftTransport::Options options{address, "secret", 2000ms};
    transport = std::make_unique<RaftTransport>(pool.executor(), listener, makeTcpRaftDialer(client), options,
                                                [this](const std::string& sender, std::string frame) {
                                                  std::lock_guard lock(received.mu);
                                                  received.frames.emplace_back(sender, std::move(frame));
                                                  received.cv.notify_all();
                                                });
    transport->start();
  }
  ~TlsEndpoint() {
    transport->close();
    mux->closeListener();
  }
  int send(const std::string& to, std::string frame) {
    std::promise<int> done;
    transport->send(to, std::move(frame), [&](int status) { done.set_value(status); });
    return done.get_future().get();
  }
};

TEST(RaftTransport, TlsCarriesFramesBothWaysAndRefusesPlainDials) {
  iopool::IoPool pool(2);
  auto server = tcp::testing::serverContext();
  auto client = tcp::testing::verifyingClientContext();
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
  EXPECT_EQ(plain.send(a.address, "clear"), RAFT_NOCONNECTION);
  Endpoint open(pool, "secret");
  EXPECT_EQ(a.send(open.listener->address(), "tls-to-plain"), RAFT_NOCONNECTION);
  std::lock_guard lock(a.received.mu);
  EXPECT_EQ(a.received.frames.size(), 1u);
}

}  // namespace
}  // namespace korvand::meta::consensus
