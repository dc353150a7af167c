/*
 * Checks how backed-up shards are paired with cluster shards, on metadata built by small helpers
 * that nest groups in policies, policies in databases and databases in a meta::Data. One
 * table-driven test compares whole maps, so a pair too many fails just as a missing one does. Two
 * further tests look at the order of groups: that overlapping groups are found although their
 * start times are not in order, and that mapping sorts the cluster's groups but not the backup's.
 */
#include "cmd/korvand-ctl/restore/mapping.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvand::cmd::korvand_ctl::restore {
namespace {

using services::meta::DatabaseInfo;
using services::meta::RetentionPolicyInfo;
using services::meta::ShardGroupInfo;
using services::meta::ShardInfo;
using timeutil::Time;

// Hours count from a fixed instant, so equal arguments give equal times on both sides: hour(2) is
// 1600007200 seconds, 7200 after hour(0).
Time hour(int64_t h) { return Time::fromUnix(1'600'000'000 + h * 3600, 0); }

// A group of hours [start, end), truncated at `truncated` when that is not 0.
ShardGroupInfo group(uint64_t id, int64_t start, int64_t end, std::vector<uint64_t> shards, int64_t truncated = 0) {
  ShardGroupInfo g;
  g.ID = id;
  g.StartTime = hour(start);
  g.EndTime = hour(end);
  // 0 stands for "not truncated", so a fixture cannot be truncated at hour 0 itself.
  if (truncated != 0) g.TruncatedAt = hour(truncated);
  // The shards keep the order given, which the tests of pairing by position rely on. The owner is
  // the same for all and is not read by the mapping.
  for (uint64_t s : shards) g.Shards.push_back(ShardInfo{s, {{1}}});
  return g;
}

RetentionPolicyInfo policy(std::string name, std::vector<ShardGroupInfo> groups) {
  RetentionPolicyInfo rp;
  rp.Name = std::move(name);
  rp.ReplicaN = 1;
  rp.ShardGroups = std::move(groups);
  return rp;
}

DatabaseInfo database(std::string name, std::vector<RetentionPolicyInfo> policies) {
  DatabaseInfo db;
  db.Name = std::move(name);
  // Read before the next line moves `policies` away; the other way round the name would be lost.
  db.DefaultRetentionPolicy = policies.empty() ? "" : policies.front().Name;
  db.RetentionPolicies = std::move(policies);
  return db;
}

meta::Data data(std::vector<DatabaseInfo> databases) {
  meta::Data d;
  d.Databases = std::move(databases);
  return d;
}

// The order is database, new database, policy, new policy. An empty string leaves that option
// unset, so options() asks for a full mapping.
meta::control::RestoreMetaOptions options(std::string db = "", std::string newdb = "", std::string rp = "",
                                          std::string newrp = "") {
  meta::control::RestoreMetaOptions o;
  o.Database = std::move(db);
  o.NewDatabase = std::move(newdb);
  o.RetentionPolicy = std::move(rp);
  o.NewRetentionPolicy = std::move(newrp);
  return o;
}

// The bisection over start times that a list sorted by end time does not
// support: kept here to show what the overlapping fixture costs it.
const ShardGroupInfo* bisect(const ShardGroupInfo& backupGroup, const std::vector<ShardGroupInfo>& groups) {
  // partition_point needs all groups that start earlier to stand in front. With groups 5-8 and
  // 0-10 and a search for start 0, no group starts earlier, so it stops at 5-8.
  auto at = std::partition_point(groups.begin(), groups.end(), [&](const ShardGroupInfo& g) {
    return g.StartTime.before(backupGroup.StartTime);
  });
  // Looks through the run of groups with the same start. In the example above the first group
  // starts at 5 and not at 0, so the loop ends at once and 0-10 is missed.
  for (; at != groups.end() && at->StartTime == backupGroup.StartTime; ++at) {
    if (at->EndTime == backupGroup.EndTime && at->TruncatedAt == backupGroup.TruncatedAt) return &*at;
  }
  return nullptr;
}

// Backup: db0 with autogen (groups of hours 0-1 and 1-2, shards 1 and 2,
// 3) and rp1 (group 2-3, shard 4); db1 with autogen (group 0-1, shard 5).
meta::Data sampleBackup() {
  // Shard IDs 1 to 5 are unique across both databases, so the wanted maps below show which
  // database, policy and group each pair came from.
  return data({database("db0", {policy("autogen", {group(1, 0, 1, {1}), group(2, 1, 2, {2, 3})}),
                                policy("rp1", {group(3, 2, 3, {4})})}),
               database("db1", {policy("autogen", {group(4, 0, 1, {5})})})});
}

// Each case gives a backup, the cluster after the import, the options and the complete map
// expected from them.
TEST(MapShardIDs, Cases) {
  struct Case {
    std::string name;
    meta::Data backup;
    meta::Data cluster;
    meta::control::RestoreMetaOptions options;
    ShardIDMap want;
  };
  std::vector<Case> cases;
  cases.push_back({"full restore keeps IDs", sampleBackup(), sampleBackup(), options(),
                   {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}}});
  // The cluster still has db0 with shard 1 at the same times; the pair 1 to 21 shows that it is
  // passed over for "new". Shard 5 of db1 is absent because the option names db0.
  cases.push_back({"one database under a new name maps to the new database only", sampleBackup(),
                   data({database("db0", {policy("autogen", {group(1, 0, 1, {1})})}),
                         database("new", {policy("autogen", {group(11, 0, 1, {21}), group(12, 1, 2, {22, 23})}),
                                          policy("rp1", {group(13, 2, 3, {24})})}),
                         database("db1", {policy("autogen", {group(4, 0, 1, {5})})})}),
                   options("db0", "new"), {{1, 21}, {2, 22}, {3, 23}, {4, 24}}});
  // The lookup in the backup fails first, so nothing is mapped although both sides are equal.
  cases.push_back({"a database the backup lacks maps nothing", sampleBackup(), sampleBackup(), options("nope"), {}});
  // Here db0 is in the backup but its new name is not in the cluster. Falling back to the
  // cluster's own db0 would give pairs, and the case would fail.
  cases.push_back({"a target the cluster lacks maps nothing", sampleBackup(), sampleBackup(),
                   options("db0", "missing"), {}});
  // db0 has lost rp1, which drops shard 4, and db1 has "other" in place of autogen, which drops
  // shard 5 although the group times agree.
  cases.push_back({"a policy gone from the cluster maps nothing of it", sampleBackup(),
                   data({database("db0", {policy("autogen", {group(1, 0, 1, {1}), group(2, 1, 2, {2, 3})})}),
                         database("db1", {policy("other", {group(4, 0, 1, {5})})})}),
                   options(), {{1, 1}, {2, 2}, {3, 3}}});
  // Shard 1 has an exact counterpart in autogen but stays out, since the policy option limits the
  // mapping to rp1.
  cases.push_back({"one policy under a new name", sampleBackup(),
                   data({database("db0", {policy("autogen", {group(1, 0, 1, {1})}),
                                          policy("renamed", {group(9, 2, 3, {40})})})}),
                   options("db0", "", "rp1", "renamed"), {{4, 40}}});
  cases.push_back({"a policy option the backup lacks maps nothing", sampleBackup(), sampleBackup(),
                   options("db0", "", "nope"), {}});
  cases.push_back({"same start, one truncated: the group matching both times wins, also second",
                   data({database("d", {policy("p", {group(1, 0, 2, {7}, 1)})})}),
                   // Sorted by effective end the untruncated group ends
                   // later and so comes second; the truncated one matches.
                   data({database("d", {policy("p", {group(20, 0, 2, {30}), group(21, 0, 2, {31}, 1)})})}),
                   options(), {{7, 31}}});
  // Group 21 was cut at hour 1 and the backup's group was not, so start and end agree but the
  // truncation time does not. Group 20 agrees on all three, hence 30.
  cases.push_back({"same start, backup untruncated: the untruncated group, listed second",
                   data({database("d", {policy("p", {group(1, 0, 2, {7})})})}),
                   data({database("d", {policy("p", {group(21, 0, 2, {31}, 1), group(20, 0, 2, {30})})})}),
                   options(), {{7, 30}}});
  // Group 1 has two shards against one in the cluster, so neither 7 nor 8 is mapped. Group 2 still
  // is, which shows that a skipped group does not end the loop.
  cases.push_back({"same times, different shard count: skipped",
                   data({database("d", {policy("p", {group(1, 0, 1, {7, 8}), group(2, 1, 2, {9})})})}),
                   data({database("d", {policy("p", {group(5, 0, 1, {50}), group(6, 1, 2, {60})})})}), options(),
                   {{9, 60}}});
  // 12 stands before 11 in the cluster's group, so sorting by ID before pairing would swap the two
  // results.
  cases.push_back({"paired by position, not by ID",
                   data({database("d", {policy("p", {group(1, 0, 1, {7, 8})})})}),
                   data({database("d", {policy("p", {group(3, 0, 1, {12, 11})})})}), options(),
                   {{7, 12}, {8, 11}}});
  // Without a database option the new name is ignored: db0 is looked for as db0 and not found, and
  // db1 gives the one pair.
  cases.push_back({"a new name without a database option: only unchanged names", sampleBackup(),
                   data({database("db1", {policy("autogen", {group(9, 0, 1, {90})})}),
                         database("renamed", {policy("autogen", {group(1, 0, 1, {1})})})}),
                   options("", "renamed"), {{5, 90}}});
  // Both groups must be found, whichever order the sort leaves them in.
  cases.push_back({"overlapping groups: a long group that ends after a short one inside it",
                   data({database("d", {policy("p", {group(1, 0, 10, {7}), group(2, 5, 8, {8})})})}),
                   data({database("d", {policy("p", {group(1, 0, 10, {70}), group(2, 5, 8, {80})})})}), options(),
                   {{7, 70}, {8, 80}}});

  for (Case& c : cases) {
    // The mapping sorts c.cluster in place, which is why the loop variable is not const. Each case
    // holds its own metadata, so this does not reach the other cases.
    EXPECT_EQ(mapShardIDs(c.backup, c.cluster, c.options), c.want) << c.name;
  }
}

TEST(MapShardIDs, OverlappingGroupsThatABisectionLoses) {
  // Hours 0-10 and 5-8: by end time the short group comes first, so start
  // times fall along the list and a search by start finds the short group
  // where the long one should be.
  std::vector<ShardGroupInfo> cluster{group(10, 0, 10, {70}), group(11, 5, 8, {80})};
  services::meta::sortShardGroups(cluster);
  // Makes sure the fixture is in the order that defeats the bisection; otherwise the next check
  // would prove nothing.
  ASSERT_EQ(cluster.front().ID, 11u);
  const ShardGroupInfo backupLong = group(1, 0, 10, {7});
  // The contrast: the bisection finds nothing, while mapSG below finds group 10 in the same list.
  EXPECT_EQ(bisect(backupLong, cluster), nullptr);
  const ShardGroupInfo* found = mapSG(backupLong, cluster);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->ID, 10u);
  EXPECT_EQ(mapSG(group(2, 5, 8, {8}), cluster)->ID, 11u);
  // Hours 5-9 share their start with group 11, which ends at 8. A match on the start alone must
  // not count.
  EXPECT_EQ(mapSG(group(3, 5, 9, {9}), cluster), nullptr);
}

TEST(MapShardIDs, SortsTheClusterPolicies) {
  // Both sides list the later group first, so the sort has something to change in the cluster.
  meta::Data backup = data({database("d", {policy("p", {group(1, 1, 2, {7}), group(2, 0, 1, {8})})})});
  meta::Data cluster = data({database("d", {policy("p", {group(5, 1, 2, {50}), group(6, 0, 1, {60})})})});
  // The pairs follow the times and not the list positions: 7 and 50 are both hours 1-2, 8 and 60
  // both hours 0-1.
  EXPECT_EQ(mapShardIDs(backup, cluster, options()), (ShardIDMap{{7, 50}, {8, 60}}));
  // Group 6 covers hours 0-1 and has moved to the front, so the sort is seen in the caller's own
  // metadata.
  EXPECT_EQ(cluster.Databases[0].RetentionPolicies[0].ShardGroups[0].ID, 6u);
  // The backup's own order is left alone.
  EXPECT_EQ(backup.Databases[0].RetentionPolicies[0].ShardGroups[0].ID, 1u);
}

}  // namespace
}  // namespace korvand::cmd::korvand_ctl::restore
