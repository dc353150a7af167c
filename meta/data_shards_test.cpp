/*
 * Checks the creation, truncation and pruning of shard groups and the owner lists of single shards
 * on small states held in memory. The creation tests build their state with withPolicy, where
 * replica count and group duration matter, while the others spell out owner lists through
 * addGroup. Results are read back from the state, often through groups(), which also lets a test
 * set times on a group directly. Where a test has several steps they share one state, so a step
 * may depend on those before it.
 */
#include <gtest/gtest.h>

#include "meta/testing/data.h"

namespace korvand::meta {
namespace {

using services::meta::kDay;
using testing::addGroup;
using testing::at;
using testing::ownersOf;
using testing::withDataNodes;
using Owners = std::vector<std::vector<uint64_t>>;

// Takes the state by value and returns it, so that it can wrap withDataNodes in one expression. An
// Error is true on failure, hence EXPECT_FALSE on calls that should succeed.
Data withPolicy(Data d, int64_t replicaN, int64_t groupDuration = 7 * kDay) {
  EXPECT_FALSE(d.base().CreateDatabase("db"));
  d.Database("db")->RetentionPolicies.push_back(RetentionPolicyInfo{"rp", replicaN, 0, groupDuration, {}, {}});
  d.Database("db")->DefaultRetentionPolicy = "rp";
  return d;
}

// Mutable access to the groups of the first policy. The database "db" must exist, as the pointer
// is not checked.
services::meta::CowVector<ShardGroupInfo>& groups(Data& d) { return d.Database("db")->RetentionPolicies[0].ShardGroups; }

// ---- Placement ----

TEST(CreateShardGroup, PlacesOwnersOverTheActiveNodes) {
  struct Case {
    std::string name;
    int nodes;
    std::vector<int> passive;
    int64_t replicaN;
    uint64_t index;
    bool balanced;
    Owners owners;
  };
  // First row: of nodes 1 to 5, node 3 is passive, so four are active and 4 / 2 gives two shards.
  // Index 7 wraps to position 2, which is the passive node 3, so dealing starts at node 4 and
  // gives 4 5, then 1 2.
  const Case cases[] = {
      {"passive node skipped, start from the index", 5, {3}, 2, 7, false, {{4, 5}, {1, 2}}},
      {"replication 0 places one owner", 2, {}, 0, 0, false, {{1}, {2}}},
      {"replication above the nodes is cut", 2, {}, 3, 0, false, {{1, 2}}},
      {"plain group leaves a node out", 5, {}, 2, 0, false, {{1, 2}, {3, 4}}},
      {"balanced group covers every node twice", 5, {}, 2, 0, true, {{1, 2}, {3, 4}, {5, 1}, {2, 3}, {4, 5}}},
      {"three nodes, plain", 3, {}, 2, 0, false, {{1, 2}}},
      {"three nodes, balanced", 3, {}, 2, 1, true, {{2, 3}, {1, 2}, {3, 1}}},
  };
  for (const Case& c : cases) {
    Data d = withPolicy(withDataNodes(c.nodes, c.passive), c.replicaN);
    d.Index = c.index;
    ASSERT_FALSE(d.CreateShardGroup("db", "rp", at("2026-01-08T12:00:00Z"), c.balanced)) << c.name;
    ASSERT_EQ(groups(d).size(), 1u) << c.name;
    EXPECT_EQ(ownersOf(groups(d)[0]), c.owners) << c.name;
    // The counter starts at 0, so after one call it equals the number of shards made.
    EXPECT_EQ(d.MaxShardID, c.owners.size()) << c.name;
    EXPECT_EQ(groups(d)[0].Shards.front().ID, 1u) << c.name;
  }
}

TEST(CreateShardGroup, RefusesWithoutActiveNodesAndChangesNothing) {
  // Two ways to have no active node: an empty list, and two nodes that are both passive. The
  // counters must still be 0, because the check comes before any ID is taken.
  for (Data d : {withPolicy(Data(), 1), withPolicy(withDataNodes(2, {1, 2}), 1)}) {
    EXPECT_TRUE(d.CreateShardGroup("db", "rp", at("2026-01-08T00:00:00Z"), false).is(ErrNoDataNodes));
    EXPECT_EQ(d.MaxShardGroupID, 0u);
    EXPECT_EQ(d.MaxShardID, 0u);
  }
  // One active node gets the call past that check, so that the two lookups and their messages are
  // reached.
  Data d = withPolicy(withDataNodes(1), 1);
  EXPECT_EQ(d.CreateShardGroup("none", "rp", Time(), false).text(), "database not found: none");
  EXPECT_EQ(d.CreateShardGroup("db", "other", Time(), false).text(), "retention policy not found: other");
}

TEST(CreateShardGroup, AlignsTimesAndCoversExistingGroups) {
  Data d = withPolicy(withDataNodes(1), 1);
  ASSERT_FALSE(d.CreateShardGroup("db", "rp", at("2026-01-08T12:00:00Z"), false));  // a Thursday
  EXPECT_EQ(groups(d)[0].StartTime, at("2026-01-05T00:00:00Z"));                     // the Monday before
  EXPECT_EQ(groups(d)[0].EndTime, at("2026-01-12T00:00:00Z"));

  // The last second of the first group's week is still covered, so the call succeeds without a new
  // group or a used ID.
  ASSERT_FALSE(d.CreateShardGroup("db", "rp", at("2026-01-11T23:59:59Z"), false));
  EXPECT_EQ(groups(d).size(), 1u);
  EXPECT_EQ(d.MaxShardGroupID, 1u);

  // A truncated group no longer covers the time: a second one starts alike.
  groups(d)[0].TruncatedAt = at("2026-01-09T00:00:00Z");
  ASSERT_FALSE(d.CreateShardGroup("db", "rp", at("2026-01-10T00:00:00Z"), false));
  ASSERT_EQ(groups(d).size(), 2u);
  EXPECT_EQ(groups(d)[1].StartTime, at("2026-01-05T00:00:00Z"));
}

TEST(CreateShardGroup, EndNearTheLargestInstantIsClamped) {
  Data d = withPolicy(withDataNodes(1), 1);
  // The week from Monday 2262-04-07 would end on 04-14, but signed 64-bit nanoseconds since 1970
  // run out on 2262-04-11, so the end becomes the maximum.
  ASSERT_FALSE(d.CreateShardGroup("db", "rp", at("2262-04-10T00:00:00Z"), false));
  EXPECT_EQ(groups(d)[0].EndTime, Time::fromUnixNanos(std::numeric_limits<int64_t>::max()));
}

TEST(Placement, NodeIndexAndGcd) {
  // Nodes 2 and 3 are passive, which makes positions 1 and 2 the ones to skip. Input 1 steps on to
  // 3, 6 wraps to 2 and steps to 3, and 4 wraps to the active position 0.
  Data d = withDataNodes(4, {2, 3});
  EXPECT_EQ(d.nodeIndex(1), 3u);
  EXPECT_EQ(d.nodeIndex(6), 3u);
  EXPECT_EQ(d.nodeIndex(4), 0u);
  EXPECT_EQ(gcd(12, 18), 6u);
  EXPECT_EQ(gcd(0, 5), 5u);
  EXPECT_EQ(gcd(0, 0), 0u);
}

// ---- Truncation and pruning ----

TEST(TruncateShardGroups, MovesTruncationBackButNeverForward) {
  Data d = withDataNodes(1);
  addGroup(d, "db", "rp", 1, {{1}});  // group 1: 2026-01-12 to 2026-01-19
  addGroup(d, "db", "rp", 1, {{1}});  // group 2: 2026-01-19 to 2026-01-26
  addGroup(d, "db", "rp", 1, {{1}});  // group 3: 2026-01-26 to 2026-02-02
  groups(d)[2].TruncatedAt = at("2026-01-27T00:00:00Z");
  // Groups 2 and 3 start after this time, so each is cut at its own start. For group 3 that moves
  // the mark back from the 27th to the 26th.
  d.TruncateShardGroups(at("2026-01-15T00:00:00Z"));
  EXPECT_EQ(groups(d)[0].TruncatedAt, at("2026-01-15T00:00:00Z"));
  EXPECT_EQ(groups(d)[1].TruncatedAt, at("2026-01-19T00:00:00Z"));  // before the start: the start
  EXPECT_EQ(groups(d)[2].TruncatedAt, at("2026-01-26T00:00:00Z"));
  d.TruncateShardGroups(at("2026-01-19T00:00:00Z"));                 // at or after the end of group 1
  EXPECT_EQ(groups(d)[0].TruncatedAt, at("2026-01-15T00:00:00Z"));
  d.TruncateShardGroups(at("2026-01-30T00:00:00Z"));                 // earlier truncation stays
  EXPECT_EQ(groups(d)[2].TruncatedAt, at("2026-01-26T00:00:00Z"));
}

TEST(PruneShardGroups, RemovesOnlyGroupsDeletedBeforeTheTime) {
  Data d = withDataNodes(1);
  addGroup(d, "db", "rp", 1, {{1}});
  addGroup(d, "db", "rp", 1, {{1}});
  addGroup(d, "db", "rp", 1, {{1}});
  const Time t = at("2026-02-01T00:00:00Z");
  // Group 1 is deleted exactly at the limit and stays, group 2 just before it and goes, and group
  // 3 is not deleted at all.
  groups(d)[0].DeletedAt = t;
  groups(d)[1].DeletedAt = t.add(-1);
  EXPECT_TRUE(d.PruneShardGroups(t));
  ASSERT_EQ(groups(d).size(), 2u);
  EXPECT_EQ(groups(d)[0].ID, 1u);
  EXPECT_EQ(groups(d)[1].ID, 3u);
  // A second run finds nothing left to remove and reports false.
  EXPECT_FALSE(d.PruneShardGroups(t));
}

// ---- Owners of single shards ----

TEST(ShardOwners, AddAndRemove) {
  Data d = withDataNodes(3);
  // Shard 1 starts with its owners out of order, so the check after the add also proves the
  // sorting.
  addGroup(d, "db", "rp", 2, {{3, 1}, {1}});
  ASSERT_FALSE(d.AddShardOwner(1, 2));
  EXPECT_EQ(ownersOf(groups(d)[0])[0], (std::vector<uint64_t>{1, 2, 3}));
  ASSERT_FALSE(d.AddShardOwner(1, 2));
  EXPECT_EQ(ownersOf(groups(d)[0])[0].size(), 3u);
  EXPECT_EQ(d.AddShardOwner(9, 1).text(), "shard not found for id: 9");

  ASSERT_FALSE(d.RemoveShardOwner(2, 3));  // not an owner: no change
  ASSERT_FALSE(d.RemoveShardOwner(2, 1));  // last owner: the shard goes
  EXPECT_EQ(groups(d)[0].Shards.size(), 1u);
  ASSERT_FALSE(d.RemoveShardOwner(1, 1));
  ASSERT_FALSE(d.RemoveShardOwner(1, 2));
  ASSERT_FALSE(d.RemoveShardOwner(1, 3));  // the group's last shard: the group goes
  EXPECT_TRUE(groups(d).empty());
  // The shard went with its group, so this fails, unlike the removal of a node that merely is not
  // an owner.
  EXPECT_EQ(d.RemoveShardOwner(1, 3).text(), "shard not found for id: 1");
}

TEST(ShardOwners, LocationAndUpdate) {
  Data d = withDataNodes(2);
  // Shard IDs run on across databases: "a" holds shard 1 and "b" holds 2 and 3, so the search for
  // 3 has to get past the first database.
  addGroup(d, "a", "rp", 1, {{1}});
  addGroup(d, "b", "rp2", 1, {{2}, {1}});
  auto location = d.ShardLocation(3);
  ASSERT_TRUE(location);
  EXPECT_EQ(location->Database.Name, "b");
  EXPECT_EQ(location->RetentionPolicy.Name, "rp2");
  EXPECT_EQ(location->ShardGroup.ID, 2u);
  EXPECT_EQ(location->Shard.ID, 3u);
  EXPECT_EQ(d.ShardLocation(4).error().text(), "shard not found for id: 4");
  ASSERT_FALSE(d.UpdateShard(ShardInfo{3, {{2}}}));
  EXPECT_EQ(d.ShardLocation(3)->Shard.Owners, (std::vector<ShardOwner>{{2}}));
  EXPECT_EQ(d.UpdateShard(ShardInfo{7, {}}).text(), "shard not found for id: 7");
}

TEST(ShardOwners, PendingOwners) {
  Data d = withDataNodes(1);
  // Both node kinds draw IDs from one sequence: the data node has 1, so this one gets 2, an ID in
  // use but not by a data node.
  ASSERT_FALSE(d.CreateMetaNode("m:8091", "m:8089"));
  EXPECT_EQ(d.AddPendingShardOwner(2, 5).text(), "node 2 not found");  // a meta node's ID
  ASSERT_FALSE(d.AddPendingShardOwner(1, 9));
  ASSERT_FALSE(d.AddPendingShardOwner(1, 5));
  ASSERT_FALSE(d.AddPendingShardOwner(1, 9));
  // Adding 9, 5 and 9 again leaves each ID once, in ascending order.
  EXPECT_EQ(d.DataNode(1)->PendingShardOwners, (std::vector<uint64_t>{5, 9}));
  EXPECT_TRUE(d.RemovePendingShardOwner(1, 9));
  EXPECT_FALSE(d.RemovePendingShardOwner(1, 9));
  // An unknown node gives false, the same answer as a shard that is not pending.
  EXPECT_FALSE(d.RemovePendingShardOwner(7, 5));
  EXPECT_EQ(d.DataNode(1)->PendingShardOwners, (std::vector<uint64_t>{5}));
}

}  // namespace
}  // namespace korvand::meta
