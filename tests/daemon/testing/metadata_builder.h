// Metadata snapshots built in memory for the process tests and benchmarks:
// one database whose default policy holds many shard groups, ready to be
// loaded into a node with one "/restore-meta".
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "meta/data.h"

namespace korvand::daemon_test {

// Hour-long groups from 2020-09-13 on, one shard each with one owner to be
// named: a full restore gives the shards to the cluster's data nodes in turn.
inline std::string snapshotWithShardGroups(const std::string& database, int groups) {
  meta::Data data;
  services::meta::RetentionPolicyInfo rp;
  rp.Name = "autogen";
  rp.ReplicaN = 1;
  rp.ShardGroupDuration = int64_t{3600} * 1'000'000'000;
  std::vector<services::meta::ShardGroupInfo> list(static_cast<size_t>(groups));
  const int64_t start = int64_t{1'600'000'000} * 1'000'000'000;
  for (int i = 0; i < groups; ++i) {
    auto& g = list[static_cast<size_t>(i)];
    g.ID = static_cast<uint64_t>(i) + 1;
    g.StartTime = timeutil::Time::fromUnixNanos(start + int64_t{i} * rp.ShardGroupDuration);
    g.EndTime = timeutil::Time::fromUnixNanos(start + int64_t{i + 1} * rp.ShardGroupDuration);
    g.Shards.push_back({static_cast<uint64_t>(i) + 1, {{0}}});
  }
  rp.ShardGroups = std::move(list);
  services::meta::DatabaseInfo db;
  db.Name = database;
  db.DefaultRetentionPolicy = "autogen";
  db.RetentionPolicies.push_back(std::move(rp));
  data.Databases.push_back(std::move(db));
  data.MaxShardGroupID = static_cast<uint64_t>(groups);
  data.MaxShardID = static_cast<uint64_t>(groups);
  auto bytes = data.MarshalBinary();
  if (!bytes) {
    std::fprintf(stderr, "encode a snapshot: %s\n", bytes.error().str().c_str());
    std::abort();
  }
  return *bytes;
}

}  // namespace korvand::daemon_test
