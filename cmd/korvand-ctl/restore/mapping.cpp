/*
 * Pairs backed-up shards with the cluster's shards by walking both metadata trees in step:
 * databases by name, policies by name, groups by their times, and shards by their place in the
 * group. Each level hands the matched pair down to the next, and all pairs end up in one shared
 * map. Whatever has no counterpart is left out of the map without an error, so the caller sees a
 * missing pair and not a failure.
 */
#include "cmd/korvand-ctl/restore/mapping.h"

namespace korvand::cmd::korvand_ctl::restore {
namespace {

using services::meta::DatabaseInfo;
using services::meta::RetentionPolicyInfo;
using services::meta::ShardGroupInfo;

// The policy of exactly that name: the model's own lookup takes the empty
// name for the default policy, which no backed-up name means.
template <typename DB>
auto policyNamed(DB& db, std::string_view name) -> decltype(db.RetentionPolicy(name)) {
  // The return type follows `db`, so a const backup gives a const policy and the cluster a
  // writable one, which mapRP needs for sorting.
  if (name.empty()) return nullptr;
  return db.RetentionPolicy(name);
}

}  // namespace

ShardIDMap mapShardIDs(const meta::Data& backup, meta::Data& cluster,
                       const meta::control::RestoreMetaOptions& options) {
  ShardIDMap shardMap;
  if (!options.Database.empty()) {
    const DatabaseInfo* backupDB = backup.Database(options.Database);
    if (backupDB == nullptr) return {};
    // An empty new name means that the database kept its old one.
    DatabaseInfo* clusterDB =
        cluster.Database(options.NewDatabase.empty() ? backupDB->Name : options.NewDatabase);
    if (clusterDB == nullptr) return {};
    mapDB(shardMap, *backupDB, *clusterDB, options);
    return shardMap;
  }
  // Without a database option the names stay as they are, whatever new name
  // was given.
  for (const DatabaseInfo& backupDB : backup.Databases) {
    DatabaseInfo* clusterDB = cluster.Database(backupDB.Name);
    if (clusterDB != nullptr) mapDB(shardMap, backupDB, *clusterDB, options);
  }
  return shardMap;
}

void mapDB(ShardIDMap& shardMap, const DatabaseInfo& backupDB, DatabaseInfo& clusterDB,
           const meta::control::RestoreMetaOptions& options) {
  // With a policy option at most one policy is mapped, and the new policy name applies to it
  // alone.
  if (!options.RetentionPolicy.empty()) {
    const RetentionPolicyInfo* backupRP = policyNamed(backupDB, options.RetentionPolicy);
    if (backupRP == nullptr) return;
    RetentionPolicyInfo* clusterRP =
        policyNamed(clusterDB, options.NewRetentionPolicy.empty() ? backupRP->Name : options.NewRetentionPolicy);
    if (clusterRP != nullptr) mapRP(shardMap, *backupRP, *clusterRP);
    return;
  }
  // Without the option each policy is looked up under its own name, and a new policy name has no
  // effect.
  for (const RetentionPolicyInfo& backupRP : backupDB.RetentionPolicies) {
    RetentionPolicyInfo* clusterRP = policyNamed(clusterDB, backupRP.Name);
    if (clusterRP != nullptr) mapRP(shardMap, backupRP, *clusterRP);
  }
}

void mapRP(ShardIDMap& shardMap, const RetentionPolicyInfo& backupRP, RetentionPolicyInfo& clusterRP) {
  // mapSG returns the first match in list order, so the sort settles which group wins if several
  // have the same times.
  services::meta::sortShardGroups(clusterRP.ShardGroups);
  for (const ShardGroupInfo& backupGroup : backupRP.ShardGroups) {
    const ShardGroupInfo* clusterGroup = mapSG(backupGroup, clusterRP.ShardGroups);
    // Pairing by position needs lists of equal length. With 2 backed-up shards against 1, the
    // whole group is skipped and the next one is tried.
    if (clusterGroup == nullptr || clusterGroup->Shards.size() != backupGroup.Shards.size()) continue;
    for (size_t i = 0; i < backupGroup.Shards.size(); ++i) {
      shardMap[backupGroup.Shards[i].ID] = clusterGroup->Shards[i].ID;
    }
  }
}

const ShardGroupInfo* mapSG(const ShardGroupInfo& backupGroup, const std::vector<ShardGroupInfo>& groups) {
  for (const ShardGroupInfo& group : groups) {
    if (group.StartTime == backupGroup.StartTime && group.EndTime == backupGroup.EndTime &&
        group.TruncatedAt == backupGroup.TruncatedAt) {
      // Points into `groups`, so it holds until that list is changed or sorted again.
      return &group;
    }
  }
  return nullptr;
}

}  // namespace korvand::cmd::korvand_ctl::restore
