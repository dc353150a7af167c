// Whole-database import between base states.
#include <gtest/gtest.h>

#include "services/meta/data.h"

namespace korvand::services::meta {
namespace {

// The id also places the group in time: id 1 gives a group from 1 h to 2 h after the epoch,
// truncated at 1 h 30 min. Each shard gets the owners 1 and 2, so a test can see whether an import
// carries owners over.
ShardGroupInfo groupWithShards(uint64_t id, std::vector<uint64_t> shardIDs) {
  ShardGroupInfo g;
  g.ID = id;
  g.StartTime = Time::fromUnixNanos(static_cast<int64_t>(id) * kHour);
  g.EndTime = g.StartTime.add(kHour);
  g.TruncatedAt = g.StartTime.add(kHour / 2);
  for (uint64_t s : shardIDs) g.Shards.push_back(ShardInfo{s, {{1}, {2}}});
  return g;
}

RetentionPolicyInfo policy(std::string name, std::vector<ShardGroupInfo> groups) {
  RetentionPolicyInfo rp;
  rp.Name = std::move(name);
  rp.ReplicaN = 2;
  rp.Duration = 0;
  rp.ShardGroupDuration = kHour;
  rp.ShardGroups = std::move(groups);
  return rp;
}

// A backup with databases "_internal", "a" (policies "one" and "two") and "b".
Data backup() {
  Data other;
  for (const char* name : {"_internal", "a", "b"}) {
    DatabaseInfo db;
    db.Name = name;
    db.DefaultRetentionPolicy = "one";
    db.RetentionPolicies.push_back(policy("one", {groupWithShards(1, {11, 12})}));
    db.ContinuousQueries.push_back({"cq", "q"});
    other.Databases.push_back(db);
  }
  // Index 1 is "a". The policy goes after "one", so an import of "a" meets its shards in the order
  // 11, 12, 21.
  other.Databases[1].RetentionPolicies.push_back(policy("two", {groupWithShards(2, {21})}));
  return other;
}

TEST(Import, AllDatabasesButInternal) {
  Data data;
  // Counters well above the backup's IDs make the renumbering visible: new groups count up from
  // 101 and new shards from 201.
  data.MaxShardGroupID = 100;
  data.MaxShardID = 200;
  auto result = data.ImportData(backup(), "", "", "", "");
  ASSERT_TRUE(result.has_value()) << result.error().str();
  EXPECT_EQ(result->Databases, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(data.Databases.size(), 2u);

  const DatabaseInfo& a = data.Databases[0];
  EXPECT_EQ(a.DefaultRetentionPolicy, "one");
  ASSERT_EQ(a.RetentionPolicies.size(), 2u);
  EXPECT_TRUE(a.ContinuousQueries.empty());
  const ShardGroupInfo& g = a.RetentionPolicies[0].ShardGroups[0];
  EXPECT_EQ(g.ID, 101u);
  EXPECT_EQ(g.StartTime, Time::fromUnixNanos(kHour));
  EXPECT_TRUE(g.Truncated());
  // The backup's shards have owners 1 and 2; the imported ones have none.
  EXPECT_EQ(g.Shards, (std::vector<ShardInfo>{ShardInfo{201, {}}, ShardInfo{202, {}}}));
  EXPECT_EQ(a.RetentionPolicies[1].ShardGroups[0].ID, 102u);
  // Group numbers run on across databases: "a" takes 101 and 102 for its two policies, so the
  // group of "b" is 103.
  EXPECT_EQ(data.Databases[1].RetentionPolicies[0].ShardGroups[0].ID, 103u);
  EXPECT_EQ(data.MaxShardGroupID, 103u);
  // Five shards are created, three for "a" and two for "b", which takes the counter from 200 to
  // 205. Nothing is counted for "_internal".
  EXPECT_EQ(data.MaxShardID, 205u);
  // Old IDs repeat across databases of the backup; the last import wins.
  EXPECT_EQ(result->ShardIDMap, (std::map<uint64_t, uint64_t>{{11, 204}, {12, 205}, {21, 203}}));
}

TEST(Import, StopsAtExistingDatabase) {
  Data data;
  ASSERT_TRUE(data.CreateDatabase("b").ok());
  auto result = data.ImportData(backup(), "", "", "", "");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().str(), "database already exists");
  // The text matches, but the error does not compare as ErrDatabaseExists, so a caller of the
  // import cannot detect this case with `is`.
  EXPECT_FALSE(result.error().is(ErrDatabaseExists));
  EXPECT_NE(data.Database("a"), nullptr);  // imported before the failure
}

TEST(Import, OnePolicyUnderNewNames) {
  Data data;
  data.MaxShardID = 7;
  auto result = data.ImportData(backup(), "a", "restored", "two", "renamed");
  ASSERT_TRUE(result.has_value()) << result.error().str();
  EXPECT_EQ(result->Databases, (std::vector<std::string>{"restored"}));
  EXPECT_EQ(result->ShardIDMap, (std::map<uint64_t, uint64_t>{{21, 8}}));
  const DatabaseInfo* db = data.Database("restored");
  ASSERT_NE(db, nullptr);
  // The backup's default, "one", is not among the imported policies, so the default becomes the
  // new name of the policy that is.
  EXPECT_EQ(db->DefaultRetentionPolicy, "renamed");
  ASSERT_EQ(db->RetentionPolicies.size(), 1u);
  EXPECT_EQ(db->RetentionPolicies[0].Name, "renamed");
  EXPECT_EQ(db->RetentionPolicies[0].ReplicaN, 2);
}

// Importing a state into itself: the databases created by the import must
// not pull the source out from under it.
TEST(Import, FromTheSameState) {
  Data data = backup();
  // The counters are set above the IDs already in use, groups 1 and 2 and shards up to 21, so that
  // new IDs cannot collide with those of the source.
  data.MaxShardGroupID = 10;
  data.MaxShardID = 30;
  auto result = data.ImportData(data, "a", "copy", "", "");
  ASSERT_TRUE(result.has_value()) << result.error().str();
  EXPECT_EQ(result->Databases, (std::vector<std::string>{"copy"}));
  const DatabaseInfo* copy = data.Database("copy");
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->DefaultRetentionPolicy, "one");
  ASSERT_EQ(copy->RetentionPolicies.size(), 2u);
  EXPECT_EQ(copy->RetentionPolicies[1].Name, "two");
  EXPECT_EQ(copy->RetentionPolicies[1].ShardGroups[0].Shards, (std::vector<ShardInfo>{ShardInfo{33, {}}}));
  EXPECT_EQ(result->ShardIDMap, (std::map<uint64_t, uint64_t>{{11, 31}, {12, 32}, {21, 33}}));
  // The source database is untouched.
  EXPECT_EQ(data.Database("a")->RetentionPolicies[0].ShardGroups[0].Shards[0].ID, 11u);
}

TEST(Import, Failures) {
  Data data;
  ASSERT_TRUE(data.CreateDatabase("a").ok());
  const std::string longName(256, 'n');
  struct Case {
    const char *backupDB, *restoreDB, *backupRP;
    const char* want;
  };
  const Case cases[] = {
      {"nope", "", "", "imported metadata does not have datbase named nope"},
      {"a", "", "", "database already exists"},
      {"a", "x", "three", "retention Policy not found in meta backup: a.three"},
      {"a", longName.c_str(), "", "name too long"},
  };
  for (const auto& c : cases) {
    // The same state serves all the cases. The second keeps the name "a" and meets the database
    // created above; the third and fourth restore under another name, so their own errors come
    // back instead.
    auto result = data.ImportData(backup(), c.backupDB, c.restoreDB, c.backupRP, "");
    ASSERT_FALSE(result.has_value()) << c.want;
    EXPECT_EQ(result.error().str(), c.want);
  }
}

}  // namespace
}  // namespace korvand::services::meta
