// Which shard of the cluster stands for each backed-up shard once the meta
// node has imported a backup's metadata. An import may give shard groups and
// shards new IDs, and the database and retention policy new names, so shards
// are matched by their database and policy names and their group's times,
// then by position inside the group.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "meta/control/control.h"
#include "meta/data.h"

namespace korvand::cmd::korvand_ctl::restore {

// Backed-up shard ID to cluster shard ID.
using ShardIDMap = std::map<uint64_t, uint64_t>;

// The pairs of every backed-up shard that has a counterpart in `cluster`
// (the metadata the meta node returned after the import). Only the
// database, retention policy and their new names of `options` are read.
// Sorts the shard groups of the cluster's matched policies.
ShardIDMap mapShardIDs(const meta::Data& backup, meta::Data& cluster, const meta::control::RestoreMetaOptions& options);

// Adds the pairs of one database.
void mapDB(ShardIDMap& shardMap, const services::meta::DatabaseInfo& backupDB,
           services::meta::DatabaseInfo& clusterDB, const meta::control::RestoreMetaOptions& options);

// Adds the pairs of one retention policy; sorts the cluster policy's groups.
void mapRP(ShardIDMap& shardMap, const services::meta::RetentionPolicyInfo& backupRP,
           services::meta::RetentionPolicyInfo& clusterRP);

// The cluster group with the backed-up group's start, end and truncation
// times, the first in `groups` order; none when there is no such group.
// Every group is looked at: groups of one policy may overlap, so neither
// start times nor end times need be ordered along the list.
const services::meta::ShardGroupInfo* mapSG(const services::meta::ShardGroupInfo& backupGroup,
                                            const std::vector<services::meta::ShardGroupInfo>& groups);

}  // namespace korvand::cmd::korvand_ctl::restore
