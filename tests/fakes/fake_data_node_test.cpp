/*
 * Drives a fake data node over real loopback connections, with small coroutine clients that play
 * the part of a meta node or a control tool. Each client dials, writes one request and then either
 * decodes a framed reply, closes early or reads until the connection ends. The tests script the
 * node first, run a client to completion through the fixture, and then look at the reply and at
 * what the node recorded. The clients use the same frame encoding as the program, so both
 * directions of the exchange are checked.
 */
#include "tests/fakes/fake_data_node.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "pkg/iopool/iopool.h"
#include "rpc/dial.h"
#include "rpc/frames.h"
#include "tlv/tlv.h"

namespace korvand::tests::fakes {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class FakeDataNodeTest : public ::testing::Test {
 protected:
  // Blocks the test thread until the coroutine has finished on the pool, and rethrows whatever it
  // threw. It must not be called from a pool thread, which would then wait for work it may have to
  // run itself.
  template <typename T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(io.executor(), std::move(task), asio::use_future).get();
  }

  // The pool is declared before the node that refers to it, so it is destroyed after the node.
  iopool::IoPool io{2};
  FakeDataNode node{io};
};

// A restore: the request announces the raw bytes that follow it, and the
// node answers after reading them.
asio::awaitable<Result<rpc::RestoreShardResponse>> restore(std::string addr, std::string data) {
  auto conn = co_await rpc::DialTimeout(co_await asio::this_coro::executor, addr, 1s);
  if (!conn) co_return fail(conn.error());
  rpc::RestoreShardRequest request{.Database = "db", .Policy = "rp", .ShardID = 9, .Size = data.size()};
  std::string out;
  if (Error err = tlv::EncodeTLV(out, rpc::RestoreShardRequestMessage, rpc::encoding(request))) co_return fail(err);
  // The raw bytes go directly behind the frame, outside its length; the node knows of them only
  // through Size, here 11 for "shard-bytes".
  out += data;
  if (Error err = co_await (*conn)->writeAll(asio::buffer(out))) co_return fail(err);
  rpc::RestoreShardResponse response;
  auto decoder = rpc::decoding(response);
  // The result tells only whether a frame was decoded; the reply's fields land in response through
  // the decoder, so both must outlive this await.
  auto type = co_await tlv::DecodeTLV(**conn, decoder);
  (*conn)->close();
  if (!type) co_return fail(type.error());
  co_return response;
}

TEST_F(FakeDataNodeTest, ASingleUseExchangeReadsTheRawBytesItWasToldOf) {
  // The callback tells the node how many raw bytes to read after the frame. A request that does
  // not decode counts as 0, so the node would not wait for bytes nobody announced.
  node.rawInput(rpc::RestoreShardRequestMessage, [](const Received& r) {
    rpc::RestoreShardRequest request;
    return request.UnmarshalBinary(r.value).ok() ? request.Size : 0;
  });
  node.script(rpc::RestoreShardRequestMessage,
              Reply::answer(rpc::RestoreShardResponse{.Err = Error::message("disk full")}));
  auto response = run(restore(node.addr(), "shard-bytes"));
  ASSERT_TRUE(response.has_value()) << response.error().text();
  EXPECT_EQ(response->Err.text(), "disk full");

  auto received = node.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].header, rpc::MuxHeaderRaw);
  EXPECT_EQ(received[0].raw, "shard-bytes");
}

// Announces `announced` raw bytes, sends only `sent`, and closes.
asio::awaitable<Error> cutRestore(std::string addr, uint64_t announced, std::string sent) {
  auto conn = co_await rpc::DialTimeout(co_await asio::this_coro::executor, addr, 1s);
  if (!conn) co_return conn.error();
  rpc::RestoreShardRequest request{.Database = "db", .Policy = "rp", .ShardID = 9, .Size = announced};
  std::string out;
  if (Error err = tlv::EncodeTLV(out, rpc::RestoreShardRequestMessage, rpc::encoding(request))) co_return err;
  out += sent;
  Error err = co_await (*conn)->writeAll(asio::buffer(out));
  (*conn)->close();
  co_return err;
}

// Announces 100 bytes and sends 40, so the node's read ends with the connection and not with the
// count.
TEST_F(FakeDataNodeTest, ACutRawInputIsRecordedAsFarAsItCame) {
  node.rawInput(rpc::RestoreShardRequestMessage, [](const Received& r) {
    rpc::RestoreShardRequest request;
    return request.UnmarshalBinary(r.value).ok() ? request.Size : 0;
  });
  ASSERT_FALSE(run(cutRestore(node.addr(), 100, std::string(40, 'c'))));
  // The client closes without reading a reply, so its end does not prove that the node has
  // recorded the request yet; the test has to wait for it.
  ASSERT_TRUE(node.waitForRequests(1));
  auto received = node.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].raw, std::string(40, 'c'));
}

asio::awaitable<Result<std::string>> download(std::string addr) {
  auto conn = co_await rpc::DialTimeout(co_await asio::this_coro::executor, addr, 1s);
  if (!conn) co_return fail(conn.error());
  rpc::DownloadShardSnapshotRequest request{.ShardID = 4, .Path = "/snap"};
  if (Error err = co_await tlv::EncodeTLV(**conn, rpc::DownloadShardSnapshotRequestMessage, rpc::encoding(request))) {
    co_return fail(err);
  }
  std::string all;
  char buffer[64];
  // There is no frame and no length here, so the end of the connection is the only end mark. With
  // a 64-byte buffer, the 1000 bytes of the test take at least 16 reads.
  while (true) {
    auto n = co_await (*conn)->readSome(asio::buffer(buffer));
    if (!n) break;  // the node closes the connection at the end of the data
    all.append(buffer, *n);
  }
  (*conn)->close();
  co_return all;
}

TEST_F(FakeDataNodeTest, ARawOnlyReplyEndsWithTheConnection) {
  Reply reply;
  reply.noFrame = true;
  reply.raw = std::string(1000, 'z');
  node.script(rpc::DownloadShardSnapshotRequestMessage, reply);
  auto data = run(download(node.addr()));
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(*data, std::string(1000, 'z'));
}

TEST_F(FakeDataNodeTest, StopEndsListening) {
  node.stop();
  // The serving task has ended, and closed the port, by the time stop returns.
  asio::io_context probe;
  asio::ip::tcp::socket socket(probe);
  boost::system::error_code refused;
  std::string addr = node.addr();
  // The last colon separates the port, whatever the host part looks like.
  auto colon = addr.rfind(':');
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address(addr.substr(0, colon)),
                                   static_cast<unsigned short>(std::stoi(addr.substr(colon + 1))));
  socket.connect(endpoint, refused);
  EXPECT_EQ(refused, asio::error::connection_refused);
  // The address is still readable after the stop, but dialing it must fail. The second stop below
  // checks that repeating it does no harm.
  auto response = run(restore(node.addr(), ""));
  EXPECT_FALSE(response.has_value());
  node.stop();
}

}  // namespace
}  // namespace korvand::tests::fakes
