/*
 * Exercises the membership of meta and data nodes and what removing a data node does to shard
 * owners. Owners are written as one list of node IDs per shard. The removal tables run through
 * runRemoval, which builds a fresh state for each row, deletes one node by either version and
 * compares owners and deletion mark, or the error text. Further tests cover what a single group
 * cannot show: counts across the whole state, the factor of `_internal` and the permissions left
 * after a drop.
 */
#include <gtest/gtest.h>

#include "meta/testing/data.h"

namespace korvand::meta {
namespace {

using testing::addGroup;
using testing::at;
using testing::ownersOf;
using testing::withDataNodes;
using Owners = std::vector<std::vector<uint64_t>>;

const Time kNow = at("2026-03-01T12:00:00Z");

const ShardGroupInfo& group(const Data& d, size_t i, std::string_view db = "db") {
  return d.Database(db)->RetentionPolicies.front().ShardGroups.at(i);
}

// ---- Creating and changing nodes ----

TEST(MetaNodes, CreateSetAndDelete) {
  Data d;
  ASSERT_FALSE(d.CreateDataNode("d:8088"));
  ASSERT_FALSE(d.CreateMetaNode("m:8091", "m:8089"));
  // The data node took ID 1 from the counter that both kinds share.
  EXPECT_EQ(d.MetaNodes.at(0).ID, 2u);
  // Same HTTP address: no change, even though the TCP address is a data node's.
  ASSERT_FALSE(d.CreateMetaNode("m:8091", "d:8088"));
  EXPECT_EQ(d.MetaNodes.size(), 1u);
  EXPECT_EQ(d.MetaNodes[0].TCPHost, "m:8089");
  EXPECT_EQ(d.MaxNodeID, 2u);
  // The new HTTP address gets past the no-change case, so the TCP clash is what is reported.
  EXPECT_TRUE(d.CreateMetaNode("n:8091", "d:8088").is(ErrDataNodeExists));

  ASSERT_FALSE(d.SetMetaNode("x:8091", "x:8089"));
  EXPECT_EQ(d.MetaNodes[0], (NodeInfo{2, "x:8091", "x:8089", false, {}}));
  ASSERT_FALSE(d.CreateMetaNode("y:8091", "y:8089"));
  EXPECT_EQ(d.SetMetaNode("z", "z").text(), "can't set meta node when there are more than 1 in the metastore");

  EXPECT_TRUE(d.DeleteMetaNode(0).is(ErrNodeIDRequired));
  EXPECT_TRUE(d.DeleteMetaNode(9).is(ErrNodeNotFound));
  ASSERT_FALSE(d.DeleteMetaNode(2));
  EXPECT_EQ(d.MetaNode(2), nullptr);
  // That this node got ID 3 shows that the refused creation above used up none.
  EXPECT_NE(d.MetaNode(3), nullptr);

  Data empty;
  ASSERT_FALSE(empty.SetMetaNode("a:8091", "a:8089"));
  EXPECT_EQ(empty.MetaNodes.at(0).ID, 1u);
}

TEST(DataNodes, CreateUpdateAndIDsNeverReused) {
  Data d = withDataNodes(3);
  ASSERT_FALSE(d.CreateMetaNode("m:8091", "m:8089"));
  EXPECT_TRUE(d.CreateDataNode("m:8089").is(ErrMetaNodeExists));
  ASSERT_FALSE(d.CreateDataNodeWithPassive("d2:8088", true));  // known address: only the flag
  EXPECT_TRUE(d.DataNode(2)->Passive);
  EXPECT_EQ(d.DataNodes.size(), 3u);
  ASSERT_FALSE(d.DeleteDataNode(2, kNow));
  ASSERT_FALSE(d.CreateDataNode("d5:8088"));
  // The data nodes took 1 to 3 and the meta node 4; the refused and the repeated creation took
  // none, and the deleted 2 is not handed out again.
  EXPECT_EQ(d.DataNodes.back().ID, 5u);

  EXPECT_TRUE(d.UpdateDataNode(2, "x").is(ErrNodeNotFound));
  ASSERT_FALSE(d.UpdateDataNodeWithPassive(3, "new:8088", true));
  EXPECT_EQ(d.DataNode(3)->TCPHost, "new:8088");
  EXPECT_TRUE(d.DataNode(3)->Passive);
  EXPECT_TRUE(d.DeleteDataNode(0, kNow).is(ErrNodeNotFound));
  EXPECT_TRUE(d.DeleteDataNodeV2(0, kNow).is(ErrNodeNotFound));
}

// ---- Removal, both versions ----

struct RemovalCase {
  std::string name;
  int nodes;
  int64_t replicaN;
  // One inner list per shard, holding node IDs in owner order.
  Owners before;
  uint64_t removed;
  Owners after;
  bool deleted;
  // Empty when the removal must succeed; otherwise `after` and `deleted` are not looked at.
  std::string error;
};

void runRemoval(const RemovalCase& c, bool v2) {
  Data d = withDataNodes(c.nodes);
  addGroup(d, "db", "rp", c.replicaN, c.before);
  Error err = v2 ? d.DeleteDataNodeV2(c.removed, kNow) : d.DeleteDataNode(c.removed, kNow);
  if (!c.error.empty()) {
    EXPECT_EQ(err.text(), c.error) << c.name;
    return;
  }
  ASSERT_FALSE(err) << c.name << ": " << err.text();
  EXPECT_EQ(ownersOf(group(d, 0)), c.after) << c.name;
  EXPECT_EQ(group(d, 0).DeletedAt == kNow, c.deleted) << c.name;
}

TEST(DeleteDataNode, VersionOneGivesOrphansTheLeastCountedOwnerOfTheGroup) {
  // In the second row the counts without node 2 are {1: 1, 3: 1}, so the orphans go to 1 and then
  // 3. In the fourth, node 3 owns nothing in the group and is therefore no candidate.
  const RemovalCase cases[] = {
      {"orphan gets the only candidate", 3, 2, {{1, 2}, {2}}, 2, {{1}, {1}}, false, ""},
      {"orphans spread over candidates", 4, 1, {{1}, {3}, {2}, {2}}, 2, {{1}, {3}, {1}, {3}}, false, ""},
      {"ties go to the lowest ID", 4, 1, {{4}, {3}, {2}}, 2, {{4}, {3}, {3}}, false, ""},
      {"shard without owner gets one", 3, 1, {{1}, {}, {2}}, 2, {{1}, {1}, {1}}, false, ""},
      {"only owner everywhere", 3, 1, {{2}, {2}}, 2, {{}, {}}, true, ""},
      {"last entry goes", 3, 2, {{2, 1, 2}}, 2, {{2, 1}}, false, ""},
      {"group without shards", 2, 1, {}, 1, {}, true, ""},
  };
  for (const RemovalCase& c : cases) runRemoval(c, false);
}

TEST(DeleteDataNode, VersionTwoReplacesTheRemovedOwnerWhenEnoughNodesRemain) {
  // In the second row 2 nodes remain for a factor of 2, so both shards get a replacement: {1} can
  // take just 3, and {3} just 1. In the fourth the one node left already owns the shard.
  const RemovalCase cases[] = {
      {"fewer nodes than replicas: no new owner", 3, 3, {{1, 2, 3}, {3}, {1, 2}}, 3, {{1, 2}, {}, {1, 2}}, false,
       ""},
      {"replacement avoids current owners", 3, 2, {{1, 2}, {2, 3}}, 2, {{1, 3}, {3, 1}}, false, ""},
      {"shard without owner stays so", 3, 1, {{1}, {}, {2}}, 2, {{1}, {}, {3}}, false, ""},
      {"no candidate left", 2, 1, {{1, 2}}, 2, {}, false, "cannot reassign shard 1 due to lack of data nodes"},
      {"only owner of every shard", 3, 3, {{3}, {3}}, 3, {{}, {}}, true, ""},
  };
  for (const RemovalCase& c : cases) runRemoval(c, true);
}

TEST(DeleteDataNode, VersionTwoCountsOwnersAcrossTheWholeState) {
  // Node 1 holds more shards elsewhere, so node 3 receives both due shards of
  // the second group (the group's own counts do not change between choices).
  Data d = withDataNodes(3);
  addGroup(d, "db", "rp", 1, {{1}, {1}});
  // Over both groups node 1 owns three shards and node 3 none.
  addGroup(d, "db", "rp", 1, {{2}, {2}, {1}});
  ASSERT_FALSE(d.DeleteDataNodeV2(2, kNow));
  EXPECT_EQ(ownersOf(group(d, 1)), (Owners{{3}, {3}, {1}}));
}

TEST(DeleteDataNode, VersionTwoSizesTheInternalPolicies) {
  Data d = withDataNodes(2, {2});
  addGroup(d, "_internal", "monitor", 5, {{1}});
  addGroup(d, "db", "rp", 5, {{1}});
  // `_internal` follows the number of remaining nodes, 1 here and 0 after the next removal, while
  // the other policy keeps its 5.
  ASSERT_FALSE(d.DeleteDataNodeV2(1, kNow));
  EXPECT_EQ(d.Database("_internal")->RetentionPolicies[0].ReplicaN, 1);  // the passive node counts
  EXPECT_EQ(d.Database("db")->RetentionPolicies[0].ReplicaN, 5);
  ASSERT_FALSE(d.DeleteDataNodeV2(2, kNow));
  EXPECT_EQ(d.Database("_internal")->RetentionPolicies[0].ReplicaN, 0);
}

TEST(DeleteDataNode, AGroupAlreadyDeletedGetsANewDeletionTime) {
  Data d = withDataNodes(2);
  // The shard has no owner to begin with, so the group counts as orphaned whichever node is
  // removed.
  addGroup(d, "db", "rp", 1, {{}});
  d.Database("db")->RetentionPolicies[0].ShardGroups[0].DeletedAt = at("2026-01-01T00:00:00Z");
  ASSERT_FALSE(d.DeleteDataNode(1, kNow));
  EXPECT_EQ(group(d, 0).DeletedAt, kNow);
}

TEST(DropDatabase, RemovesTheResourceEvenWithoutTheDatabase) {
  Data d;
  d.Users = {UserInfo("u", "h")};
  d.Users[0].Permissions.Add("gone", {ReadDataPermission});
  d.Users[0].Permissions.Add("", {ReadDataPermission});
  d.Roles = {RoleInfo{"r", {}, {}}};
  d.Roles[0].Permissions.Add("gone", {WriteDataPermission});
  // `gone` was never created as a database, yet the drop succeeds and clears its permissions.
  ASSERT_FALSE(d.DropDatabase("gone"));
  EXPECT_EQ(d.Users[0].Permissions.find("gone"), nullptr);
  EXPECT_NE(d.Users[0].Permissions.find(""), nullptr);
  EXPECT_TRUE(d.Roles[0].Permissions.empty());
}

}  // namespace
}  // namespace korvand::meta
