/*
 * Drives a ConnPool against a fake data node over real connections and judges the outcome from
 * three sides: the error or reply the caller gets, the frames the node recorded, and the pool's
 * own counters. A test that needs a particular answer scripts the node for that message type
 * first, then calls from the test's thread or from threads it starts, which may block because they
 * are not I/O threads. Where the subject is a dial that stalls, a listener that accepts and stays
 * mute takes the node's place. The counts of received requests matter as much as the errors, since
 * a second sending of a removal or copy would show only there.
 */
#include "rpc/pool.h"

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "pkg/iopool/iopool.h"
#include "rpc/dial.h"
#include "rpc/frames.h"
#include "tests/support/network.h"
#include "tests/fakes/fake_data_node.h"
#include "tlv/tlv.h"

namespace korvand::rpc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
namespace fakes = korvand::tests::fakes;
using fakes::FakeDataNode;
using fakes::Reply;

// Reads one counter of the pool's single record. An unknown key throws from `at`, and a value of
// another type throws from `std::get`, so a misspelt counter name fails the test instead of
// reading as zero.
int64_t stat(const ConnPool& pool, const std::string& key) {
  return std::get<int64_t>(pool.Statistics({})[0].Values.at(key));
}

// Polls `condition` for up to two seconds: for effects that follow a peer's
// action asynchronously (a session noticing its connection closed).
template <typename F>
bool eventually(F condition) {
  // 400 rounds of 5 ms make the two seconds; time spent in the condition itself comes on top, so a
  // condition that makes a blocking call can stretch the wait.
  for (int i = 0; i < 400; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the final sleep, so that a change during those 5 ms still counts.
  return condition();
}

// `n` shard listings of `addr` started at once, each on its own thread.
std::vector<Error> listShardsConcurrently(ConnPool& pool, const std::string& addr, int n) {
  std::vector<std::future<Error>> calls;
  for (int i = 0; i < n; ++i) {
    // `std::launch::async` is needed: the default policy may defer a call until `get()`, which
    // would run the calls one after another and remove the overlap the callers test for. The pool
    // is captured by reference, which holds because every future is waited for before the function
    // returns.
    calls.push_back(std::async(std::launch::async, [&pool, addr] {
      ListShardsResponse response;
      return pool.Call(addr, ListShardsRequestMessage, ListShardsRequest{}, response);
    }));
  }
  std::vector<Error> results;
  // Results come in the order the calls were started, not the order they finished.
  for (auto& call : calls) results.push_back(call.get());
  return results;
}

// A fresh pool and node for each test, so counters start at zero and can be compared with exact
// numbers. The order of the members matters: they are destroyed in reverse, so the pool closes
// first, then the node, and the I/O threads both run on go last.
class PoolTest : public ::testing::Test {
 protected:
  iopool::IoPool io{4};
  FakeDataNode node{io};
  std::shared_ptr<ConnPool> pool = NewPool(io);
};

// --- Calls and replies ------------------------------------------------------------------

TEST_F(PoolTest, CallSendsOneFrameAndDecodesTheReply) {
  node.script(JoinClusterRequestMessage, Reply::answer(JoinClusterResponse{.NodeID = 7, .TCPHost = node.addr()}));
  JoinClusterRequest request{.NodeAddr = node.addr(), .MetaAddrs = {"m:8091"}, .ImportMetaData = true};
  JoinClusterResponse response;
  ASSERT_TRUE(pool->Call(node.addr(), JoinClusterRequestMessage, request, response, {WithTimeout(5s)}).ok());
  EXPECT_EQ(response.NodeID, 7u);
  EXPECT_EQ(response.TCPHost, node.addr());
  EXPECT_TRUE(response.Err.ok());

  auto received = node.received();
  ASSERT_EQ(received.size(), 1u);
  // The node records the byte that opened the connection as well as the frame; this value marks a
  // multiplexed connection, as opposed to MuxHeaderRaw on the single-use ones.
  EXPECT_EQ(received[0].header, MuxHeader);
  EXPECT_EQ(received[0].type, JoinClusterRequestMessage);
  JoinClusterRequest seen;
  ASSERT_TRUE(seen.UnmarshalBinary(received[0].value).ok());
  EXPECT_EQ(seen.MetaAddrs, request.MetaAddrs);
  EXPECT_TRUE(seen.ImportMetaData);
}

// Two levels of failure are kept apart: the call succeeds because a reply arrived and decoded, and
// the refusal is read from the decoded record. A caller has to check both.
TEST_F(PoolTest, ANodesRefusalArrivesInTheReplyNotAsACallError) {
  node.script(RemoveShardRequestMessage, Reply::answer(RemoveShardResponse{.Err = Error::message("shard busy")}));
  RemoveShardResponse response;
  ASSERT_TRUE(pool->Call(node.addr(), RemoveShardRequestMessage, RemoveShardRequest{.ShardID = 1}, response).ok());
  EXPECT_EQ(response.Err.text(), "shard busy");
}

TEST_F(PoolTest, AReplyLongerThanItsRecordCanCarryIsRefusedUnreadWithTheNodeAndTheSizes) {
  // Half a frame, then the stream closes: the refusal comes from the length
  // alone, not from waiting for (or running out of) the value.
  Reply oversized = Reply::of(Reply::Action::CloseMidReply);
  // Twice the removal's bound: SmallReplySize is 1048576, so the value is 2097152 bytes, the first
  // number in the expected error. The size compared is that of the value alone, without the
  // frame's own bytes.
  oversized.value = std::string(2 * SmallReplySize, 'x');
  node.script(RemoveShardRequestMessage, oversized);
  RemoveShardResponse response;
  Error err = pool->Call(node.addr(), RemoveShardRequestMessage, RemoveShardRequest{.ShardID = 1}, response);
  EXPECT_EQ(err.text(), "rpc error: reply from " + node.addr() + ": message size of 2097152 exceeds the bound of 1048576");
  EXPECT_EQ(node.count(RemoveShardRequestMessage), 1u);

  // A listing may be far longer than a removal's answer.
  ListShardsResponse listing;
  // The same 2097152 characters now sit inside a listing, and the encoding adds a little more. It
  // passes because the bound belongs to the response type of the call, not to the pool.
  node.script(ListShardsRequestMessage,
              Reply::answer(ListShardsResponse{.Shards = {Shard{.Database = std::string(2 * SmallReplySize, 'd')}}}));
  err = pool->Call(node.addr(), ListShardsRequestMessage, ListShardsRequest{}, listing);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(listing.Shards.at(0).Database.size(), std::size_t(2 * SmallReplySize));
}

TEST_F(PoolTest, ARecordThatRefusesItselfSendsNothing) {
  CopyShardResponse response;
  Error err = pool->Call(node.addr(), CopyShardRequestMessage, CopyShardRequest{}, response);
  // The prefix appears twice because the record's own message already starts with it and `Call`
  // puts its own in front without looking.
  EXPECT_EQ(err.text(), "rpc error: rpc error: source is required");
  // Encoding comes before dialling, so a request that cannot be encoded costs no connection.
  EXPECT_EQ(node.connectionsAccepted(), 0u);
}

TEST_F(PoolTest, CallsShareOneConnectionAndReuseTheirStream) {
  for (int i = 0; i < 5; ++i) {
    ListShardsResponse response;
    ASSERT_TRUE(pool->Call(node.addr(), ListShardsRequestMessage, ListShardsRequest{}, response).ok());
  }
  EXPECT_EQ(node.connectionsAccepted(), 1u);
  EXPECT_EQ(stat(*pool, "totalConnections"), 1);
  // The calls run one after another, so each finds the stream the previous one returned. Had a
  // stream not come back to the idle list, this would count up to 5.
  EXPECT_EQ(stat(*pool, "totalStreams"), 1);
  EXPECT_EQ(stat(*pool, "idleStreams"), 1);
  EXPECT_EQ(stat(*pool, "rpcCalls"), 5);
  // Each request is 4 bytes of value, two per empty text, plus 9 bytes of framing: 5 * 13 = 65.
  // The byte that opens the connection is not counted, or the sum would be 66.
  EXPECT_EQ(stat(*pool, "rpcWriteBytes"), 5 * (4 + 9));  // two empty texts in each request
  // The unscripted reply has an empty value, so only its 9 bytes of framing are counted: 45 for
  // five calls.
  EXPECT_EQ(stat(*pool, "rpcReadBytes"), 5 * 9);
}

TEST_F(PoolTest, StatisticsAreOneRecordNamedRPC) {
  auto stats = pool->Statistics({{"host", "meta-1"}});
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].Name, "rpc");
  EXPECT_EQ(stats[0].Tags.at("host"), "meta-1");
  // The keys must exist before the first call, as `at` throws for a missing one; a reader of the
  // statistics never has to handle an absent counter.
  for (const char* key : {"liveConnections", "liveStreams", "idleStreams", "totalConnections", "totalStreams",
                          "rpcCalls", "rpcRetries", "rpcFailures", "rpcReadBytes", "rpcWriteBytes", "singleUse",
                          "singleUseOpen"}) {
    EXPECT_EQ(std::get<int64_t>(stats[0].Values.at(key)), 0) << key;
  }
}

