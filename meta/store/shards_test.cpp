// Shard copies, removals, cancellations and the collection of copies in
// progress, against fake data nodes over a real RPC pool.
#include <gtest/gtest.h>

#include "meta/internal/meta.pb.h"
#include "meta/store/testing/machine.h"
#include "meta/store/testing/node.h"
#include "pkg/iopool/iopool.h"
#include "rpc/pool.h"
#include "tests/fakes/fake_data_node.h"

namespace korvand::meta::store {
namespace {

using internal::CommandType;
using testing::command;
using testing::StoreNode;
using tests::fakes::FakeDataNode;
using tests::fakes::Received;
using tests::fakes::Reply;

// The values other than the source and shard ID are fixed, so two calls with the same arguments
// give equal entries. The status tests rely on that when they compare whole lists.
rpc::CopyShardStatus task(const std::string& source, uint64_t shardID) {
  return rpc::CopyShardStatus{source, "dest:8088", "db", "default", shardID, 100, 40,
                              timeutil::Time::fromUnixNanos(1'765'000'000'000'000'000)};
}

// A decoding failure is recorded with EXPECT because gtest's ASSERT macros return without a value
// and cannot be used in a function that returns one. The caller then goes on with whatever the
// record holds.
template <rpc::Record R>
R decoded(const Received& received) {
  R record;
  EXPECT_FALSE(record.UnmarshalBinary(received.value));
  return record;
}

// One single-server store whose metadata holds two data nodes (the fakes)
// and a shard group over them.
class ShardsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pool must be set before the start: `build` hands the pointer to the store's constructor,
    // and a store built without it answers every data-node call with an error.
    node.dataPool = dataPool.get();
    node.start();
    for (FakeDataNode* fake : {&one, &two}) {
      pinternal::CreateDataNodeCommand p;
      p.set_tcpaddr(fake->addr());
      ASSERT_FALSE(s().apply(command(CommandType::CreateDataNodeCommand, p)));
    }
    // The store assigns the IDs, so they are read back by address. The optionals can be
    // dereferenced because both nodes were registered above.
    oneID = s().dataNodeByTCPHost(one.addr())->ID;
    twoID = s().dataNodeByTCPHost(two.addr())->ID;
    pinternal::CreateDatabaseCommand db;
    db.set_name("db");
    ASSERT_FALSE(s().apply(command(CommandType::CreateDatabaseCommand, db)));
    // One copy of each shard, so that a shard has one owner.
    services::meta::RetentionPolicySpec spec{"rp1", 1, 7 * services::meta::kDay, services::meta::kDay};
    pinternal::CreateRetentionPolicyCommand rp;
    rp.set_database("db");
    // The policy travels as its own encoded record inside the command.
    rp.set_retentionpolicy(spec.MarshalBinary().value());
    ASSERT_FALSE(s().apply(command(CommandType::CreateRetentionPolicyCommand, rp)));
    pinternal::CreateShardGroupCommand group;
    group.set_database("db");
    group.set_policy("rp1");
    // The cast makes the product 64-bit: 1,765,000,000 fits in an int, but times 1,000,000,000 it
    // is about 1.8e18, which only fits in an int64_t.
    group.set_timestamp(int64_t(1'765'000'000) * 1'000'000'000);
    ASSERT_FALSE(s().apply(command(CommandType::CreateShardGroupCommand, group)));
    // A shard that only the first node holds.
    for (const ShardInfo& shard : s().snapshot()->Database("db")->RetentionPolicy("rp1")->ShardGroups[0].Shards) {
      if (shard.OwnedBy(oneID) && !shard.OwnedBy(twoID)) shardID = shard.ID;
    }
    // Zero means the loop found no shard held by the first node alone. Without one, the copy and
    // removal tests would have no valid source and destination.
    ASSERT_NE(shardID, 0u);
  }
  void TearDown() override { dataPool->Close(); }

  Store& s() { return *node.store; }
  // Takes a fresh snapshot on each call, so it shows the owners as they stand after the latest
  // command.
  ShardInfo shard() { return s().snapshot()->ShardLocation(shardID).value().Shard; }
  // Pending marks are kept on the destination's data-node record, not on the shard. The ID must
  // belong to a registered node, as the lookup is dereferenced unchecked.
  std::vector<uint64_t> pendingOn(uint64_t nodeID) { return s().snapshot()->DataNode(nodeID)->PendingShardOwners; }

