#include "tcp/mux.h"

#include <sys/resource.h>
#include <unistd.h>

#include <future>
#include <regex>
#include <set>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "pkg/iopool/iopool.h"
#include "tcp/dial.h"
#include "tcp/socket_conn.h"
#include "tests/support/network.h"
#include "tcp/testing/memory_conn.h"
#include "tcp/timeout.h"

namespace korvand::tcp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::LogCapture;
using testsupport::RawClient;
using Clock = std::chrono::steady_clock;

// Serves a Mux on a loopback port of a two-thread pool and logs into memory.
class MuxTest : public ::testing::Test {
 protected:
  void TearDown() override {
    mux->closeListener();
    if (served.valid()) {
      EXPECT_EQ(served.wait_for(20s), std::future_status::ready);
    }
  }

  void serve(std::chrono::nanoseconds timeout = 10s, asio::ssl::context* tls = nullptr) {
    mux->setTimeout(timeout);
    mux->setLogger(logs.logger());
    auto acceptor = testsupport::loopbackAcceptor(pool.executor());
    address = formatEndpoint(acceptor.local_endpoint());
    served = asio::co_spawn(pool.executor(), mux->serve(std::move(acceptor), tls), asio::use_future);
  }

  std::future<Result<ConnPtr>> accept(const ListenerPtr& listener) {
    return asio::co_spawn(pool.executor(), listener->accept(), asio::use_future);
  }

  // Accepts with a limit, so that a routing fault fails the test instead of
  // hanging it.
  ConnPtr accepted(const ListenerPtr& listener) {
    auto pending = accept(listener);
    if (pending.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "no connection accepted";
      listener->close();
      return nullptr;
    }
    auto conn = pending.get();
    if (!conn) ADD_FAILURE() << conn.error().text();
    return conn ? *conn : nullptr;
  }

  std::string read(const ConnPtr& conn, std::size_t n) {
    std::string bytes(n, '\0');
    Error err = pool.runSync(conn->readFull(asio::buffer(bytes)));
    EXPECT_TRUE(err.ok()) << err.text();
    return bytes;
  }

  iopool::IoPool pool{2};
  LogCapture logs;
  MuxPtr mux = NewMux();
  std::future<Error> served;
  std::string address;
};

// "[tcp] " then the local date and time, then the message.
void expectLogLine(const std::string& line, const std::string& message) {
  std::regex form(R"(\[tcp\] \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n)");
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(line, parts, form)) << line;
  EXPECT_EQ(parts[1].str(), message);
}

// ---- Routing by header byte ----

TEST_F(MuxTest, ConnectionReachesTheListenerOfItsHeaderByteWithTheByteConsumed) {
  auto raft = mux->listen(8);
  auto rpc = mux->listen(4);
  serve();

  RawClient toRaft(address), toRpc(address);
  toRaft.send(std::string("\x08raft", 5));
  toRpc.send(std::string("\x04rpc", 4));
  auto raftConn = accepted(raft);
  auto rpcConn = accepted(rpc);
  ASSERT_TRUE(raftConn && rpcConn);
  EXPECT_EQ(read(raftConn, 4), "raft");
  EXPECT_EQ(read(rpcConn, 3), "rpc");
  EXPECT_EQ(raftConn->remoteAddress(), toRaft.localAddress());
  EXPECT_FALSE(raftConn->isTLS());

  // The consumer owns the connection: what it writes reaches the client.
  ASSERT_TRUE(pool.runSync(raftConn->writeAll(asio::buffer(std::string("ok")))).ok());
  EXPECT_EQ(toRaft.readExactly(2), "ok");
}

TEST_F(MuxTest, UnregisteredByteWithoutDefaultListenerIsClosedAtOnceAndLogged) {
  mux->listen(8);
  serve(10s);
  RawClient client(address);
  auto started = Clock::now();
  client.send(std::string("\x09more", 5));
  EXPECT_TRUE(client.readUntilClosed().closed);
  EXPECT_LT(Clock::now() - started, 5s);
  expectLogLine(logs.waitFor("handler not registered"),
                "tcp.Mux: handler not registered: 9. Connection from " + client.localAddress() + " closed");
}