// Eight callers find no connection at once. One dials and the others wait for its result, so the
// node must see a single accept; eight separate dials would also let every call succeed, and only
// the counts would tell.
TEST_F(PoolTest, ConcurrentFirstCallsDialOnce) {
  node.script(ListShardsRequestMessage, [](const fakes::Received&) {
    Reply r;
    r.delay = 50ms;
    return r;
  });
  for (const Error& err : listShardsConcurrently(*pool, node.addr(), 8)) EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(node.connectionsAccepted(), 1u);
  EXPECT_EQ(stat(*pool, "totalConnections"), 1);
}

// --- The retry rule: a request that may have reached the node is sent once --------------

TEST_F(PoolTest, ANodeThatNeverAnswersFailsTheCallAfterOneSending) {
  node.script(CopyShardRequestMessage, Reply::of(Reply::Action::Silent));
  CopyShardRequest request{.Source = "a:1", .Dest = node.addr(), .Database = "db", .Policy = "rp", .ShardID = 3};
  CopyShardResponse response;
  // The 200 ms apply to the write and, from the end of the flush, to the read. The request is
  // complete, since one without a source would be refused before sending and never reach the
  // silent node.
  Error err = pool->Call(node.addr(), CopyShardRequestMessage, request, response, {WithTimeout(200ms)});
  EXPECT_EQ(err.text(), "rpc error: read message type: i/o deadline reached");
  EXPECT_EQ(node.count(CopyShardRequestMessage), 1u);
  EXPECT_EQ(stat(*pool, "rpcFailures"), 1);
  // The request was flushed, so it may have been acted on; the expired read must end the call
  // without another try.
  EXPECT_EQ(stat(*pool, "rpcRetries"), 0);
}

