// One request to several data nodes at once (CallEach): the answers come
// back as they arrive, a node that does not answer by the deadline is left
// out, and a record that refuses itself reaches nobody.
#include <chrono>

#include <gtest/gtest.h>

#include "pkg/iopool/iopool.h"
#include "rpc/pool.h"
#include "tests/fakes/fake_data_node.h"

namespace korvand::rpc {
namespace {

using namespace std::chrono_literals;
using tests::fakes::FakeDataNode;
using tests::fakes::Reply;
using Clock = std::chrono::steady_clock;

class FanOutTest : public ::testing::Test {
 protected:
  iopool::IoPool io{2};
  FakeDataNode slow{io}, fast{io}, silent{io};
  std::shared_ptr<ConnPool> pool = NewPool(io);
};

TEST_F(FanOutTest, AnswersArriveInTheirOrderAndALateOneIsLeftOut) {
  Reply later = Reply::answer(RemoveShardResponse{.Err = Error::message("shard busy")});
  later.delay = 200ms;
  slow.script(RemoveShardRequestMessage, later);
  silent.script(RemoveShardRequestMessage, Reply::of(Reply::Action::Silent));
  auto answers = pool->CallEach<RemoveShardRequest, RemoveShardResponse>(
      {slow.addr(), silent.addr(), fast.addr()}, RemoveShardRequestMessage, RemoveShardRequest{.ShardID = 3});
  // The calls run at once: the slow node, asked first, answers second.
  auto deadline = Clock::now() + 2s;
  auto first = answers->next(deadline);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->index, 2u);
  EXPECT_FALSE(first->err) << first->err.text();
  EXPECT_FALSE(first->reply.Err);
  auto second = answers->next(deadline);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->index, 0u);
  EXPECT_FALSE(second->err) << second->err.text();
  EXPECT_EQ(second->reply.Err.text(), "shard busy");
  // The silent node holds the collection only until its deadline.
  EXPECT_FALSE(answers->next(Clock::now() + 100ms));
  for (FakeDataNode* node : {&slow, &silent, &fast}) EXPECT_EQ(node->count(RemoveShardRequestMessage), 1u);
}

TEST_F(FanOutTest, InOrderGivesEveryAddressItsAnswerOrTheLateError) {
  silent.script(ListShardsRequestMessage, Reply::of(Reply::Action::Silent));
  auto answers = pool->CallEach<ListShardsRequest, ListShardsResponse>(
      {silent.addr(), fast.addr(), "127.0.0.1:1"}, ListShardsRequestMessage, {}, {WithTimeout(5s)});
  auto all = answers->inOrder(Clock::now() + 1s, Error::message("late"));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].err.text(), "late");
  EXPECT_FALSE(all[1].err) << all[1].err.text();
  EXPECT_TRUE(all[2].err.text().starts_with("rpc error: ")) << all[2].err.text();
}

TEST_F(FanOutTest, ARecordThatRefusesItselfFailsEveryCallAndSendsNothing) {
  auto answers = pool->CallEach<CopyShardRequest, CopyShardResponse>({fast.addr(), slow.addr()},
                                                                      CopyShardRequestMessage, CopyShardRequest{});
  auto all = answers->inOrder(Clock::now() + 1s, Error::message("late"));
  for (const auto& answer : all) EXPECT_EQ(answer.err.text(), "rpc error: rpc error: source is required");
  EXPECT_EQ(fast.connectionsAccepted() + slow.connectionsAccepted(), 0u);
}

}  // namespace
}  // namespace korvand::rpc
