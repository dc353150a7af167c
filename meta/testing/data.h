// Small states for the cluster model's tests.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "meta/data.h"

namespace korvand::meta::testing {

// The text must parse, since the result is taken without a check; meant for literals written in a
// test.
inline Time at(std::string_view rfc3339) { return Time::parseRFC3339(rfc3339).value(); }

// Data nodes 1..n at "d<i>:8088"; those listed in `passive` are passive.
inline Data withDataNodes(int n, std::vector<int> passive = {}) {
  Data d;
  for (int i = 1; i <= n; ++i) {
    bool isPassive = std::find(passive.begin(), passive.end(), i) != passive.end();
    // The call returns an error, so false means the node was created. With n = 3 and passive {2},
    // d1 and d3 are active and d2 is passive; numbers outside 1..n have no effect.
    EXPECT_FALSE(d.CreateDataNodeWithPassive("d" + std::to_string(i) + ":8088", isPassive));
  }
  return d;
}

// A database with one policy holding one group whose shards have the given
// owner lists.
inline void addGroup(Data& d, const std::string& db, const std::string& rp, int64_t replicaN,
                     const std::vector<std::vector<uint64_t>>& owners) {
  // An existing database or policy is reused, so repeated calls stack groups in one policy.
  // `replicaN` counts only when the policy is created.
  if (d.Database(db) == nullptr) {
    EXPECT_FALSE(d.base().CreateDatabase(db));
  }
  DatabaseInfo* info = d.Database(db);
  RetentionPolicyInfo* policy = info->RetentionPolicy(rp);
  if (policy == nullptr) {
    info->RetentionPolicies.push_back(RetentionPolicyInfo{rp, replicaN, 0, 7 * services::meta::kDay, {}, {}});
    if (info->DefaultRetentionPolicy.empty()) info->DefaultRetentionPolicy = rp;
    // Taken after push_back, which may move the elements and would leave an earlier pointer
    // dangling.
    policy = &info->RetentionPolicies.back();
  }
  ShardGroupInfo group;
  group.ID = ++d.MaxShardGroupID;
  // The start follows from the ID, so consecutive groups touch without overlapping: group 1 runs
  // from 2026-01-12 to 2026-01-19, where group 2 begins.
  group.StartTime = at("2026-01-05T00:00:00Z").add(static_cast<int64_t>(group.ID) * 7 * services::meta::kDay);
  group.EndTime = group.StartTime.add(7 * services::meta::kDay);
  for (const auto& list : owners) {
    // Shard IDs come from a counter of the whole state, so they go on rising from group to group.
    ShardInfo shard{++d.MaxShardID, {}};
    for (uint64_t id : list) shard.Owners.push_back(ShardOwner{id});
    group.Shards.push_back(std::move(shard));
  }
  policy->ShardGroups.push_back(std::move(group));
}

// Gives the lists in the shape addGroup takes, so a test can compare them directly.
inline std::vector<std::vector<uint64_t>> ownersOf(const ShardGroupInfo& group) {
  std::vector<std::vector<uint64_t>> out;
  for (const ShardInfo& shard : group.Shards) {
    std::vector<uint64_t> ids;
    for (const ShardOwner& o : shard.Owners) ids.push_back(o.NodeID);
    out.push_back(std::move(ids));
  }
  return out;
}

inline std::string encode(const Data& d) {
  auto bytes = d.MarshalBinary();
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or("");
}

}  // namespace korvand::meta::testing