TEST_F(PoolTest, ANodeThatClosesMidReplyFailsTheCallAfterOneSending) {
  // The text must be long enough for the cut to fall inside the value. The expected error names
  // the value as the part being read, which shows that the type and length had already arrived.
  KillCopyShardResponse refusal{.Err = Error::message("a long enough refusal to be cut in two")};
  Reply reply = Reply::answer(refusal);
  reply.action = Reply::Action::CloseMidReply;
  node.script(KillCopyShardRequestMessage, reply);
  KillCopyShardResponse response;
  Error err = pool->Call(node.addr(), KillCopyShardRequestMessage,
                         KillCopyShardRequest{.Source = "a:1", .Dest = "b:2", .ShardID = 1}, response);
  EXPECT_EQ(err.text(), "rpc error: read message value: unexpected EOF");
  EXPECT_EQ(node.count(KillCopyShardRequestMessage), 1u);
  // A value that did not arrive whole is never decoded, so the caller's record keeps its initial
  // state.
  EXPECT_TRUE(response.Err.ok());
}

TEST_F(PoolTest, AReplyThatDoesNotDecodeIsNotAnsweredBySendingAgain) {
  Reply garbage;
  garbage.value = std::string("\x0a\x05", 2);  // a length beyond the end
  node.script(RemoveShardRequestMessage, garbage);
  RemoveShardResponse response;
  Error err = pool->Call(node.addr(), RemoveShardRequestMessage, RemoveShardRequest{.ShardID = 1}, response);
  // The frame itself arrived whole and only its decoding failed, hence no "read message value" in
  // the text. The node has clearly handled the request by then, so this counts as a failure and
  // not as a reason to retry.
  EXPECT_EQ(err.text(), "rpc error: unexpected EOF");
  EXPECT_EQ(node.count(RemoveShardRequestMessage), 1u);
  EXPECT_EQ(stat(*pool, "rpcFailures"), 1);
}