TEST_F(MuxTest, ClientThatSendsNoByteIsClosedWhenTheHeaderLimitPasses) {
  mux->listen(8);
  serve(200ms);
  auto started = Clock::now();  // before the connection: the limit runs from the accept
  RawClient client(address);
  EXPECT_TRUE(client.readUntilClosed().closed);
  EXPECT_GE(Clock::now() - started, 200ms);
  expectLogLine(logs.waitFor("cannot read header byte"), "tcp.Mux: cannot read header byte: i/o timeout");
}

TEST_F(MuxTest, ClientThatHangsUpBeforeItsByteIsLogged) {
  serve();
  RawClient(address).close();
  expectLogLine(logs.waitFor("cannot read header byte"), "tcp.Mux: cannot read header byte: EOF");
}

TEST_F(MuxTest, ConnectionNobodyAcceptsIsClosedWhenTheHandOffLimitPasses) {
  auto raft = mux->listen(8);
  serve(200ms);
  RawClient client(address);
  auto started = Clock::now();  // before the byte: the limit runs from its arrival
  client.send("\x08");
  EXPECT_TRUE(client.readUntilClosed().closed);
  EXPECT_GE(Clock::now() - started, 200ms);
  expectLogLine(logs.waitFor("handler not ready"),
                "tcp.Mux: handler not ready: 8. Connection from " + client.localAddress() + " closed");

  // The listener is still usable afterwards.
  RawClient next(address);
  next.send("\x08z");
  auto conn = accepted(raft);
  ASSERT_TRUE(conn);
  EXPECT_EQ(read(conn, 1), "z");
}

TEST_F(MuxTest, DefaultListenerReadsTheHeaderByteAgainAloneThenTheStream) {
  mux->listen(8);
  auto fallback = mux->defaultListener();
  EXPECT_EQ(mux->defaultListener(), fallback);
  serve();
  RawClient client(address);
  client.send(std::string("\x03snapshot", 9));
  auto conn = accepted(fallback);
  ASSERT_TRUE(conn);
  // The rest was sent in the same segment, yet the first read gives the byte alone.
  char first[16];
  auto n = pool.runSync(conn->readSome(asio::buffer(first)));
  ASSERT_TRUE(n.has_value());
  ASSERT_EQ(*n, 1u);
  EXPECT_EQ(first[0], '\x03');
  EXPECT_EQ(read(conn, 8), "snapshot");
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(MuxTest, ManyConcurrentConnectionsAreEachHandedOverOnce) {
  constexpr int kClients = 40;
  auto raft = mux->listen(8);
  serve();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(address));
    clients.back()->send(std::string("\x08") + static_cast<char>(i));
  }
  // Several accepts wait at once, as consumers with more than one task do.
  std::vector<std::future<Result<ConnPtr>>> waits;
  for (int i = 0; i < kClients; ++i) waits.push_back(accept(raft));
  std::set<int> seen;
  for (auto& wait : waits) {
    ASSERT_EQ(wait.wait_for(10s), std::future_status::ready);
    auto conn = wait.get();
    ASSERT_TRUE(conn.has_value()) << conn.error().text();
    seen.insert(static_cast<unsigned char>(read(*conn, 1)[0]));
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kClients));
  EXPECT_TRUE(logs.lines().empty());
}

// ---- Closing ----

TEST_F(MuxTest, ClosingTheSocketEndsEveryAcceptAndThenServe) {
  auto raft = mux->listen(8);
  auto rpc = mux->listen(4);
  auto fallback = mux->defaultListener();
  serve();
  std::vector<std::future<Result<ConnPtr>>> waits;
  for (auto& listener : {raft, rpc, fallback}) waits.push_back(accept(listener));
  mux->closeListener();
  for (auto& wait : waits) {
    ASSERT_EQ(wait.wait_for(10s), std::future_status::ready);
    auto result = wait.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is(ErrNetworkConnectionClosed));
    EXPECT_EQ(result.error().text(), "network connection closed");
  }
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  Error err = served.get();
  EXPECT_EQ(err.text(), "accept tcp " + address + ": use of closed network connection");
  expectLogLine(logs.waitFor("Listener at"), "tcp.Mux: Listener at " + address +
                                                 " failed failed to accept a connection, closing all listeners - " +
                                                 err.str());
  // Every byte is free again.
  EXPECT_NE(mux->listen(8), nullptr);
}

