/*
 * Runs the same connection tests over plain TCP and over TLS, as chosen by the test parameter.
 * SetUp connects two loopback sockets and wraps them, and the tests then mostly write on the
 * client and read on the server. The helpers block the test thread while the I/O runs on the
 * fixture's pool. Tests that need an operation to stay pending, or to run on another context,
 * spawn it and keep a future.
 */
#include "tcp/conn.h"

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "pkg/iopool/iopool.h"
#include "tcp/socket_conn.h"
#include "tests/support/network.h"
#include "tcp/testing/loopback.h"

namespace korvand::tcp {
namespace {

namespace asio = boost::asio;

// A connected pair over loopback, plain or TLS on both ends.
class ConnPairTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    auto [clientSocket, serverSocket] = testing::loopbackSockets(pool.executor());
    if (!GetParam()) {
      client = makePlainConn(std::move(clientSocket));
      server = makePlainConn(std::move(serverSocket));
      return;
    }
    serverContext = testsupport::serverContext();
    clientContext = testsupport::verifyingClientContext();
    // The two handshakes wait for each other, so the server's is spawned first and runs while the
    // client's blocks this thread. Running them one after the other would never finish.
    auto serverSide = asio::co_spawn(pool.executor(), tlsServer(std::move(serverSocket), *serverContext),
                                     asio::use_future);
    auto clientSide = pool.runSync(tlsClient(std::move(clientSocket), *clientContext, "localhost"));
    // Both results are collected before either is checked, so no handshake is still running when
    // an ASSERT leaves SetUp.
    auto serverResult = serverSide.get();
    ASSERT_TRUE(clientSide.has_value()) << clientSide.error().text();
    ASSERT_TRUE(serverResult.has_value()) << serverResult.error().text();
    client = *clientSide;
    server = *serverResult;
  }

  // Reads exactly into.size() bytes, so callers size the string first.
  Error readFull(std::string& into) { return pool.runSync(server->readFull(asio::buffer(into))); }
  Error write(const std::string& bytes) { return pool.runSync(client->writeAll(asio::buffer(bytes))); }

  // Declared first and so destroyed last, after the connections that use its executor.
  iopool::IoPool pool{2};
  // Target of the read left pending in one test; as a member it outlives the test body, even when
  // an ASSERT returns early.
  char pendingByte = 0;
  std::unique_ptr<asio::ssl::context> serverContext, clientContext;
  ConnPtr client, server;
};

TEST_P(ConnPairTest, BytesArriveInOrderAndTheKindIsReported) {
  ASSERT_TRUE(write("hello").ok());
  std::string got(5, '\0');
  ASSERT_TRUE(readFull(got).ok());
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(server->isTLS(), GetParam());
  EXPECT_EQ(server->remoteAddress(), client->localAddress());
}

TEST_P(ConnPairTest, PeerClosingBeforeAnyByteIsEOF) {
  // In the TLS run no close_notify is sent, so this also covers the mapping of a truncated TLS
  // stream to ErrEOF.
  client->close();
  std::string got(4, '\0');
  EXPECT_TRUE(readFull(got).is(ErrEOF));
}

TEST_P(ConnPairTest, PeerClosingPartWayIsUnexpectedEOF) {
  ASSERT_TRUE(write("ab").ok());
  client->close();
  std::string got(4, '\0');
  EXPECT_TRUE(readFull(got).is(ErrUnexpectedEOF));
}

TEST_P(ConnPairTest, ReadsOnAConnectionClosedHereFailWithErrClosed) {
  // One read already waiting when the connection closes, one started after.
  auto pending = asio::co_spawn(pool.executor(), server->readFull(asio::buffer(&pendingByte, 1)), asio::use_future);
  // Still not ready after 20 ms: the read is really waiting when the close arrives.
  ASSERT_EQ(pending.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  // Posted to the connection's executor, so the test thread does not touch a socket that has a
  // read pending. The lambda's copy of the pointer keeps the connection alive until it runs.
  asio::post(server->executor(), [conn = server] { conn->close(); });
  // The limit turns a read that never wakes into a failure instead of a hang.
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(pending.get().is(ErrClosed));
  std::string got(1, '\0');
  EXPECT_TRUE(readFull(got).is(ErrClosed));
}

TEST_P(ConnPairTest, AddressesStayReadableAfterClose) {
  auto remote = server->remoteAddress();
  server->close();
  server->close();  // idempotent
  EXPECT_EQ(server->remoteAddress(), remote);
  EXPECT_TRUE(remote.starts_with("127.0.0.1:"));
}

// A plain connection moves onto another context with its stream intact
// (bytes sent before the move are read after it) and its completions then
// run on that context's thread; a TLS one stays where it is and keeps working.
TEST_P(ConnPairTest, MovingKeepsTheStreamAndRunsOnTheNewContext) {
  asio::io_context other;
  // Without the guard run() could return before any work is posted to the context.
  auto work = asio::make_work_guard(other);
  std::thread otherThread([&] { other.run(); });
  ASSERT_TRUE(write("before").ok());
  auto moved = server->moveTo(other.get_executor());
  if (GetParam()) {
    EXPECT_EQ(moved, nullptr);
    std::string got(6, '\0');
    ASSERT_TRUE(readFull(got).ok());
    EXPECT_EQ(got, "before");
  } else {
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->remoteAddress(), client->localAddress());
    server->close();  // the emptied one no longer owns the socket
    ASSERT_TRUE(write("after").ok());
    auto read = asio::co_spawn(
        other,
        [&]() -> asio::awaitable<std::pair<std::string, bool>> {
          // Eleven bytes are the six of "before" and the five of "after", so one read spans the
          // move.
          std::string got(11, '\0');
          Error err = co_await moved->readFull(asio::buffer(got));
          // On failure the error text takes the place of the bytes, so the comparison below prints
          // it.
          co_return std::pair{err ? err.text() : got, std::this_thread::get_id() == otherThread.get_id()};
        },
        asio::use_future);
    auto [got, onOther] = read.get();
    EXPECT_EQ(got, "beforeafter");
    EXPECT_TRUE(onOther);
    asio::post(other, [moved] { moved->close(); });
    std::string end(1, '\0');
    // The client sees the end of the stream only if no other open descriptor for the server's
    // socket is left after the move.
    EXPECT_TRUE(pool.runSync(client->readFull(asio::buffer(end))).is(ErrEOF));
  }
  // Dropping the guard lets run() return once its work is done; join() would otherwise wait
  // forever.
  work.reset();
  otherThread.join();
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, ConnPairTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
}  // namespace korvand::tcp