// A node may retire a stream that served a call. Taking that stream for the
// next call would read the end of the stream and fail the call.
TEST_F(PoolTest, AnIdleStreamTheNodeClosedIsNotUsedAgain) {
  Reply retire = Reply::answer(ListShardsResponse{});
  retire.action = Reply::Action::AnswerThenClose;
  node.script(ListShardsRequestMessage, retire);
  ListShardsResponse response;
  ASSERT_TRUE(pool->Call(node.addr(), ListShardsRequestMessage, ListShardsRequest{}, response).ok());
  // The node answers this exchange on another stream after closing the first
  // one, and one connection keeps its frames in order: the pool has seen the
  // close once the reply is in.
  auto conn = pool->Dial(node.addr());
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  // The connection is passed as a parameter, not captured: a coroutine keeps its parameters in its
  // own frame, while captures live in the lambda object and could be gone when the coroutine
  // resumes.
  auto barrier = [](tcp::ConnPtr c) -> asio::awaitable<Result<tlv::Frame>> {
    if (Error err = co_await tlv::WriteTLV(*c, LDAPCachePurgeRequestMessage, "")) co_return fail(err);
    co_return co_await tlv::ReadTLV(*c);
  };
  ASSERT_TRUE(asio::co_spawn((*conn)->executor(), barrier(*conn), asio::use_future).get().has_value());
  (*conn)->close();

  Error err = pool->Call(node.addr(), ListShardsRequestMessage, ListShardsRequest{}, response);
  EXPECT_TRUE(err.ok()) << err.text();
  // Both listings reached the node, and no failure was counted: the closed stream was discarded
  // before anything was written to it, so the second call did not need a retry after an error.
  EXPECT_EQ(node.count(ListShardsRequestMessage), 2u);
  EXPECT_EQ(stat(*pool, "rpcFailures"), 0);
  EXPECT_EQ(stat(*pool, "totalStreams"), 3);  // the retired one, the barrier's, and a fresh one
}

// How often the node received the removal of each shard, by shard.
std::map<uint64_t, int> removalsByShard(const FakeDataNode& node) {
  // A shard that never arrived has no entry, so callers can tell "not received" from "received
  // once"; a count of 2 would mean that one call's request was sent twice. Frames of other types
  // are skipped.
  std::map<uint64_t, int> seen;
  for (const fakes::Received& r : node.received()) {
    if (r.type != RemoveShardRequestMessage) continue;
    RemoveShardRequest request;
    EXPECT_TRUE(request.UnmarshalBinary(r.value).ok());
    ++seen[request.ShardID];
  }
  return seen;
}

TEST_F(PoolTest, AfterTheNodeDropsItsConnectionsCallsGoToANewOne) {
  RemoveShardResponse response;
  ASSERT_TRUE(pool->Call(node.addr(), RemoveShardRequestMessage, RemoveShardRequest{.ShardID = 1}, response).ok());
  node.dropConnections();

  // Until the session has seen its connection end, a call may still write
  // into it and fail. The node may even have read such a request before its
  // close took effect; what must never happen is one call's request arriving
  // twice. Each call removes a shard of its own, to tell the calls apart.
  int failed = 0;
  uint64_t shard = 1;
  ASSERT_TRUE(eventually([&] {
    // Shard 1 belongs to the call before the drop, so the loop starts at 2. If shard 2 fails and 3
    // succeeds, `failed` is 1 and `shard` stays at 3, the one that must be among those received.
    ++shard;
    bool ok = pool->Call(node.addr(), RemoveShardRequestMessage, RemoveShardRequest{.ShardID = shard}, response).ok();
    failed += ok ? 0 : 1;
    return ok;
  }));
  auto seen = removalsByShard(node);
  for (const auto& [id, n] : seen) EXPECT_EQ(n, 1) << "shard " << id;
  EXPECT_EQ(seen.count(shard), 1u) << "the call that succeeded";
  auto received = node.received();
  ASSERT_FALSE(received.empty());
  // The node numbers its connections from 1, so the last request must have come over the second.
  // Together with the accept count this shows that one new dial was enough.
  EXPECT_EQ(received.back().connection, 2u);
  EXPECT_EQ(node.connectionsAccepted(), 2u);
  EXPECT_EQ(stat(*pool, "rpcFailures"), failed);
}

