/*
 * Drives a MemoryConn from the test thread while its coroutines run on an I/O pool. Calls expected
 * to finish are run to their result with runSync; those expected to wait are spawned as futures,
 * so the test can see them still pending, then close the connection or open its gate and collect
 * the outcome.
 */
#include "tcp/testing/memory_conn.h"

#include <chrono>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "pkg/iopool/iopool.h"

namespace korvand::tcp::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct MemoryConnTest : ::testing::Test {
  template <typename T>
  std::future<T> start(asio::awaitable<T> task) {
    return asio::co_spawn(pool.executor(), std::move(task), asio::use_future);
  }
  Result<std::size_t> read(MemoryConn& conn, std::string& into) {
    return pool.runSync(conn.readSome(asio::buffer(into)));
  }
  Error write(MemoryConn& conn, const std::string& bytes) { return pool.runSync(conn.writeAll(asio::buffer(bytes))); }

  iopool::IoPool pool{2};
};

TEST_F(MemoryConnTest, ReadsComeInChunksThenTheEndOfInput) {
  MemoryConn conn("abcde");
  conn.setReadChunk(2);
  std::string buf(8, '\0');
  EXPECT_EQ(read(conn, buf).value(), 2u);
  EXPECT_EQ(buf.substr(0, 2), "ab");
  EXPECT_EQ(conn.unread(), 3u);
  std::string rest(3, '\0');
  // Three bytes with a chunk of 2 take two reads, 2 then 1, which uses up the input.
  EXPECT_TRUE(pool.runSync(conn.readFull(asio::buffer(rest))).ok());
  EXPECT_TRUE(read(conn, buf).error().is(ErrEOF));
  conn.setEndOfInput(ErrConnectionReset);
  EXPECT_TRUE(read(conn, buf).error().is(ErrConnectionReset));
  conn.rewind();
  // Rewinding leaves the chunk size of 2 in force.
  EXPECT_EQ(read(conn, buf).value(), 2u);
}

TEST_F(MemoryConnTest, TheNamedWriteFailsAndKeepsNothing) {
  MemoryConn conn;
  conn.failWrite(2);
  EXPECT_TRUE(write(conn, "one").ok());
  EXPECT_EQ(write(conn, "two").text(), "broken pipe");
  EXPECT_TRUE(write(conn, "three").ok());
  EXPECT_EQ(conn.written(), "onethree");
  // Each writeAll needs one writeSome, which takes the whole buffer, so three calls count as three
  // writes, the failed one included.
  EXPECT_EQ(conn.writes(), 3);
}

TEST_F(MemoryConnTest, StalledOperationsEndWhenClosed) {
  MemoryConn conn;
  conn.stallUntilClosed();
  std::string buf(4, '\0');
  auto reading = start(conn.readSome(asio::buffer(buf)));
  auto writing = start(conn.writeSome(asio::buffer("x", 1)));
  EXPECT_EQ(reading.wait_for(20ms), std::future_status::timeout);
  // Both operations were started before the 20 ms wait above, so no further wait is needed.
  EXPECT_EQ(writing.wait_for(0ms), std::future_status::timeout);
  conn.close();
  EXPECT_TRUE(reading.get().error().is(ErrClosed));
  EXPECT_TRUE(writing.get().error().is(ErrClosed));
  EXPECT_TRUE(conn.closed());
  EXPECT_EQ(conn.written(), "");
}

TEST_F(MemoryConnTest, AShutGateHoldsWritesUntilOpened) {
  MemoryConn conn;
  conn.shutWrites();
  auto writing = start(conn.writeAll(asio::buffer("held", 4)));
  // A timeout is the pass here: the write must still be at the gate.
  EXPECT_EQ(writing.wait_for(20ms), std::future_status::timeout);
  EXPECT_EQ(conn.written(), "");
  conn.openWrites();
  EXPECT_TRUE(writing.get().ok());
  EXPECT_EQ(conn.written(), "held");
}

}  // namespace
}  // namespace korvand::tcp::testing
