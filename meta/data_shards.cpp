// Shard groups over the data nodes: creation with owner placement, truncation,
// pruning, and the owners and pending owners of single shards.
#include <algorithm>
#include <limits>
#include <utility>

#include "meta/data.h"

namespace korvand::meta {

namespace {

// Group ends past this instant are written as the largest encodable one.
constexpr int64_t kMaxEndNanos = std::numeric_limits<int64_t>::max();
constexpr int64_t kMaxNanoTime = kMaxEndNanos - 1;

Error shardNotFound(uint64_t id) { return errorf("shard not found for id: {}", id); }

// Calls `visit(db, rp, group, shard)` on every shard in state order until it
// returns true; deleted groups included.
template <typename Databases, typename Visit>
bool walkShards(Databases& databases, Visit visit) {
  for (auto& db : databases) {
    for (auto& rp : db.RetentionPolicies) {
      for (auto& group : rp.ShardGroups) {
        for (auto& shard : group.Shards) {
          if (visit(db, rp, group, shard)) return true;
        }
      }
    }
  }
  return false;
}

}  // namespace

uint64_t gcd(uint64_t a, uint64_t b) {
  while (a != 0 && b != 0) {
    uint64_t r = a % b;
    a = b;
    b = r;
  }
  return a != 0 ? a : b;
}

size_t Data::ActiveDataNodes() const {
  return static_cast<size_t>(std::count_if(DataNodes.begin(), DataNodes.end(), [](const NodeInfo& n) { return !n.Passive; }));
}

size_t Data::nodeIndex(uint64_t i) const {
  const size_t n = DataNodes.size();
  size_t p = static_cast<size_t>(i % n);
  // Bounded by one lap so that a state with no active node cannot spin.
  for (size_t steps = 0; steps < n && DataNodes[p].Passive; ++steps) p = (p + 1) % n;
  return p;
}

std::vector<ShardInfo> Data::generateShards(uint64_t start, size_t count, size_t owners) {
  std::vector<ShardInfo> shards;
  if (DataNodes.empty()) return shards;
  shards.reserve(count);
  size_t p = nodeIndex(start % DataNodes.size());
  for (size_t s = 0; s < count; ++s) {
    ShardInfo shard;
    shard.ID = ++MaxShardID;
    shard.Owners.reserve(owners);
    for (size_t r = 0; r < owners; ++r) {
      shard.Owners.push_back(ShardOwner{DataNodes[p].ID});
      p = nodeIndex(p + 1);
    }
    shards.push_back(std::move(shard));
  }
  return shards;
}

Error Data::CreateShardGroup(std::string_view database, std::string_view policy, Time t, bool balanced) {
  const size_t active = ActiveDataNodes();
  if (active == 0) return ErrNoDataNodes;
  auto found = RetentionPolicy(database, policy);
  if (!found) return found.error();
  RetentionPolicyInfo* rp = *found;
  if (rp == nullptr) return errorf("retention policy not found: {}", policy);
  if (std::as_const(*rp).ShardGroupByTimestamp(t) != nullptr) return {};

  size_t owners = rp->ReplicaN <= 0 ? 1 : static_cast<size_t>(rp->ReplicaN);
  owners = std::min(owners, active);
  const size_t count = balanced ? active / gcd(active, owners) : active / owners;

  ShardGroupInfo group;
  group.ID = ++MaxShardGroupID;
  group.StartTime = t.truncate(rp->ShardGroupDuration);
  group.EndTime = group.StartTime.add(rp->ShardGroupDuration);
  if (group.EndTime.after(Time::fromUnixNanos(kMaxNanoTime))) group.EndTime = Time::fromUnixNanos(kMaxEndNanos);
  group.Shards = generateShards(Index, count, owners);
  rp->ShardGroups.push_back(std::move(group));
  services::meta::sortShardGroups(rp->ShardGroups);
  return {};
}

void Data::TruncateShardGroups(Time t) {
  for (DatabaseInfo& db : Databases) {
    for (RetentionPolicyInfo& rp : db.RetentionPolicies) {
      for (ShardGroupInfo& group : rp.ShardGroups) {
        if (!t.before(group.EndTime) || group.Deleted()) continue;
        if (group.Truncated() && group.TruncatedAt.before(t)) continue;
        group.TruncatedAt = t.after(group.StartTime) ? t : group.StartTime;
      }
    }
  }
}

Error Data::AddPendingShardOwner(uint64_t nodeID, uint64_t shardID) {
  NodeInfo* node = DataNode(nodeID);
  if (node == nullptr) return errorf("node {} not found", nodeID);
  auto& pending = node->PendingShardOwners;
  auto it = std::lower_bound(pending.begin(), pending.end(), shardID);
  if (it == pending.end() || *it != shardID) pending.insert(it, shardID);
  return {};
}

bool Data::RemovePendingShardOwner(uint64_t nodeID, uint64_t shardID) {
  NodeInfo* node = DataNode(nodeID);
  if (node == nullptr) return false;
  auto& pending = node->PendingShardOwners;
  auto it = std::find(pending.begin(), pending.end(), shardID);
  if (it == pending.end()) return false;
  pending.erase(it);
  return true;
}

Result<ShardLocationInfo> Data::ShardLocation(uint64_t shardID) const {
  ShardLocationInfo location;
  bool found = walkShards(Databases, [&](const DatabaseInfo& db, const RetentionPolicyInfo& rp,
                                         const ShardGroupInfo& group, const ShardInfo& shard) {
    if (shard.ID != shardID) return false;
    location = ShardLocationInfo{db, rp, group, shard};
    return true;
  });
  if (!found) return fail(shardNotFound(shardID));
  return location;
}

Error Data::UpdateShard(const ShardInfo& update) {
  bool found = walkShards(Databases, [&](DatabaseInfo&, RetentionPolicyInfo&, ShardGroupInfo&, ShardInfo& shard) {
    if (shard.ID != update.ID) return false;
    shard.Owners = update.Owners;
    return true;
  });
  return found ? Error() : shardNotFound(update.ID);
}

Error Data::AddShardOwner(uint64_t shardID, uint64_t nodeID) {
  auto location = ShardLocation(shardID);
  if (!location) return location.error();
  ShardInfo shard = std::move(location->Shard);
  if (shard.OwnedBy(nodeID)) return {};
  shard.Owners.push_back(ShardOwner{nodeID});
  std::sort(shard.Owners.begin(), shard.Owners.end(),
            [](const ShardOwner& a, const ShardOwner& b) { return a.NodeID < b.NodeID; });
  return UpdateShard(shard);
}

Error Data::RemoveShardOwner(uint64_t shardID, uint64_t nodeID) {
  auto location = ShardLocation(shardID);
  if (!location) return location.error();
  ShardInfo shard = std::move(location->Shard);
  auto it = std::find_if(shard.Owners.begin(), shard.Owners.end(),
                         [nodeID](const ShardOwner& o) { return o.NodeID == nodeID; });
  if (it == shard.Owners.end()) return {};
  shard.Owners.erase(it);
  if (Error err = UpdateShard(shard)) return err;
  PruneShard(shardID);
  return {};
}

void Data::PruneShard(uint64_t shardID) {
  for (DatabaseInfo& db : Databases) {
    for (RetentionPolicyInfo& rp : db.RetentionPolicies) {
      for (auto group = rp.ShardGroups.begin(); group != rp.ShardGroups.end(); ++group) {
        auto shard = std::find_if(group->Shards.begin(), group->Shards.end(),
                                  [shardID](const ShardInfo& s) { return s.ID == shardID; });
        if (shard == group->Shards.end()) continue;
        if (!shard->Owners.empty()) return;
        group->Shards.erase(shard);
        if (group->Shards.empty()) rp.ShardGroups.erase(group);
        return;
      }
    }
  }
}

bool Data::PruneShardGroups(Time t) {
  bool removed = false;
  for (DatabaseInfo& db : Databases) {
    for (RetentionPolicyInfo& rp : db.RetentionPolicies) {
      removed |= services::meta::erase_if(rp.ShardGroups, [t](const ShardGroupInfo& g) {
                   return g.Deleted() && g.DeletedAt.before(t);
                 }) > 0;
    }
  }
  return removed;
}

}  // namespace korvand::meta