// The node reads each removal and dies before answering, while the client may
// still be finishing the request's write: the write can then fail although
// the request arrived, and sending it again would remove the shard twice.
TEST_F(PoolTest, ARequestTheNodeReadBeforeDyingIsNotSentAgain) {
  node.script(RemoveShardRequestMessage, Reply::of(Reply::Action::CloseConnection));
  // Whether the write or the read fails first depends on timing, so the exchange is repeated often
  // enough to meet both orders. Each round has its own shard number, which makes a repeated
  // sending visible.
  constexpr uint64_t calls = 200;
  for (uint64_t id = 1; id <= calls; ++id) {
    RemoveShardResponse response;
    Error err = pool->Call(node.addr(), RemoveShardRequestMessage, RemoveShardRequest{.ShardID = id}, response);
    // This also asserts that the call failed, since the text of a successful one would lack the
    // prefix.
    EXPECT_TRUE(err.text().starts_with("rpc error: ")) << err.text();
  }
  auto seen = removalsByShard(node);
  EXPECT_FALSE(seen.empty());
  for (const auto& [id, n] : seen) EXPECT_EQ(n, 1) << "shard " << id;
  EXPECT_EQ(stat(*pool, "rpcFailures"), static_cast<int64_t>(calls));
}

// --- The no-reply rule ----------------------------------------------------------------------

TEST_F(PoolTest, ACallWithoutReplyReturnsAfterTheFlushAndClosesItsStream) {
  node.script(LeaveClusterRequestMessage, Reply::answer(LeaveClusterResponse{.Err = Error::message("late")}));
  LeaveClusterResponse response;
  ASSERT_TRUE(pool->Call(node.addr(), LeaveClusterRequestMessage, LeaveClusterRequest{.NodeAddr = node.addr()},
                         response, {WithTimeout(5s), NoResponse()})
                  .ok());
  EXPECT_TRUE(response.Err.ok());  // untouched
  // The stream is closed instead of returned. In the idle list it would be the next one lent out,
  // with the "late" refusal still to be read from it.
  EXPECT_EQ(stat(*pool, "idleStreams"), 0);

  // The late reply can never become the next call's answer.
  ASSERT_TRUE(node.waitForRequests(1));
  ListShardsResponse list;
  ASSERT_TRUE(pool->Call(node.addr(), ListShardsRequestMessage, ListShardsRequest{}, list).ok());
  EXPECT_TRUE(list.Err.ok());
  EXPECT_EQ(stat(*pool, "totalStreams"), 2);
}

// --- Idle streams, the reaper and closing --------------------------------------------------------

TEST(PoolLimits, StreamsBeyondTheIdleLimitAreClosedWhenReturned) {
  iopool::IoPool io{4};
  FakeDataNode node{io};
  node.script(ListShardsRequestMessage, [](const fakes::Received&) {
    Reply r;
    r.delay = 300ms;  // long enough for the three calls to overlap
    return r;
  });
  auto pool = NewPool(io, {[](PoolSettings& s) { s.maxStreams = 2; }});
  for (const Error& err : listShardsConcurrently(*pool, node.addr(), 3)) EXPECT_TRUE(err.ok()) << err.text();
  // Three overlapping calls need three streams. The first two to finish fill the idle list and the
  // third is closed on return; the total counts streams opened, so it stays at 3.
  EXPECT_EQ(stat(*pool, "totalStreams"), 3);
  EXPECT_EQ(stat(*pool, "idleStreams"), 2);
}

