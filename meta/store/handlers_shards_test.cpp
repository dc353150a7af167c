// Shard group, shard and owner commands through the state machine.
#include "meta/internal/meta.pb.h"
#include "meta/store/testing/handlers.h"

namespace korvand::meta::store {
namespace {

using namespace testing;

// The names must match those the cases pass to addGroup, or the command fails on the lookup
// instead of testing the group.
pinternal::CreateShardGroupCommand shardGroupAt(Time t) {
  pinternal::CreateShardGroupCommand p;
  p.set_database("db");
  p.set_policy("autogen");
  p.set_timestamp(t.unixNanos());
  return p;
}

// Data nodes 1 and 2, "db"/"autogen" with one group of shards 1 (owner 1)
// and 2 (owners 1, 2).
Data withShards() {
  // The uneven owners matter: shard 1 can lose its last owner in one step, while shard 2 can lose
  // one and live on. Group and shard IDs count from 1.
  Data d = withDataNodes(2);
  addGroup(d, "db", "autogen", 2, {{1}, {1, 2}});
  return d;
}

std::string ownerCommand(CommandType type, uint64_t shard, uint64_t node) {
  // The five owner commands share one layout.
  std::unique_ptr<google::protobuf::Message> p = internal::newCommandPayload(static_cast<int32_t>(type));
  const auto* d = p->GetDescriptor();
  p->GetReflection()->SetUInt64(p.get(), d->FindFieldByName("ID"), shard);
  p->GetReflection()->SetUInt64(p.get(), d->FindFieldByName("NodeID"), node);
  return command(type, *p);
}

// Checked access covers the group alone: the database and its first policy must exist. The
// reference points into the state passed in, so that state must outlive it.
const ShardGroupInfo& onlyGroup(const Data& d) { return d.Database("db")->RetentionPolicies[0].ShardGroups.at(0); }

TEST(ShardCommands, ShardGroups) {
  Time t = at("2026-03-04T05:06:07Z");
  pinternal::CreateBalancedShardGroupCommand balanced;
  balanced.set_database("db");
  balanced.set_policy("autogen");
  balanced.set_timestamp(t.unixNanos());
  runCases({
      {"create", [] {
         // addGroup is used here to get the database and its policy; its group is then cleared, so
         // the one found afterwards must come from the command.
         Data d = withDataNodes(2);
         addGroup(d, "db", "autogen", 1, {});
         d.Database("db")->RetentionPolicies[0].ShardGroups.clear();
         return d;
       },
       command(CommandType::CreateShardGroupCommand, shardGroupAt(t)), "",
       [&](const Data& d) {
         const ShardGroupInfo& g = onlyGroup(d);
         // The time need not be the start of the group, it just has to fall inside its span.
         EXPECT_TRUE(g.Contains(t));
         // Two nodes at one copy per shard give two shards.
         EXPECT_EQ(g.Shards.size(), 2u);
       }},
      {"balanced", [] {
         // Four nodes at two copies per shard give two shards, the count expected below.
         Data d = withDataNodes(4);
         addGroup(d, "db", "autogen", 2, {});
         d.Database("db")->RetentionPolicies[0].ShardGroups.clear();
         return d;
       },
       command(CommandType::CreateBalancedShardGroupCommand, balanced), "",
       [](const Data& d) { EXPECT_EQ(onlyGroup(d).Shards.size(), 2u); }},
      {"no data nodes", [] {
         Data d;
         // The database has no policy "autogen" either, yet the expected error is the one about
         // nodes, so that check comes first.
         EXPECT_FALSE(d.base().CreateDatabase("db"));
         return d;
       },
       command(CommandType::CreateShardGroupCommand, shardGroupAt(t)), "no data nodes in the cluster"},
      {"missing policy", [] { return withDataNodes(1); }, command(CommandType::CreateShardGroupCommand, shardGroupAt(t)),
       "database not found: db"},
  });
}

TEST(ShardCommands, DeletionsAreStampedWithTheSubmissionTime) {
  // No state built here uses this time, so finding it in DeletedAt proves it came from the
  // command.
  Time submitted = at("2026-06-01T00:00:00Z");
  pinternal::DeleteShardGroupCommand deleteGroup;
  deleteGroup.set_database("db");
  deleteGroup.set_policy("autogen");
  deleteGroup.set_shardgroupid(1);
  pinternal::DropShardCommand dropOne, dropOther;
  dropOne.set_id(1);
  dropOther.set_id(2);
  // Shard 1 is already gone, so dropping shard 2 empties the group. The earlier drop has a January
  // time, which keeps it apart from the June stamp expected on the group.
  auto oneShardLeft = [] {
    Data d = withShards();
    d.base().DropShard(1, at("2026-01-01T00:00:00Z"));
    return d;
  };
  runCases({
      {"delete group", withShards, command(CommandType::DeleteShardGroupCommand, deleteGroup, {}, submitted), "",
       [&](const Data& d) { EXPECT_EQ(onlyGroup(d).DeletedAt, submitted); }},
      {"delete unknown group", empty, [] {
         pinternal::DeleteShardGroupCommand p;
         p.set_database("db");
         p.set_policy("autogen");
         p.set_shardgroupid(1);
         return command(CommandType::DeleteShardGroupCommand, p);
       }(),
       "database not found: db"},
      {"drop a shard", withShards, command(CommandType::DropShardCommand, dropOne, {}, submitted), "",
       [](const Data& d) {
         EXPECT_EQ(onlyGroup(d).Shards.size(), 1u);
         // Shard 2 remains, so the group must stay live.
         EXPECT_FALSE(onlyGroup(d).Deleted());
       }},
      {"drop the last shard", oneShardLeft, command(CommandType::DropShardCommand, dropOther, {}, submitted), "",
       [&](const Data& d) { EXPECT_EQ(onlyGroup(d).DeletedAt, submitted); }},
  });
}

TEST(ShardCommands, Owners) {
  // Returns a builder rather than a state, because a case calls it later. The captures are copies
  // for that reason: the arguments are gone by then.
  auto pending = [](uint64_t node, std::vector<uint64_t> shards) {
    return [=] {
      Data d = withShards();
      // Marking does not check that the shard exists, which is how a mark on the missing shard 9
      // can be set up.
      for (uint64_t s : shards) EXPECT_FALSE(d.AddPendingShardOwner(node, s));
      return d;
    };
  };
  // Makes a check that compares the owners in stored order, so {2, 1} would fail where {1, 2} is
  // expected.
  auto owners = [](uint64_t shard, std::vector<uint64_t> expected) {
    return [=](const Data& d) {
      auto location = d.ShardLocation(shard);
      // A missing shard ends this check here, before the optional is read. ASSERT macros need a
      // function that returns void, as this lambda does.
      ASSERT_TRUE(location.has_value());
      std::vector<uint64_t> ids;
      for (const ShardOwner& o : location->Shard.Owners) ids.push_back(o.NodeID);
      EXPECT_EQ(ids, expected);
    };
  };
  // ownerCommand takes the shard before the node: (1, 2) is node 2 on shard 1, and (2, 1) takes
  // node 1 off shard 2.
  runCases({
      {"add owner", withShards, ownerCommand(CommandType::AddShardOwnerCommand, 1, 2), "", owners(1, {1, 2})},
      {"add owner of a missing shard", withShards, ownerCommand(CommandType::AddShardOwnerCommand, 9, 2),
       "shard not found for id: 9"},
      {"remove owner", withShards, ownerCommand(CommandType::RemoveShardOwnerCommand, 2, 1), "", owners(2, {2})},
      {"remove the last owner removes the shard", withShards, ownerCommand(CommandType::RemoveShardOwnerCommand, 1, 1),
       "", [](const Data& d) { EXPECT_FALSE(d.ShardLocation(1).has_value()); }},
      {"add pending", withShards, ownerCommand(CommandType::AddPendingShardOwnerCommand, 1, 2), "",
       [](const Data& d) { EXPECT_EQ(d.DataNode(2)->PendingShardOwners, std::vector<uint64_t>{1}); }},
      {"add pending to a missing node", withShards, ownerCommand(CommandType::AddPendingShardOwnerCommand, 1, 7),
       "node 7 not found"},
      {"remove pending", pending(2, {1}), ownerCommand(CommandType::RemovePendingShardOwnerCommand, 1, 2), "",
       [](const Data& d) { EXPECT_TRUE(d.DataNode(2)->PendingShardOwners.empty()); }},
      {"remove nothing pending", withShards, ownerCommand(CommandType::RemovePendingShardOwnerCommand, 1, 2), ""},
      {"commit", pending(2, {1}), ownerCommand(CommandType::CommitPendingShardOwnerCommand, 1, 2), "",
       [&](const Data& d) {
         // The inner call builds the check and the second pair of brackets runs it on this state.
         owners(1, {1, 2})(d);
         EXPECT_TRUE(d.DataNode(2)->PendingShardOwners.empty());
       }},
      {"commit of a missing shard keeps the mark", pending(2, {9}),
       ownerCommand(CommandType::CommitPendingShardOwnerCommand, 9, 2), "shard not found for id: 9",
       [](const Data& d) { EXPECT_EQ(d.DataNode(2)->PendingShardOwners, std::vector<uint64_t>{9}); }},
  });
}

TEST(ShardCommands, TruncateAndPrune) {
  Time cut = at("2026-01-15T00:00:00Z");
  pinternal::TruncateShardGroupsCommand truncate;
  truncate.set_truncateat(cut.unixNanos());
  pinternal::PruneShardGroupsCommand prune;
  // February lies after the January 10 deletion set up below, so that group is old enough to go,
  // while a group with no deletion mark has to stay.
  prune.set_timestamp(at("2026-02-01T00:00:00Z").unixNanos());
  runCases({
      {"truncate", withShards, command(CommandType::TruncateShardGroupsCommand, truncate), "",
       [&](const Data& d) { EXPECT_EQ(onlyGroup(d).TruncatedAt, cut); }},
      {"prune groups deleted before the time", [] {
         Data d = withShards();
         // The deletion marks the group but leaves it listed, so the empty list afterwards is the
         // work of the prune.
         EXPECT_FALSE(d.base().DeleteShardGroup("db", "autogen", 1, at("2026-01-10T00:00:00Z")));
         return d;
       },
       command(CommandType::PruneShardGroupsCommand, prune), "",
       [](const Data& d) { EXPECT_TRUE(d.Database("db")->RetentionPolicies[0].ShardGroups.empty()); }},
      {"prune keeps live groups", withShards, command(CommandType::PruneShardGroupsCommand, prune), "",
       [](const Data& d) { EXPECT_EQ(d.Database("db")->RetentionPolicies[0].ShardGroups.size(), 1u); }},
  });
}

}  // namespace
}  // namespace korvand::meta::store