TEST_F(MuxTest, ServeReturnsAtOnceWhenTheSocketWasClosedBeforeItStarted) {
  auto raft = mux->listen(8);
  mux->closeListener();
  serve();
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(served.get().ok());
  EXPECT_TRUE(pool.runSync(raft->accept()).error().is(ErrNetworkConnectionClosed));
  EXPECT_THROW(RawClient{address}, std::runtime_error);  // the socket is closed, not left listening
}

TEST_F(MuxTest, ListenerAddressIsNoneUntilServeStarts) {
  auto raft = mux->listen(8);
  EXPECT_FALSE(raft->addr().has_value());
  EXPECT_FALSE(mux->addr().has_value());
  serve();
  RawClient client(address);  // once a connection is accepted, serve is running
  client.send("\x08");
  ASSERT_TRUE(accepted(raft));
  EXPECT_EQ(raft->addr(), address);
  EXPECT_EQ(mux->addr(), address);
}

// ---- TLS ----

TEST_F(MuxTest, WithTlsTheHeaderByteIsTheFirstDecryptedByte) {
  auto server = testsupport::serverContext();
  auto client = testsupport::verifyingClientContext();
  auto raft = mux->listen(8);
  serve(10s, server.get());

  auto dialled = pool.runSync(Dial(pool.executor(), address, 8, client.get(), 10s));
  ASSERT_TRUE(dialled.has_value()) << dialled.error().text();
  ASSERT_TRUE(pool.runSync((*dialled)->writeAll(asio::buffer(std::string("ping")))).ok());
  auto conn = accepted(raft);
  ASSERT_TRUE(conn);
  EXPECT_TRUE(conn->isTLS());
  EXPECT_EQ(read(conn, 4), "ping");
  ASSERT_TRUE(pool.runSync(conn->writeAll(asio::buffer(std::string("pong")))).ok());
  EXPECT_EQ(read(*dialled, 4), "pong");
}

TEST_F(MuxTest, TlsHandshakeCountsAgainstTheHeaderLimit) {
  auto server = testsupport::serverContext();
  mux->listen(8);
  serve(200ms, server.get());
  auto started = Clock::now();  // before the connection: the limit runs from the accept
  RawClient silent(address);
  EXPECT_TRUE(silent.readUntilClosed().closed);
  EXPECT_GE(Clock::now() - started, 200ms);
  expectLogLine(logs.waitFor("cannot read header byte"), "tcp.Mux: cannot read header byte: i/o timeout");
}

TEST_F(MuxTest, PlainClientOnATlsPortFailsItsHandshake) {
  auto server = testsupport::serverContext();
  mux->listen(8);
  serve(10s, server.get());
  RawClient plain(address);
  plain.send(std::string("\x08 this is not a TLS record at all", 33));
  plain.readUntilClosed();
  EXPECT_NE(logs.waitFor("cannot read header byte: tls handshake: "), "");
}

// ---- Accept failures ----

// The lowest free descriptor number: every one below it is in use.
int lowestFreeDescriptor() {
  int probe = ::dup(0);
  ::close(probe);
  return probe;
}

TEST_F(MuxTest, RunningOutOfDescriptorsPausesAcceptingInsteadOfEndingServe) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' runtimes open descriptors of their own at any moment
  // (reports, symbolizing, leak checks); with none to spare they fail the run.
  GTEST_SKIP() << "needs the process's descriptors to itself; skipped under the sanitizers";