TEST(PoolLimits, TheReaperClosesIdleConnectionsButNotBusyOnes) {
  iopool::IoPool io{4};
  FakeDataNode node{io};
  auto pool = NewPool(io, {[](PoolSettings& s) {
    s.maxTime = 50ms;
    s.reapInterval = 10ms;
  }});
  node.script(CopyShardStatusRequestMessage, [](const fakes::Received&) {
    Reply r;
    // At 300 ms the reply takes six times the idle limit of 50 ms, with a reaper tick every 10 ms.
    // The call succeeds only if a connection with a stream in use does not count as idle.
    r.delay = 300ms;  // several reaper ticks past the idle limit
    return r;
  });
  CopyShardStatusResponse status;
  ASSERT_TRUE(pool->Call(node.addr(), CopyShardStatusRequestMessage, CopyShardStatusRequest{}, status).ok());
  EXPECT_EQ(node.connectionsAccepted(), 1u);

  // With the stream returned, the idle time runs out and the reaper takes the connection. The call
  // below must then dial again and not fail on the closed one.
  ASSERT_TRUE(eventually([&] { return stat(*pool, "liveConnections") == 0; }));
  ListShardsResponse list;
  ASSERT_TRUE(pool->Call(node.addr(), ListShardsRequestMessage, ListShardsRequest{}, list).ok());
  EXPECT_EQ(node.connectionsAccepted(), 2u);
}

TEST_F(PoolTest, AClosedPoolRefusesCalls) {
  ListShardsResponse response;
  ASSERT_TRUE(pool->Call(node.addr(), ListShardsRequestMessage, ListShardsRequest{}, response).ok());
  pool->Close();
  EXPECT_EQ(stat(*pool, "liveConnections"), 0);
  Error err = pool->Call(node.addr(), ListShardsRequestMessage, ListShardsRequest{}, response);
  // The text is built in layers: the call's own prefix and step, then ErrClosed with its prefix.
  EXPECT_EQ(err.text(), "rpc error: failed to get conn: rpc error: closed");
  // Closing twice must be harmless, because the destructor closes the pool once more.
  pool->Close();
}

// --- Dial failures --------------------------------------------------------------------------

// Accepts TCP connections and never sends a byte: a TLS handshake against it
// stalls until the dial limit. Runs on a context and thread of its own.
class MuteListener {
 public:
  // Port 0 lets the system pick a free port. The first accept is queued before the thread starts,
  // since `run()` returns at once when its context has no work.
  MuteListener() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  // The thread is joined before any member is destroyed, because the accept handler uses them. The
  // pending accept would keep `run()` going, so the context is stopped first.
  ~MuteListener() {
    io_.stop();
    thread_.join();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  int accepted() const { return accepted_.load(); }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket socket) {
      if (ec) return;
      accepted_.fetch_add(1);
      // Keeping the socket holds the connection open. Dropping it would close it, and the client
      // would see the end of the stream at once instead of silence.
      held_.push_back(std::move(socket));  // only this context's one thread touches it
      accept();
    });
  }
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<asio::ip::tcp::socket> held_;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

TEST(PoolDial, WaitersOfAFailedDialFailWithoutDialling) {
  iopool::IoPool io{4};
  auto mute = std::make_unique<MuteListener>();
  // TLS is what makes the dial stall: the handshake needs an answer from the peer, while a plain
  // dial to this listener succeeds. The 300 ms leave the other callers time to join the wait.
  auto pool = NewPool(io, {WithTLS(nullptr, true, true), [](PoolSettings& s) { s.timeout = 300ms; }});
  int leadFailures = 0, waiterFailures = 0;
  for (const Error& err : listShardsConcurrently(*pool, mute->addr(), 4)) {
    ASSERT_FALSE(err.ok());
    EXPECT_TRUE(err.text().starts_with("rpc error: failed to get conn: ")) << err.text();
    if (err.text() == "rpc error: failed to get conn: rpc error: lead thread didn't get connection") {
      ++waiterFailures;
    } else {
      ++leadFailures;
    }
  }
  // Only callers that led a dial reached the listener. Usually that is one lead and three waiters,
  // but a caller arriving after the failure leads a dial of its own, so the split is compared with
  // the accepts and not fixed.
  EXPECT_EQ(mute->accepted(), leadFailures);
  EXPECT_GE(waiterFailures, 1);
}

TEST(PoolDial, APeerThatAcceptsAndNeverSpeaksFailsTheCallAtItsDeadline) {
  iopool::IoPool io{2};
  MuteListener mute;
  // Without TLS the dial needs nothing from the peer, so the connection counts as made and the
  // call fails later, at its own read deadline.
  auto pool = NewPool(io);
  RemoveShardResponse response;
  Error err = pool->Call(mute.addr(), RemoveShardRequestMessage, RemoveShardRequest{.ShardID = 2}, response,
                         {WithTimeout(200ms)});
  EXPECT_EQ(err.text(), "rpc error: read message type: i/o deadline reached");
  EXPECT_EQ(mute.accepted(), 1);
  EXPECT_EQ(stat(*pool, "rpcFailures"), 1);
}

