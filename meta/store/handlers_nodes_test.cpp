// Meta- and data-node commands through the state machine.
#include "meta/internal/meta.pb.h"
#include "meta/store/testing/handlers.h"

namespace korvand::meta::store {
namespace {

using namespace testing;

TEST(NodeCommands, MetaNodesAndTheClusterID) {
  // The draw is a parameter so that each case can tell from the final ClusterID whether its own
  // number was taken.
  auto createMeta = [](const std::string& http, const std::string& tcp, uint64_t rand) {
    pinternal::CreateMetaNodeCommand p;
    p.set_httpaddr(http);
    p.set_tcpaddr(tcp);
    p.set_rand(rand);
    return command(CommandType::CreateMetaNodeCommand, p);
  };
  // A state whose cluster ID is settled at 77, a number no command here draws, so any overwrite
  // would show.
  auto withMeta = [] {
    Data d;
    EXPECT_FALSE(d.CreateMetaNode("m1:8091", "m1:8089"));
    d.ClusterID = 77;
    return d;
  };
  pinternal::SetMetaNodeCommand set;
  set.set_httpaddr("m9:8091");
  set.set_tcpaddr("m9:8089");
  // The draw of 5 must be ignored where 77 is stored and adopted where the state is empty; the
  // same command serves both cases.
  set.set_rand(5);
  pinternal::DeleteMetaNodeCommand del;
  del.set_id(1);
  // Node 4 does not exist in a state that holds just node 1, so this deletion has to be refused.
  pinternal::DeleteMetaNodeCommand delMissing;
  delMissing.set_id(4);
  runCases({
      {"the first meta node fixes the cluster ID", empty, createMeta("m1:8091", "m1:8089", 42), "",
       [](const Data& d) {
         EXPECT_EQ(d.ClusterID, 42u);
         // Stops the check before the element access below if no node was recorded.
         ASSERT_EQ(d.MetaNodes.size(), 1u);
         EXPECT_EQ(d.MetaNodes[0].ID, 1u);
       }},
      {"a later one keeps it", withMeta, createMeta("m2:8091", "m2:8089", 43), "",
       [](const Data& d) {
         EXPECT_EQ(d.ClusterID, 77u);
         EXPECT_EQ(d.MetaNodes.size(), 2u);
       }},
      {"on a data node's address", [] { return withDataNodes(1); }, createMeta("m1:8091", "d1:8088", 42),
       "data node already exists", [](const Data& d) { EXPECT_EQ(d.ClusterID, 0u); }},
      {"set the only meta node", withMeta, command(CommandType::SetMetaNodeCommand, set), "",
       [](const Data& d) {
         // Host holds the HTTP address of the message, not the TCP one.
         EXPECT_EQ(d.MetaNodes[0].Host, "m9:8091");
         EXPECT_EQ(d.ClusterID, 77u);
       }},
      {"set creates one and fixes the cluster ID", empty, command(CommandType::SetMetaNodeCommand, set), "",
       [](const Data& d) { EXPECT_EQ(d.ClusterID, 5u); }},
      {"delete", withMeta, command(CommandType::DeleteMetaNodeCommand, del), "",
       [](const Data& d) { EXPECT_TRUE(d.MetaNodes.empty()); }},
      {"delete unknown", withMeta, command(CommandType::DeleteMetaNodeCommand, delMissing), "node not found"},
  });
}

TEST(NodeCommands, DataNodes) {
  pinternal::CreateDataNodeCommand create;
  create.set_tcpaddr("d3:8088");
  create.set_passive(true);
  // Passive is left unset on purpose: the update case starts from a passive node 1 and expects the
  // missing flag to be stored as false.
  pinternal::UpdateDataNodeCommand update;
  update.set_id(1);
  update.set_tcpaddr("d1b:8088");
  pinternal::UpdateDataNodeCommand updateMissing;
  updateMissing.set_id(9);
  updateMissing.set_tcpaddr("x:1");
  pinternal::DeleteDataNodeCommand del;
  del.set_id(1);
  // One shard sits on nodes 1 and 2 while node 3 holds no copy. That makes node 3 the one place a
  // second copy can go once node 1 is deleted.
  auto threeNodesTwoCopies = [] {
    Data d = withDataNodes(3);
    addGroup(d, "_internal", "monitor", 2, {{1, 2}});
    return d;
  };
  // Version is the third argument of the delete commands; it picks between the two deletion
  // methods in the handler.
  runCases({
      {"create passive", [] { return withDataNodes(2); }, command(CommandType::CreateDataNodeCommand, create), "",
       [](const Data& d) {
         ASSERT_EQ(d.DataNodes.size(), 3u);
         EXPECT_TRUE(d.DataNodes[2].Passive);
         // IDs run on from the two nodes already there, so the new node becomes 3.
         EXPECT_EQ(d.DataNodes[2].ID, 3u);
       }},
      {"update makes it active", [] { return withDataNodes(1, {1}); }, command(CommandType::UpdateDataNodeCommand, update),
       "",
       [](const Data& d) {
         EXPECT_EQ(d.DataNodes[0].TCPHost, "d1b:8088");
         EXPECT_FALSE(d.DataNodes[0].Passive);
       }},
      {"update unknown", empty, command(CommandType::UpdateDataNodeCommand, updateMissing), "node not found"},
      {"delete at version 1 hands its sole shards over", threeNodesTwoCopies,
       command(CommandType::DeleteDataNodeCommand, del, 1), "",
       [](const Data& d) {
         EXPECT_EQ(d.DataNodes.size(), 2u);
         EXPECT_EQ(d.Database("_internal")->RetentionPolicies[0].ReplicaN, 2);
       }},
      {"delete at version 2 lowers _internal's replication", threeNodesTwoCopies,
       command(CommandType::DeleteDataNodeCommand, del, 2), "",
       [](const Data& d) {
         EXPECT_EQ(d.DataNodes.size(), 2u);
         EXPECT_EQ(d.Database("_internal")->RetentionPolicies[0].ReplicaN, 2);
         // Owners {1, 2} lose node 1 and gain node 3, which leaves {2, 3}: the shard has two
         // copies again.
         EXPECT_EQ(meta::testing::ownersOf(d.Database("_internal")->RetentionPolicies[0].ShardGroups[0]),
                   (std::vector<std::vector<uint64_t>>{{2, 3}}));
       }},
      {"delete unknown", empty, command(CommandType::DeleteDataNodeCommand, del), "node not found"},
  });
}

}  // namespace
}  // namespace korvand::meta::store