  // Members are destroyed in reverse order, so the node goes first and closes its store while the
  // scratch directory, the RPC pool and the I/O pool it refers to still exist.
  iopool::IoPool pool{3};
  FakeDataNode one{pool}, two{pool};
  std::shared_ptr<rpc::ConnPool> dataPool = rpc::NewPool(pool);
  testsupport::ScratchDir scratch;
  StoreNode node{pool, scratch / "a", true};
  uint64_t oneID = 0, twoID = 0, shardID = 0;
};

// ---- copies, removals and cancellations ----

TEST_F(ShardsTest, CopyMarksTheDestinationThenAsksIt) {
  ASSERT_FALSE(s().copyShard(one.addr(), two.addr(), shardID));
  // A successful copy still leaves the mark: `copyShard` only adds it, and turning it into
  // ownership takes a separate commit command.
  EXPECT_EQ(pendingOn(twoID), std::vector<uint64_t>{shardID});
  ASSERT_EQ(two.count(rpc::CopyShardRequestMessage), 1u);
  auto request = decoded<rpc::CopyShardRequest>(two.received()[0]);
  EXPECT_EQ(request.Source, one.addr());
  EXPECT_EQ(request.Dest, two.addr());
  EXPECT_EQ(request.Database, "db");
  EXPECT_EQ(request.Policy, "rp1");
  EXPECT_EQ(request.ShardID, shardID);
  EXPECT_TRUE(one.received().empty()) << "the destination fetches the shard itself";
}

// The cases follow the order of the checks in `copyShard`: the shard, the source node, its
// ownership, then the destination. Each case passes the checks before the one it is meant to fail.
TEST_F(ShardsTest, CopyRefusalsComeBeforeAnyCommandOrCall) {
  struct Case {
    std::string name, source, dest;
    uint64_t shard;
    std::string error;
  };
  // The tab in the last address shows that names are quoted with escapes: one tab character comes
  // back as a backslash and a t.
  std::vector<Case> cases = {
      {"unknown shard", one.addr(), two.addr(), 999, "shard not found for id: 999"},
      {"unknown source", "ghost:8088", two.addr(), shardID, "unable to find node for \"ghost:8088\""},
      {"source without a copy", two.addr(), one.addr(), shardID,
       "\"" + two.addr() + "\" is not an owner of shard " + std::to_string(shardID)},
      {"unknown destination", one.addr(), "ghost\t:8088", shardID, "unable to find node for \"ghost\\t:8088\""},
  };
  for (const Case& c : cases) {
    uint64_t index = s().index();
    EXPECT_EQ(s().copyShard(c.source, c.dest, c.shard).str(), c.error) << c.name;
    EXPECT_EQ(s().index(), index) << c.name << ": no command";
  }
  EXPECT_TRUE(one.received().empty());
  EXPECT_TRUE(two.received().empty());
}

TEST_F(ShardsTest, AFailedCopyKeepsItsMarkUntilTheCopyIsKilled) {
  two.script(rpc::CopyShardRequestMessage, Reply::answer(rpc::CopyShardResponse{Error::message("disk full")}));
  // The node's own error comes back unchanged, without the prefix that transport errors carry.
  EXPECT_EQ(s().copyShard(one.addr(), two.addr(), shardID).str(), "disk full");
  EXPECT_EQ(pendingOn(twoID), std::vector<uint64_t>{shardID});

  // The source is passed on, never looked up.
  ASSERT_FALSE(s().killCopyShard("gone:8088", two.addr(), shardID));
  EXPECT_TRUE(pendingOn(twoID).empty());
  ASSERT_EQ(two.count(rpc::KillCopyShardRequestMessage), 1u);
  // The failed copy request was received earlier, so the cancellation is the last entry, not the
  // first.
  auto kill = decoded<rpc::KillCopyShardRequest>(two.received().back());
  EXPECT_EQ(kill.Source, "gone:8088");
  EXPECT_EQ(kill.Dest, two.addr());
  EXPECT_EQ(kill.ShardID, shardID);
}

TEST_F(ShardsTest, TransportFailuresAndRefusalsOfTheDataNodes) {
  two.script(rpc::CopyShardRequestMessage, Reply::of(Reply::Action::CloseConnection));
  Error copy = s().copyShard(one.addr(), two.addr(), shardID);
  // Only the prefix is compared, since the rest of the text is the transport's.
  EXPECT_TRUE(copy.str().starts_with("rpc error: ")) << copy.str();
  EXPECT_EQ(pendingOn(twoID), std::vector<uint64_t>{shardID});

  // This cancels the mark that the broken copy above left behind. The node refuses, but the
  // metadata command has already been applied by then.
  two.script(rpc::KillCopyShardRequestMessage, Reply::answer(rpc::KillCopyShardResponse{Error::message("no such copy")}));
  EXPECT_EQ(s().killCopyShard(one.addr(), two.addr(), shardID).str(), "no such copy");
  EXPECT_TRUE(pendingOn(twoID).empty()) << "the mark goes before the node is asked";
  EXPECT_EQ(s().killCopyShard(one.addr(), "ghost:8088", shardID).str(), "unable to find node ID for \"ghost:8088\"");

  one.script(rpc::RemoveShardRequestMessage, Reply::answer(rpc::RemoveShardResponse{Error::message("busy")}));
  EXPECT_EQ(s().removeShard(one.addr(), shardID).str(), "busy");
  // Removal runs in the opposite order to a cancellation: the node is asked first, and its refusal
  // returns before the owner command is submitted.
  EXPECT_TRUE(shard().OwnedBy(oneID)) << "the owners stay when the node refuses";
}

TEST_F(ShardsTest, RemovalAsksTheSourceThenForgetsTheOwner) {
  ASSERT_FALSE(s().copyShard(one.addr(), two.addr(), shardID));
  // The copy only left a pending mark. Committing it makes the second node an owner, so the shard
  // still has one after the first is removed.
  pinternal::CommitPendingShardOwnerCommand commit;
  commit.set_id(shardID);
  commit.set_nodeid(twoID);
  ASSERT_FALSE(s().apply(command(CommandType::CommitPendingShardOwnerCommand, commit)));

  ASSERT_FALSE(s().removeShard(one.addr(), shardID));
  EXPECT_FALSE(shard().OwnedBy(oneID));
  EXPECT_TRUE(shard().OwnedBy(twoID));
  ASSERT_EQ(one.count(rpc::RemoveShardRequestMessage), 1u);
  auto request = decoded<rpc::RemoveShardRequest>(one.received()[0]);
  EXPECT_EQ(request.Database, "db");
  EXPECT_EQ(request.Policy, "rp1");
  EXPECT_EQ(request.ShardID, shardID);

  struct Case {
    std::string name, source;
    uint64_t shard;
    std::string error;
  };
  std::vector<Case> refusals = {
      {"unknown node", "ghost:8088", shardID, "unable to find node ID for \"ghost:8088\""},
      {"unknown shard", one.addr(), 999, "shard not found for id: 999"},
  };
  for (const Case& c : refusals) EXPECT_EQ(s().removeShard(c.source, c.shard).str(), c.error) << c.name;
  // The one request counted is the successful removal above.
  EXPECT_EQ(one.count(rpc::RemoveShardRequestMessage), 1u) << "refusals send nothing";
}

TEST(ShardsNotOpen, EveryMoveNeedsAnOpenStore) {
  iopool::IoPool pool{1};
  testsupport::ScratchDir scratch;
  StoreNode node(pool, scratch / "a", true);
  node.build();
  // The addresses name no real node; they are never looked up because readiness is checked first.
  EXPECT_TRUE(node.store->copyShard("a:1", "b:1", 1).is(ErrStoreNotOpen));
  EXPECT_TRUE(node.store->removeShard("a:1", 1).is(ErrStoreNotOpen));
  EXPECT_TRUE(node.store->killCopyShard("a:1", "b:1", 1).is(ErrStoreNotOpen));
  // Nothing to ask without data nodes: an empty list at once.
  auto none = node.store->copyShardStatus();
  // The collection does not check readiness, and it tests for an empty node list before a null
  // pool, so this unopened store without a pool still succeeds.
  ASSERT_TRUE(none.has_value()) << none.error().str();
  EXPECT_TRUE(none->empty());
}

// ---- copies in progress ----

TEST_F(ShardsTest, StatusWaitsForEveryNodeAndKeepsTheOrderOfArrival) {
  one.script(rpc::CopyShardStatusRequestMessage,
             Reply::answer(rpc::CopyShardStatusResponse{{}, {task(one.addr(), 1), task(one.addr(), 2)}}));
  Reply late = Reply::answer(rpc::CopyShardStatusResponse{{}, {task(two.addr(), 3)}});
  // The delay puts the second node's answer last, which fixes the order of arrival that the
  // comparison below expects.
  late.delay = std::chrono::milliseconds(300);
  two.script(rpc::CopyShardStatusRequestMessage, late);
  CopyShardStatusCollection got = s().collectCopyShardStatus();
  EXPECT_FALSE(got.err) << got.err.str();
  EXPECT_EQ(got.tasks, (std::vector<rpc::CopyShardStatus>{task(one.addr(), 1), task(one.addr(), 2),
                                                            task(two.addr(), 3)}));
  auto plain = s().copyShardStatus();
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->size(), 3u);
}