TEST(PoolDial, NothingListeningFailsWithTheDialError) {
  iopool::IoPool io{2};
  std::string addr;
  {
    // Binds a free port and gives it up at the end of the block, which leaves an address where
    // nothing listens.
    asio::ip::tcp::acceptor probe(io.executor(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    addr = "127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  }
  auto pool = NewPool(io);
  ListShardsResponse response;
  Error err = pool->Call(addr, ListShardsRequestMessage, ListShardsRequest{}, response);
  EXPECT_TRUE(err.text().starts_with("rpc error: failed to get conn: dial tcp " + addr)) << err.text();
}

// --- TLS ---------------------------------------------------------------------------------

TEST(PoolTLS, InsecureTLSAcceptsAnyCertificateAndVerifyingTLSDoesNot) {
  iopool::IoPool io{4};
  // The node gets a bare pointer to this context, so it is declared first and destroyed after the
  // node.
  auto serverTLS = testsupport::serverContext();
  FakeDataNode node{io, serverTLS.get()};
  ListShardsResponse response;

  auto insecure = NewPool(io, {WithTLS(nullptr, true, true)});
  EXPECT_TRUE(insecure->Call(node.addr(), ListShardsRequestMessage, ListShardsRequest{}, response).ok());

  // The test certificate is signed by no authority the defaults trust.
  auto verifying = NewPool(io, {WithTLS(nullptr, true, false)});
  Error err = verifying->Call(node.addr(), ListShardsRequestMessage, ListShardsRequest{}, response);
  EXPECT_TRUE(err.text().starts_with("rpc error: failed to get conn: ")) << err.text();

  // Without TLS the node's handshake sees no client hello.
  auto plain = NewPool(io, {WithTLS(nullptr, false, true), [](PoolSettings& s) { s.timeout = 300ms; }});
  EXPECT_FALSE(plain->Call(node.addr(), ListShardsRequestMessage, ListShardsRequest{}, response, {WithTimeout(300ms)})
                   .ok());
  // Only the insecure pool's request arrived; the other two failed before the node could read a
  // frame.
  EXPECT_EQ(node.count(ListShardsRequestMessage), 1u);
}

// --- Options ----------------------------------------------------------------------------------

TEST(PoolOptions, CallOptionsSetTheirFields) {
  callOptions o;
  // Two different values, so that swapping the read and the write timeout would show.
  o.apply({WithReadWriteTimeout(5s, 10s)});
  EXPECT_EQ(o.readTimeout, 5s);
  EXPECT_EQ(o.writeTimeout, 10s);
  EXPECT_FALSE(o.noResponse);
  // Applying again changes the same object: both earlier timeouts are overwritten, and a later
  // option wins over an earlier one.
  o.apply({WithTimeout(3s), NoResponse()});
  EXPECT_EQ(o.readTimeout, 3s);
  EXPECT_EQ(o.writeTimeout, 3s);
  EXPECT_TRUE(o.noResponse);
}

TEST(PoolOptions, TLSOnlyWhenEnabled) {
  PoolSettings off;
  // An option is a plain function on the settings, so it can be tried without a pool or a network.
  WithTLS(nullptr, false, true)(off);
  EXPECT_EQ(off.tlsConfig, nullptr);

  PoolSettings on;
  bool baseApplied = false;
  WithTLS([&](asio::ssl::context&) { baseApplied = true; return Error{}; }, true, false)(on);
  EXPECT_NE(on.tlsConfig, nullptr);
  EXPECT_TRUE(baseApplied);

  PoolSettings broken;
  // The option has no way to return an error, so a failing setup is kept in the settings and comes
  // out when the pool is used.
  WithTLS([](asio::ssl::context&) { return Error::message("bad cipher"); }, true, false)(broken);
  EXPECT_EQ(broken.tlsError.text(), "bad cipher");
}

TEST(PoolOptions, PingServerIsAStub) {
  iopool::IoPool io{1};
  auto pool = NewPool(io);
  auto [ok, err] = pool->PingServer("127.0.0.1:1");
  EXPECT_FALSE(ok);
  EXPECT_TRUE(err.ok());
}

// --- Streams handed out as connections -------------------------------------------------------

TEST_F(PoolTest, DialLendsAStreamUntilItIsClosed) {
  auto conn = pool->Dial(node.addr());
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  EXPECT_EQ(stat(*pool, "singleUse"), 1);
  EXPECT_EQ(stat(*pool, "singleUseOpen"), 1);

  auto exchange = [](tcp::ConnPtr c) -> asio::awaitable<Result<tlv::Frame>> {
    if (Error err = co_await tlv::WriteTLV(*c, LDAPCachePurgeRequestMessage, "")) co_return fail(err);
    co_return co_await tlv::ReadTLV(*c);
  };
  auto reply = asio::co_spawn((*conn)->executor(), exchange(*conn), asio::use_future).get();
  ASSERT_TRUE(reply.has_value()) << reply.error().text();
  EXPECT_EQ(reply->type, LDAPCachePurgeResponseMessage);

  (*conn)->close();
  (*conn)->close();
  // Closing twice must lower the count once: a second decrement would leave it at -1.
  EXPECT_EQ(stat(*pool, "singleUseOpen"), 0);
}

// --- Single-use connections ----------------------------------------------------------------------

TEST_F(PoolTest, TheLDAPCacheTravelsAfterItsFrameOnASingleUseConnection) {
  const std::string cache = "encoded-cache";
  // The frame's value is empty and does not announce the cache, so the node is told how many bytes
  // follow it, here 13.
  node.rawInput(LDAPCacheWarmRequestMessage, [&](const fakes::Received&) { return cache.size(); });
  auto distribute = [&] {
    return asio::co_spawn(io.executor(), DistributeLDAPCache(io.executor(), node.addr(), cache), asio::use_future)
        .get();
  };

  EXPECT_TRUE(distribute().ok());
  auto received = node.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].header, MuxHeaderRaw);
  EXPECT_EQ(received[0].type, LDAPCacheWarmRequestMessage);
  EXPECT_EQ(received[0].value, "");
  EXPECT_EQ(received[0].raw, cache);

  node.script(LDAPCacheWarmRequestMessage, Reply::answer(LDAPCacheWarmResponse{.Err = Error::message("full")}));
  // Unlike `Call`, this function returns a single error, so the node's refusal comes back as the
  // result itself, with no prefix.
  EXPECT_EQ(distribute().text(), "full");

  node.script(LDAPCacheWarmRequestMessage, Reply::answer(LDAPCacheWarmResponse{}, ShardStatusResponseMessage));
  // The reply's type is checked here, where a pooled call ignores it: 73 is the cache reply's type
  // and 20 the one scripted.
  EXPECT_EQ(distribute().text(), "expected type 73 but got 20");

  // A node that takes the cache and never answers is given up at the deadline.
  node.script(LDAPCacheWarmRequestMessage, Reply::of(Reply::Action::Silent));
  Error silent = asio::co_spawn(io.executor(),
                                DistributeLDAPCache(io.executor(), node.addr(), cache, nullptr, std::chrono::milliseconds(200)),
                                asio::use_future)
                     .get();
  EXPECT_EQ(silent.text(), "error reading LDAPCacheWarmResponse: i/o timeout");
}

TEST_F(PoolTest, PoolHandsTheLDAPCacheOverWithItsOwnSettings) {
  const std::string cache = "encoded-cache";
  node.rawInput(LDAPCacheWarmRequestMessage, [&](const fakes::Received&) { return cache.size(); });
  EXPECT_TRUE(pool->DistributeLDAPCache(node.addr(), cache).ok());
  auto received = node.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].header, MuxHeaderRaw) << "a connection of its own, not a pooled stream";
  EXPECT_EQ(received[0].raw, cache);

  // The settings carry a TLS failure from the start, and the hand-over must report it as it stands
  // rather than fall back to plain TCP.
  auto broken = NewPool(io, {[](PoolSettings& s) { s.tlsError = Error::message("bad certificate file"); }});
  EXPECT_EQ(broken->DistributeLDAPCache(node.addr(), cache).text(), "bad certificate file");
}

}  // namespace
}  // namespace korvand::rpc
