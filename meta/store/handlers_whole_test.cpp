// Commands that replace or compare the whole state, and imports.
#include "meta/internal/meta.pb.h"
#include "meta/store/testing/handlers.h"

namespace korvand::meta::store {
namespace {

using namespace testing;

// Shard 40 in group 3, MaxShardID 12, MaxShardGroupID 1, Version 5.
std::string inconsistentState(uint64_t maxShardID = 12) {
  Data d = withDataNodes(1);
  addGroup(d, "db", "autogen", 1, {{1}});
  // The IDs are overwritten after the group is built, so the counters set below can lag behind
  // them: shard 40 against 12, group 3 against 1.
  auto& group = d.Database("db")->RetentionPolicies[0].ShardGroups[0];
  group.ID = 3;
  group.Shards[0].ID = 40;
  d.MaxShardID = maxShardID;
  d.MaxShardGroupID = 1;
  d.Version = 5;
  return d.MarshalBinary().value();
}

TEST(WholeStateCommands, SetData) {
  // With no version given, the command takes the same branch as version 1, since the handler
  // repairs both counters only from 2 up.
  auto setData = [](const std::string& bytes, std::optional<uint32_t> version) {
    pinternal::SetDataCommand p;
    p.set_data(bytes);
    return command(CommandType::SetDataCommand, p, version);
  };
  runCases({
      {"version 1 repairs the shard counter only", withPolicies, setData(inconsistentState(), std::nullopt), "",
       [](const Data& d) {
         // max(12, 40): the counter rises to the highest shard ID in the payload.
         EXPECT_EQ(d.MaxShardID, 40u);
         EXPECT_EQ(d.MaxShardGroupID, 1u);
         // Set-data keeps the payload's own Version; compare-and-swap adds one to it.
         EXPECT_EQ(d.Version, 5u);
         // The payload has no such policy, so finding it would mean the old state was merged
         // instead of replaced.
         EXPECT_EQ(d.Database("db")->RetentionPolicy("rp1"), nullptr);
       }},
      {"version 2 repairs both", empty, setData(inconsistentState(), 2), "",
       [](const Data& d) {
         EXPECT_EQ(d.MaxShardID, 40u);
         EXPECT_EQ(d.MaxShardGroupID, 3u);
       }},
      {"counters are never lowered", empty, setData(inconsistentState(50), 2), "",
       [](const Data& d) { EXPECT_EQ(d.MaxShardID, 50u); }},
      {"bytes that do not decode", withPolicies, setData("\x0a\x05", 2), "unexpected EOF"},
  });
}

TEST(WholeStateCommands, CompareAndSwap) {
  auto cas = [](uint64_t version) {
    Data d = withDataNodes(3);
    // This is the version the sender believes is current; the handler compares it with the stored
    // one.
    d.Version = version;
    pinternal::CASDataCommand p;
    p.set_data(d.MarshalBinary().value());
    return command(CommandType::CASDataCommand, p);
  };
  // Has no data nodes, so the three found after a successful swap can only come from the payload.
  auto atVersion7 = [] {
    Data d;
    d.Version = 7;
    return d;
  };
  runCases({
      {"same version", atVersion7, cas(7), "",
       [](const Data& d) {
         // 7 matches 7, so the state is stored as 7 + 1. A payload at 6 is refused before anything
         // is stored.
         EXPECT_EQ(d.Version, 8u);
         EXPECT_EQ(d.DataNodes.size(), 3u);
       }},
      {"older version", atVersion7, cas(6), "compare and swap operation failed"},
  });
}

TEST(WholeStateCommands, Import) {
  auto import = [](const std::string& database, uint64_t shardID) {
    Data backup = withDataNodes(1);
    // Two calls make two groups, which lets the cases tell a whole import (2 groups) from that of
    // one shard (1 group).
    addGroup(backup, "db", "autogen", 1, {{1}});
    addGroup(backup, "db", "autogen", 1, {{1}});
    pinternal::ImportDataCommand p;
    p.set_data(backup.MarshalBinary().value());
    // Set to show that it is ignored: the non-empty cluster below still refuses the import.
    p.set_force(true);
    // Left unset, the name reads as empty and the shard ID as 0, which together select the whole
    // state.
    if (!database.empty()) p.set_database(database);
    if (shardID != 0) p.set_shardid(shardID);
    return command(CommandType::ImportDataCommand, p);
  };
  auto withOtherDatabase = [] {
    Data d = withDataNodes(1);
    EXPECT_FALSE(d.base().CreateDatabase("other"));
    return d;
  };
  runCases({
      {"whole state into an empty cluster", [] { return withDataNodes(1); }, import("", 0), "",
       [](const Data& d) {
         ASSERT_NE(d.Database("db"), nullptr);
         EXPECT_EQ(d.Database("db")->RetentionPolicies[0].ShardGroups.size(), 2u);
       }},
      {"whole state into a non-empty cluster", withOtherDatabase, import("", 0),
       "cannot restore into non-empty cluster"},
      {"one shard's group only", withOtherDatabase, import("", 2), "",
       [](const Data& d) {
         ASSERT_NE(d.Database("db"), nullptr);
         ASSERT_EQ(d.Database("db")->RetentionPolicies[0].ShardGroups.size(), 1u);
         // An import limited to one shard adds to the state and leaves other databases in place.
         EXPECT_NE(d.Database("other"), nullptr);
       }},
      {"into an existing database", [] {
         Data d = withDataNodes(1);
         // An Error converts to true when set, so false here means the database was created.
         EXPECT_FALSE(d.base().CreateDatabase("db"));
         return d;
       },
       import("db", 0), "database already exists"},
  });
}

}  // namespace
}  // namespace korvand::meta::store