TEST_F(ShardsTest, ARefusingNodeEndsTheCollectionAtOnce) {
  // The other node never answers: only an early end gives this error
  // rather than the time-out.
  one.script(rpc::CopyShardStatusRequestMessage, Reply::of(Reply::Action::Silent));
  two.script(rpc::CopyShardStatusRequestMessage,
             Reply::answer(rpc::CopyShardStatusResponse{Error::message("status unavailable"), {task(two.addr(), 3)}}));
  CopyShardStatusCollection got = s().collectCopyShardStatus();
  // The ID is found through the answer's index into the node list, so it names the node that
  // failed even when answers arrive out of order.
  EXPECT_EQ(got.err.str(),
            "partial success, node " + std::to_string(twoID) + " may be down (status unavailable)");
  // The refusing reply also carried an entry, but the error is checked before entries are added,
  // so it is dropped.
  EXPECT_TRUE(got.tasks.empty());
  auto plain = s().copyShardStatus();
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().str(), got.err.str());
}

TEST_F(ShardsTest, ANodeThatCannotBeReachedIsReportedWithTheTransportError) {
  one.script(rpc::CopyShardStatusRequestMessage, Reply::answer(rpc::CopyShardStatusResponse{{}, {task(one.addr(), 1)}}));
  two.stop();
  CopyShardStatusCollection got = s().collectCopyShardStatus();
  std::string prefix = "partial success, node " + std::to_string(twoID) + " may be down (rpc error: ";
  EXPECT_TRUE(got.err.str().starts_with(prefix)) << got.err.str();
  // The closing parenthesis comes from the wrapper that puts the transport's error inside the
  // partial-success message.
  EXPECT_TRUE(got.err.str().ends_with(")")) << got.err.str();
  // Whether the first node's entries came before the failure depends on
  // which answer arrived first; entries are never made up.
  EXPECT_LE(got.tasks.size(), 1u);
}

TEST_F(ShardsTest, ASilentNodeYieldsAPartialResultAfterTheLimit) {
  one.script(rpc::CopyShardStatusRequestMessage, Reply::answer(rpc::CopyShardStatusResponse{{}, {task(one.addr(), 1)}}));
  two.script(rpc::CopyShardStatusRequestMessage, Reply::of(Reply::Action::Silent));
  // One limit sets both the deadline of the whole collection and the timeout given to the calls.
  s().setCopyStatusLimit(std::chrono::milliseconds(500));
  auto started = std::chrono::steady_clock::now();
  CopyShardStatusCollection got = s().collectCopyShardStatus();
  EXPECT_EQ(got.err.str(), "timed out, partial success");
  // Entries gathered before the time-out stay beside the error here, whereas `copyShardStatus`
  // would return the error alone.
  EXPECT_EQ(got.tasks, std::vector<rpc::CopyShardStatus>{task(one.addr(), 1)});
  // The clock was read before the collection set its deadline, so the elapsed time cannot fall
  // below the limit if the collection waited it out.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
}

}  // namespace
}  // namespace korvand::meta::store
