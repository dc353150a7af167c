/*
 * Checks both ways of bringing a backup back through ImportData, and Restrict on its own. Most
 * tests start from sampleBackup, encode it with optionsFor, adjust the options and apply them to a
 * small cluster. Owner lists are compared in full, since they show where placement starts, how it
 * runs on from shard to shard and which nodes it skips. A full restore is expected to keep the
 * backup's shard and group IDs, an import to hand out new ones. The failure tables compare exact
 * error texts.
 */
#include <gtest/gtest.h>

#include "meta/control/control.h"
#include "meta/testing/data.h"

namespace korvand::meta {
namespace {

using testing::addGroup;
using testing::encode;
using testing::ownersOf;
using testing::withDataNodes;
using Owners = std::vector<std::vector<uint64_t>>;

// The options not set here keep their defaults, with which ImportData does a full restore.
control::RestoreMetaOptions optionsFor(const Data& backup) {
  control::RestoreMetaOptions o;
  o.Data = encode(backup);
  return o;
}

// A backup with databases a (policies p1, p2; p2 default) and _internal.
Data sampleBackup() {
  // IDs run on in the order of the calls: shards 1 to 3 are in group 1, shards 4 and 5 in group 2,
  // shard 6 in group 3 under p1, and shard 7 in group 4 under `_internal`. Shard 2 has no owner.
  // The tests below refer to these numbers.
  Data b = withDataNodes(5);
  addGroup(b, "a", "p2", 5, {{1, 2, 3, 4, 5}, {}, {1, 2}});
  addGroup(b, "a", "p2", 2, {{1}, {2}});
  addGroup(b, "a", "p1", 1, {{3}});
  addGroup(b, "_internal", "monitor", 1, {{4}});
  EXPECT_FALSE(b.base().CreateContinuousQuery("a", "cq", "SELECT 1"));
  EXPECT_FALSE(b.base().CreateSubscription("a", "p2", "s", "ALL", {"udp://h:9"}));
  b.Users = {UserInfo("admin", "h")};
  AddAdminPermissions(b.Users[0].Permissions);
  b.Roles = {RoleInfo{"r", {}, {"admin"}}};
  return b;
}

// The reference points into `d`, so it may be used just as long as `d` lives.
const RetentionPolicyInfo& policy(const Data& d, std::string_view db, std::string_view rp) {
  const RetentionPolicyInfo* found = d.Database(db)->RetentionPolicy(rp);
  EXPECT_NE(found, nullptr);
  return *found;
}

// ---- Full restore ----

TEST(FullRestore, ReplacesDatabasesAndPlacesOwnersAnew) {
  Data cluster = withDataNodes(3);
  // The cluster's own `_internal` gets a group and a continuous query, to tell apart what the
  // restore empties and what it keeps.
  addGroup(cluster, "_internal", "monitor", 1, {{1}});
  EXPECT_FALSE(cluster.base().CreateContinuousQuery("_internal", "keep", "SELECT 2"));
  // Set higher than anything in the backup, so that the counters can be seen to go down.
  cluster.MaxShardID = 50;
  cluster.MaxShardGroupID = 40;

  ASSERT_FALSE(cluster.ImportData(optionsFor(sampleBackup())));
  ASSERT_EQ(cluster.Databases.size(), 2u);
  EXPECT_EQ(cluster.Databases[0].Name, "a");
  EXPECT_EQ(cluster.Databases[1].Name, "_internal");
  EXPECT_TRUE(policy(cluster, "_internal", "monitor").ShardGroups.empty());
  EXPECT_EQ(cluster.Databases[1].ContinuousQueries.size(), 1u);
  EXPECT_EQ(cluster.Databases[0].ContinuousQueries.size(), 1u);
  EXPECT_TRUE(policy(cluster, "a", "p2").Subscriptions.empty());

  // Five owners cut to three, none grows to three, two stay two; positions run
  // on across shards and groups.
  const auto& p2 = policy(cluster, "a", "p2");
  EXPECT_EQ(ownersOf(p2.ShardGroups[0]), (Owners{{1, 2, 3}, {1, 2, 3}, {1, 2}}));
  // The eight slots of the first group end at node 2, so the next owner is 3 and the one after it
  // 1.
  EXPECT_EQ(ownersOf(p2.ShardGroups[1]), (Owners{{3}, {1}}));
  EXPECT_EQ(ownersOf(policy(cluster, "a", "p1").ShardGroups[0]), (Owners{{2}}));
  // Shard 7 and group 4 belonged to the backup's `_internal`, which is dropped, so 6 and 3 are the
  // highest left.
  EXPECT_EQ(cluster.MaxShardID, 6u);
  EXPECT_EQ(cluster.MaxShardGroupID, 3u);
  EXPECT_TRUE(cluster.AdminUserExists());
  EXPECT_EQ(cluster.Users.size(), 1u);
  EXPECT_EQ(cluster.Roles.size(), 1u);
  EXPECT_EQ(cluster.DataNodes.size(), 3u);  // the cluster's nodes stay
}

TEST(FullRestore, OwnersSkipPassiveNodes) {
  Data cluster = withDataNodes(3, {2});
  Data backup = withDataNodes(1);
  // No node of this cluster has ID 7; each owner is replaced by an active node, in turn.
  addGroup(backup, "a", "p", 1, {{7}, {7}, {7}});
  ASSERT_FALSE(cluster.ImportData(optionsFor(backup)));
  EXPECT_EQ(ownersOf(policy(cluster, "a", "p").ShardGroups[0]), (Owners{{1}, {3}, {1}}));
}

TEST(FullRestore, RefusesANonEmptyClusterOrOneWithoutActiveNodes) {
  Data cluster = withDataNodes(1);
  ASSERT_FALSE(cluster.base().CreateDatabase("other"));
  auto o = optionsFor(sampleBackup());
  o.Force = true;
  o.RetentionPolicy = "p1";  // without a database this is still a full restore
  EXPECT_EQ(cluster.ImportData(o).text(), "cannot restore into non-empty cluster");
  // The one node is passive, so there is a data node but no active one.
  Data passive = withDataNodes(1, {1});
  EXPECT_TRUE(passive.ImportData(optionsFor(sampleBackup())).is(ErrNoDataNodes));
}

// ---- Import ----

TEST(Import, OnePolicyUnderNewNamesAndIDs) {
  Data cluster = withDataNodes(3);
  cluster.Index = 4;
  addGroup(cluster, "existing", "rp", 1, {{1}});  // group 1, shard 1
  auto o = optionsFor(sampleBackup());
  o.Database = "a";
  o.RetentionPolicy = "p2";
  o.NewDatabase = "copy";
  o.NewRetentionPolicy = "renamed";
  o.NewReplicationFactor = 2;
  ASSERT_FALSE(cluster.ImportData(o));
  const DatabaseInfo* copy = cluster.Database("copy");
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->DefaultRetentionPolicy, "renamed");
  EXPECT_TRUE(copy->ContinuousQueries.empty());
  const auto& rp = policy(cluster, "copy", "renamed");
  EXPECT_EQ(rp.ReplicaN, 2);
  EXPECT_TRUE(rp.Subscriptions.empty());
  ASSERT_EQ(rp.ShardGroups.size(), 2u);
  EXPECT_EQ(rp.ShardGroups[0].ID, 2u);
  EXPECT_EQ(rp.ShardGroups[1].ID, 3u);
  // Placement starts at the state's index (4 % 3 = node 2) and runs on.
  EXPECT_EQ(ownersOf(rp.ShardGroups[0]), (Owners{{2, 3}, {1, 2}, {3, 1}}));
  // Numbering goes on after the existing shard 1, so the five imported shards end at 6.
  EXPECT_EQ(rp.ShardGroups[0].Shards[0].ID, 2u);
  EXPECT_EQ(ownersOf(rp.ShardGroups[1]), (Owners{{2, 3}, {1, 2}}));  // from index 4 + 6
  EXPECT_EQ(cluster.MaxShardID, 6u);
  const Data backup = sampleBackup();
  EXPECT_EQ(rp.ShardGroups[1].StartTime, policy(backup, "a", "p2").ShardGroups[1].StartTime);
  EXPECT_EQ(cluster.Users.size(), 0u);
}

TEST(Import, OneShardKeepsItsGroupTimes) {
  Data cluster = withDataNodes(2);
  auto o = optionsFor(sampleBackup());
  // Shard 5 is the second shard of p2's second group; with no database named it is looked up in
  // the whole backup.
  o.ShardID = 5;
  ASSERT_FALSE(cluster.ImportData(o));
  const auto& rp = policy(cluster, "a", "p2");
  ASSERT_EQ(rp.ShardGroups.size(), 1u);
  EXPECT_EQ(ownersOf(rp.ShardGroups[0]), (Owners{{1, 2}}));  // ReplicaN 2 of 2 active
  EXPECT_EQ(rp.ShardGroups[0].Shards[0].ID, 1u);
  // The temporary backup lives until the end of the statement, long enough for the reference that
  // `policy` returns.
  EXPECT_EQ(rp.ShardGroups[0].EndTime, policy(sampleBackup(), "a", "p2").ShardGroups[1].EndTime);
  EXPECT_EQ(cluster.Database("a")->DefaultRetentionPolicy, "p2");
}

TEST(Import, Failures) {
  struct Case {
    std::string name;
    std::function<void(control::RestoreMetaOptions&)> change;
    std::string error;
  };
  // Each row changes options that would otherwise ask for a full restore. The cluster in the loop
  // has 3 nodes, so a factor of 4 is one too many, and it already holds the database `taken`.
  const Case cases[] = {
      {"factor above the nodes", [](auto& o) { o.Database = "a"; o.NewReplicationFactor = 4; },
       "invalid replication factor for cluster"},
      {"negative factor", [](auto& o) { o.Database = "a"; o.NewReplicationFactor = -1; },
       "invalid replication factor for cluster"},
      {"bad data", [](auto& o) { o.Data = "\x0a\x7f"; o.Database = "a"; }, "unexpected EOF"},
      {"rename of two policies", [](auto& o) { o.Database = "a"; o.NewRetentionPolicy = "x"; },
       "cannot rename more than one imported retention policy"},
      {"existing target", [](auto& o) { o.Database = "a"; o.NewDatabase = "taken"; }, "database already exists"},
      {"unknown database", [](auto& o) { o.Database = "zz"; }, "unknown database 'zz'"},
      {"policy without database", [](auto& o) { o.RetentionPolicy = "p1"; o.ShardID = 1; },
       "cannot limit retention policy without database"},
      {"name too long", [](auto& o) { o.Database = "a"; o.NewDatabase = std::string(300, 'n'); }, "name too long"},
  };
  for (const Case& c : cases) {
    Data cluster = withDataNodes(3);
    ASSERT_FALSE(cluster.base().CreateDatabase("taken"));
    auto o = optionsFor(sampleBackup());
    c.change(o);
    EXPECT_EQ(cluster.ImportData(o).text(), c.error) << c.name;
  }
  // With no nodes the unset factor still passes the range check, so the failure comes from the
  // shard groups that need owners.
  Data noNodes;
  auto o = optionsFor(sampleBackup());
  o.Database = "a";
  EXPECT_TRUE(noNodes.ImportData(o).is(ErrNoDataNodes));
}

// ---- Restrict ----

TEST(Restrict, KeepsOnlyTheNamedPart) {
  const Data backup = sampleBackup();
  // Compared again at the end, after a result has been emptied, so a change reaching the backup
  // through its copy would show.
  const std::string before = encode(backup);

  auto onlyPolicy = Restrict(&backup, "a", "p1", 0);
  ASSERT_TRUE(onlyPolicy);
  ASSERT_EQ(onlyPolicy->Databases.size(), 1u);
  EXPECT_EQ(onlyPolicy->Databases[0].RetentionPolicies.size(), 1u);
  EXPECT_EQ(onlyPolicy->Databases[0].DefaultRetentionPolicy, "p2");  // names a policy left out
  EXPECT_EQ(onlyPolicy->Users.size(), 1u);

  // Shard 2 is the one without owners and stays so. The subscription stays too, although an import
  // would leave it behind.
  auto oneShard = Restrict(&backup, "", "", 2);
  ASSERT_TRUE(oneShard);
  ASSERT_EQ(oneShard->Databases.size(), 1u);
  const auto& rp = oneShard->Databases[0].RetentionPolicies.at(0);
  EXPECT_EQ(rp.Name, "p2");
  EXPECT_EQ(rp.Subscriptions.size(), 1u);
  ASSERT_EQ(rp.ShardGroups.size(), 1u);
  EXPECT_EQ(ownersOf(rp.ShardGroups[0]), (Owners{{}}));
  EXPECT_EQ(rp.ShardGroups[0].Shards[0].ID, 2u);

  oneShard->Databases.clear();
  EXPECT_EQ(encode(backup), before);
}

TEST(Restrict, Failures) {
  const Data backup = sampleBackup();
  struct Case {
    const Data* state;
    std::string db, rp;
    uint64_t shard;
    std::string error;
  };
  // The first row passes a null state and still gets the policy error, as that check comes first.
  // Shard 2 is in p2 and shard 1 in database a, so both exist in the backup but not in the part
  // searched.
  const Case cases[] = {
      {nullptr, "", "p1", 0, "cannot limit retention policy without database"},
      {nullptr, "a", "", 0, "data cannot be nil"},
      {&backup, "b", "", 0, "unknown database 'b'"},
      {&backup, "a", "zz", 0, "unknown retention policy 'zz' in database 'a'"},
      {&backup, "a", "p1", 2, "unknown shard '2' in \"a\".\"p1\""},
      {&backup, "_internal", "", 1, "unknown shard '1' in \"_internal\""},
      {&backup, "", "", 99, "unknown shard '99'"},
  };
  for (const Case& c : cases) {
    auto result = Restrict(c.state, c.db, c.rp, c.shard);
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error().text(), c.error);
  }
}

}  // namespace
}  // namespace korvand::meta