#endif
  auto raft = mux->listen(8);
  serve();
  RawClient warmup(address);  // the pool's threads are running and idle
  warmup.send("\x08");
  ASSERT_TRUE(accepted(raft));

  // The client's socket exists before the limit; connecting needs no new one.
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  std::optional<RawClient> client;
  {
    rlimit lowered = original;
    // Room for the client's own socket only.
    lowered.rlim_cur = static_cast<rlim_t>(lowestFreeDescriptor() + 1);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    client.emplace(address);
    client->send("\x08x");
    std::this_thread::sleep_for(100ms);  // accept keeps failing meanwhile
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
  }
  auto conn = accepted(raft);
  ASSERT_TRUE(conn);
  EXPECT_EQ(read(conn, 1), "x");
  EXPECT_EQ(served.wait_for(0s), std::future_status::timeout);
}

// ---- Registration ----

TEST(MuxDeathTest, SecondListenForAByteIsAProgrammingError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto mux = NewMux();
  mux->listen(8);
  EXPECT_DEATH(mux->listen(8), "listener already registered under header byte: 8");
}

TEST(MuxDeathTest, ClosedListenerFreesItsByteAndClosingAgainDetachesNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto mux = NewMux();
  auto first = mux->listen(8);
  first->close();
  auto second = mux->listen(8);
  ASSERT_NE(second, nullptr);
  first->close();  // harmless, and leaves the new listener registered
  EXPECT_DEATH(mux->listen(8), "listener already registered under header byte: 8");
}

// ---- Hand-off between HandleConn and Accept ----

// A connection that only records whether it was closed.
std::shared_ptr<testing::MemoryConn> fakeConn() {
  auto conn = std::make_shared<testing::MemoryConn>();
  conn->setAddresses("127.0.0.1:8089", "127.0.0.1:5555");
  return conn;
}

// Runs the hand-off on one thread, so the order in which the two sides
// arrive is the order in which they were started.
class HandOffTest : public ::testing::Test {
 protected:
  HandOffTest() {
    mux->setLogger(logs.logger());
    mux->setTimeout(10s);
  }

  void offer(std::shared_ptr<testing::MemoryConn> conn) {
    asio::co_spawn(io, listener->handleConn(std::move(conn), 8), asio::detached);
  }
  std::future<Result<ConnPtr>> accept() { return asio::co_spawn(io, listener->accept(), asio::use_future); }

  asio::io_context io;
  LogCapture logs;
  MuxPtr mux = NewMux();
  ListenerPtr listener = mux->listen(8);
  std::shared_ptr<testing::MemoryConn> conn = fakeConn();
};

TEST_F(HandOffTest, ConnectionWaitingForAnAcceptIsTakenByTheNextOne) {
  offer(conn);
  auto taken = accept();
  io.run();
  auto result = taken.get();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, conn);
  EXPECT_FALSE(conn->closed());
}

TEST_F(HandOffTest, WaitingAcceptTakesTheNextConnection) {
  auto taken = accept();
  io.poll();  // the accept is waiting
  offer(conn);
  io.run();
  auto result = taken.get();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, conn);
}

TEST_F(HandOffTest, ClosingTheListenerClosesAWaitingConnectionWithoutALogLine) {
  offer(conn);
  io.poll();  // the connection is waiting
  listener->close();
  io.run();
  EXPECT_TRUE(conn->closed());
  EXPECT_TRUE(logs.lines().empty());
  // A connection offered to a closed listener is closed at once.
  auto late = fakeConn();
  offer(late);
  io.restart();
  io.run();
  EXPECT_TRUE(late->closed());
}

// True when the wait ran out before a connection came.
asio::awaitable<bool> acceptOrGiveUp(ListenerPtr listener, std::chrono::milliseconds limit) {
  auto taken = co_await withTimeout(listener->accept(), limit);
  co_return !taken && taken.error().is(ErrTimeout);
}

TEST_F(HandOffTest, CancelledAcceptDoesNotSwallowTheNextConnection) {
  auto gaveUp = asio::co_spawn(io, acceptOrGiveUp(listener, 10ms), asio::use_future);
  io.run();
  ASSERT_TRUE(gaveUp.get());

  offer(conn);
  auto taken = accept();
  io.restart();
  io.run();
  auto result = taken.get();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, conn);
}

}  // namespace
}  // namespace korvand::tcp
