// Bringing a backed-up state back: a full restore into an empty cluster, an
// import of one database, policy or shard under new IDs, and the restriction
// of a state to such a part.
#include <algorithm>

#include "meta/control/control.h"
#include "meta/data.h"

namespace korvand::meta {

namespace {

constexpr std::string_view kInternalDatabase = "_internal";

std::string quotedName(std::string_view name) { return fmt::format("\"{}\"", name); }

}  // namespace

// With neither a database nor a shard named, the whole state is replaced by resetData; a policy
// name alone does not change that. Otherwise the backup is cut down by Restrict and added as a new
// database, with new group and shard IDs and owners placed on this cluster's nodes.
Error Data::ImportData(const control::RestoreMetaOptions& o) {
  const size_t active = ActiveDataNodes();
  // Zero passes and means that the backup's own factors are kept, capped further down. The sign is
  // tested before the cast to unsigned.
  if (o.NewReplicationFactor < 0 || static_cast<uint64_t>(o.NewReplicationFactor) > active) {
    return Error::message("invalid replication factor for cluster");
  }
  Data backup;
  if (Error err = backup.UnmarshalBinary(o.Data)) return err;
  if (o.Database.empty() && o.ShardID == 0) return resetData(backup);

  auto restricted = Restrict(&backup, o.Database, o.RetentionPolicy, o.ShardID);
  if (!restricted) return restricted.error();
  // Restrict was given a database or a shard, so exactly one database is left in its result.
  DatabaseInfo& source = restricted->Databases[0];

  const std::string target = o.NewDatabase.empty() ? source.Name : o.NewDatabase;
  if (!o.NewRetentionPolicy.empty()) {
    if (source.RetentionPolicies.size() != 1) {
      return Error::message("cannot rename more than one imported retention policy");
    }
    source.RetentionPolicies.front().Name = o.NewRetentionPolicy;
  }
  if (Database(target) != nullptr) return Error::message("database already exists");
  if (Error err = base().CreateDatabase(target)) return err;
  DatabaseInfo* created = Database(target);
  created->DefaultRetentionPolicy = o.NewRetentionPolicy.empty() ? source.DefaultRetentionPolicy : o.NewRetentionPolicy;

  const bool anyGroup = std::any_of(source.RetentionPolicies.begin(), source.RetentionPolicies.end(),
                                    [](const RetentionPolicyInfo& rp) { return !rp.ShardGroups.empty(); });
  // A part without shard groups needs no owners and can be imported with no active node.
  if (anyGroup && active == 0) return ErrNoDataNodes;

  uint64_t position = Index;
  std::vector<RetentionPolicyInfo> policies;
  // The fields are copied one by one, which leaves the subscriptions behind.
  for (const RetentionPolicyInfo& sourcePolicy : source.RetentionPolicies) {
    RetentionPolicyInfo rp;
    rp.Name = sourcePolicy.Name;
    rp.ReplicaN = sourcePolicy.ReplicaN;
    rp.Duration = sourcePolicy.Duration;
    rp.ShardGroupDuration = sourcePolicy.ShardGroupDuration;
    if (o.NewReplicationFactor != 0) rp.ReplicaN = o.NewReplicationFactor;
    // A factor of 5 with 3 active nodes becomes 3.
    if (rp.ReplicaN > static_cast<int64_t>(active)) rp.ReplicaN = static_cast<int64_t>(active);
    const size_t owners = rp.ReplicaN > 0 ? static_cast<size_t>(rp.ReplicaN) : 0;
    for (const ShardGroupInfo& sourceGroup : sourcePolicy.ShardGroups) {
      ShardGroupInfo group;
      group.ID = ++MaxShardGroupID;
      group.StartTime = sourceGroup.StartTime;
      group.EndTime = sourceGroup.EndTime;
      group.TruncatedAt = sourceGroup.TruncatedAt;
      group.DeletedAt = sourceGroup.DeletedAt;
      // Of the source shards just their number is used; their IDs and owners belong to the cluster
      // that was backed up.
      group.Shards = generateShards(position, sourceGroup.Shards.size(), owners);
      rp.ShardGroups.push_back(std::move(group));
      // Moves past the owner slots just used: 3 shards with 2 owners take 6, so a start at 4 goes
      // on at 10.
      position += sourceGroup.Shards.size() * owners;
    }
    services::meta::sortShardGroups(rp.ShardGroups);
    policies.push_back(std::move(rp));
  }
  // `created` stays valid: nothing was added to the databases since.
  created->RetentionPolicies = std::move(policies);
  return {};
}

// Both refusals come before the first change, so a refused restore leaves this state as it was.
Error Data::resetData(Data& b) {
  const bool empty = Databases.empty() || (Databases.size() == 1 && Databases.front().Name == kInternalDatabase);
  if (!empty) return Error::message("cannot restore into non-empty cluster");
  const size_t active = ActiveDataNodes();
  if (active == 0) return ErrNoDataNodes;

  b.Databases.eraseIf([](const DatabaseInfo& db) { return db.Name == kInternalDatabase; });
  if (!Databases.empty()) {
    // The cluster keeps its own `_internal` in place of the backup's, with its policies but
    // without their shard groups.
    DatabaseInfo internal = Databases.front();
    for (RetentionPolicyInfo& rp : internal.RetentionPolicies) rp.ShardGroups.clear();
    b.Databases.push_back(std::move(internal));
  }

  Roles = std::move(b.Roles);
  Users = std::move(b.Users);
  Databases = std::move(b.Databases);
  adminExists = b.adminExists;

  size_t position = nodeIndex(0);
  uint64_t maxShardID = 0;
  uint64_t maxGroupID = 0;
  for (size_t d = 0; d < Databases.size(); ++d) {
    for (RetentionPolicyInfo& rp : Databases[d].RetentionPolicies) {
      rp.Subscriptions.clear();
      for (ShardGroupInfo& group : rp.ShardGroups) {
        maxGroupID = std::max(maxGroupID, group.ID);
        for (ShardInfo& shard : group.Shards) {
          maxShardID = std::max(maxShardID, shard.ID);
          // With 3 active nodes, 5 owners are cut to 3, none become 3, and 2 stay 2. The node IDs
          // in the entries are overwritten below, so just their number matters.
          if (shard.Owners.size() > active || shard.Owners.empty()) shard.Owners.resize(active);
          for (ShardOwner& owner : shard.Owners) {
            owner.NodeID = DataNodes[position].ID;
            position = nodeIndex(position + 1);
          }
        }
      }
    }
  }
  // Shards and groups keep their backup IDs here, so the counters are set to the highest ones
  // found, even when that is lower than before.
  MaxShardID = maxShardID;
  MaxShardGroupID = maxGroupID;
  return {};
}

Result<Data> Restrict(const Data* s, std::string_view database, std::string_view policy, uint64_t shardID) {
  if (!policy.empty() && database.empty()) {
    return fail(Error::message("cannot limit retention policy without database"));
  }
  if (s == nullptr) return fail(Error::message("data cannot be nil"));
  // Everything below moves parts out of the clone, so the state behind `s` stays whole.
  Data copy = s->Clone();

  if (!database.empty()) {
    DatabaseInfo* db = copy.Database(database);
    if (db == nullptr) return fail(errorf("unknown database '{}'", database));
    if (!policy.empty()) {
      auto rp = std::find_if(db->RetentionPolicies.begin(), db->RetentionPolicies.end(),
                             [&](const RetentionPolicyInfo& r) { return r.Name == policy; });
      if (rp == db->RetentionPolicies.end()) {
        return fail(errorf("unknown retention policy '{}' in database '{}'", policy, database));
      }
      // `rp` points into the list that is cleared next, so the policy is moved out first.
      RetentionPolicyInfo kept = std::move(*rp);
      db->RetentionPolicies.clear();
      db->RetentionPolicies.push_back(std::move(kept));
    }
    DatabaseInfo kept = std::move(*db);
    copy.Databases.clear();
    copy.Databases.push_back(std::move(kept));
  }
  if (shardID == 0) return copy;

  auto location = copy.ShardLocation(shardID);
  if (!location) {
    if (!database.empty() && !policy.empty()) {
      return fail(errorf("unknown shard '{}' in {}.{}", shardID, quotedName(database), quotedName(policy)));
    }
    if (!database.empty()) return fail(errorf("unknown shard '{}' in {}", shardID, quotedName(database)));
    return fail(errorf("unknown shard '{}'", shardID));
  }
  // The result is rebuilt from the inside out: group, policy and database each keep their own
  // settings, while their list is replaced by the one entry on the path to the shard.
  ShardGroupInfo group = std::move(location->ShardGroup);
  group.Shards = {std::move(location->Shard)};
  RetentionPolicyInfo rp = std::move(location->RetentionPolicy);
  rp.ShardGroups = {std::move(group)};
  DatabaseInfo db = std::move(location->Database);
  db.RetentionPolicies = {std::move(rp)};
  copy.Databases = {std::move(db)};
  return copy;
}

}  // namespace korvand::meta
