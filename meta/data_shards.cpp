// Shard groups over the data nodes: creation with owner placement, truncation,
// pruning, and the owners and pending owners of single shards.
#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "meta/data.h"

namespace korvand::meta {

namespace {

// Group ends past this instant are written as the largest encodable one.
constexpr int64_t kMaxEndNanos = std::numeric_limits<int64_t>::max();
// An end equal to this value is kept; CreateShardGroup replaces only a later one, because it tests
// with `after`.
constexpr int64_t kMaxNanoTime = kMaxEndNanos - 1;

Error shardNotFound(uint64_t id) { return errorf("shard not found for id: {}", id); }

// Calls `visit(db, rp, group, shard)` on every shard in state order until it
// returns true; deleted groups included. Read-only: nothing is copied.
template <typename Visit>
bool walkShards(const services::meta::NamedRecords<DatabaseInfo>& databases, Visit visit) {
  for (const auto& db : databases) {
    for (const auto& rp : db.RetentionPolicies) {
      for (const auto& group : rp.ShardGroups) {
        for (const auto& shard : group.Shards) {
          if (visit(db, rp, group, shard)) return true;
        }
      }
    }
  }
  return false;
}

// Where a shard sits, by position, so that a change copies only the database
// holding it.
struct ShardPath {
  size_t database = 0, policy = 0, group = 0, shard = 0;
};

// Stops at the first match in state order and yields indexes only, so that the caller chooses
// between const and mutable access. The path holds until one of the lists on it changes; nullopt
// means that no database has the ID.
std::optional<ShardPath> findShard(const services::meta::NamedRecords<DatabaseInfo>& databases, uint64_t id) {
  for (size_t d = 0; d < databases.size(); ++d) {
    const DatabaseInfo& db = databases[d];
    for (size_t r = 0; r < db.RetentionPolicies.size(); ++r) {
      const auto& groups = db.RetentionPolicies[r].ShardGroups;
      for (size_t g = 0; g < groups.size(); ++g) {
        const auto& shards = groups[g].Shards;
        for (size_t i = 0; i < shards.size(); ++i) {
          if (shards[i].ID == id) return ShardPath{d, r, g, i};
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace

// Euclid's algorithm: (12, 18) goes to (18, 12), (12, 6), (6, 0) and yields 6. With one zero
// argument the other is returned, and two zeros give 0. CreateShardGroup divides by the result,
// which is above 0 there since both of its arguments are at least 1.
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

// Wraps `i` into the list, then steps forward over passive nodes. With four nodes and positions 1
// and 2 passive, 6 wraps to 2 and ends at 3. The list must not be empty, because of the modulo.
size_t Data::nodeIndex(uint64_t i) const {
  const size_t n = DataNodes.size();
  size_t p = static_cast<size_t>(i % n);
  // Bounded by one lap so that a state with no active node cannot spin.
  for (size_t steps = 0; steps < n && DataNodes[p].Passive; ++steps) p = (p + 1) % n;
  return p;
}

// Deals owners in turn: `p` runs on from one shard to the next, so five active nodes with two
// owners each give 1 2, 3 4, 5 1 and so on. `owners` must not exceed the active nodes, or a shard
// would name a node twice.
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
      // Const access reads the ID without making a shared node list copy itself.
      shard.Owners.push_back(ShardOwner{std::as_const(DataNodes)[p].ID});
      p = nodeIndex(p + 1);
    }
    shards.push_back(std::move(shard));
  }
  return shards;
}

// Refusals come before the first counter is raised, so a failed call uses up no ID. A group that
// already covers `t` counts as success, which makes the call repeatable.
Error Data::CreateShardGroup(std::string_view database, std::string_view policy, Time t, bool balanced) {
  const size_t active = ActiveDataNodes();
  if (active == 0) return ErrNoDataNodes;
  auto found = RetentionPolicy(database, policy);
  if (!found) return found.error();
  RetentionPolicyInfo* rp = *found;
  // A missing policy arrives as a null pointer, not as an error.
  if (rp == nullptr) return errorf("retention policy not found: {}", policy);
  if (std::as_const(*rp).ShardGroupByTimestamp(t) != nullptr) return {};

  size_t owners = rp->ReplicaN <= 0 ? 1 : static_cast<size_t>(rp->ReplicaN);
  // Keeps a shard from listing a node twice, and keeps `active / owners` below from giving zero
  // shards.
  owners = std::min(owners, active);
  // Five active nodes and two owners: a plain group gets 5 / 2 = 2 shards and one node stays out.
  // A balanced group gets 5 / gcd(5, 2) = 5 shards, whose ten owner places come to two per node.
  const size_t count = balanced ? active / gcd(active, owners) : active / owners;

  ShardGroupInfo group;
  group.ID = ++MaxShardGroupID;
  // The start is aligned down, so it may lie well before `t`; the end is counted from the start,
  // not from `t`.
  group.StartTime = t.truncate(rp->ShardGroupDuration);
  group.EndTime = group.StartTime.add(rp->ShardGroupDuration);
  if (group.EndTime.after(Time::fromUnixNanos(kMaxNanoTime))) group.EndTime = Time::fromUnixNanos(kMaxEndNanos);
  // Index picks the position where dealing starts: with five nodes, 7 starts at position 2. It is
  // read here and not advanced.
  group.Shards = generateShards(Index, count, owners);
  rp->ShardGroups.push_back(std::move(group));
  services::meta::sortShardGroups(rp->ShardGroups);
  return {};
}

void Data::TruncateShardGroups(Time t) { base().TruncateShardGroups(t); }

// Keeps the list sorted and free of duplicates; an ID already pending is still a success. Only the
// node is looked up, so the shard ID is stored without a check that the shard exists.
Error Data::AddPendingShardOwner(uint64_t nodeID, uint64_t shardID) {
  NodeInfo* node = DataNode(nodeID);
  if (node == nullptr) return errorf("node {} not found", nodeID);
  auto& pending = node->PendingShardOwners;
  auto it = std::lower_bound(pending.begin(), pending.end(), shardID);
  if (it == pending.end() || *it != shardID) pending.insert(it, shardID);
  return {};
}

// True means that an entry was removed; an unknown node and an ID that is not pending both give
// false. Erasing keeps the order that the binary search in AddPendingShardOwner needs.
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

// Uses only the ID and the owners of `update`. The owner list is stored as given, neither sorted
// nor checked for duplicates.
Error Data::UpdateShard(const ShardInfo& update) {
  std::optional<ShardPath> at = findShard(Databases, update.ID);
  if (!at) return shardNotFound(update.ID);
  Databases[at->database].RetentionPolicies[at->policy].ShardGroups[at->group].Shards[at->shard].Owners =
      update.Owners;
  return {};
}

// Edits a copy and writes it back with UpdateShard, so a node that already owns the shard leaves
// the state untouched. Adding 2 to owners 3 and 1 stores 1, 2, 3.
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
  // Must follow UpdateShard, since PruneShard reads the owners from the state and not from the
  // local copy.
  PruneShard(shardID);
  return {};
}

void Data::PruneShard(uint64_t shardID) {
  std::optional<ShardPath> at = findShard(Databases, shardID);
  if (!at) return;
  // Owners are tested through const access, so a shard that still has some costs no copy.
  const auto& found = std::as_const(Databases)[at->database].RetentionPolicies[at->policy];
  if (!found.ShardGroups[at->group].Shards[at->shard].Owners.empty()) return;
  auto& groups = Databases[at->database].RetentionPolicies[at->policy].ShardGroups;
  auto& shards = groups[at->group].Shards;
  shards.erase(shards.begin() + static_cast<std::ptrdiff_t>(at->shard));
  // A group does not outlive its last shard.
  if (shards.empty()) groups.erase(groups.begin() + static_cast<std::ptrdiff_t>(at->group));
}

bool Data::PruneShardGroups(Time t) {
  // Strictly before: a group deleted exactly at `t` stays.
  auto expired = [t](const ShardGroupInfo& g) { return g.Deleted() && g.DeletedAt.before(t); };
  bool removed = false;
  for (size_t d = 0; d < Databases.size(); ++d) {
    const DatabaseInfo& db = std::as_const(Databases)[d];
    for (size_t r = 0; r < db.RetentionPolicies.size(); ++r) {
      const auto& groups = db.RetentionPolicies[r].ShardGroups;
      // The scan over const data comes first, so a policy with nothing expired is never opened for
      // writing.
      if (std::none_of(groups.begin(), groups.end(), expired)) continue;
      removed |= services::meta::erase_if(Databases[d].RetentionPolicies[r].ShardGroups, expired) > 0;
    }
  }
  return removed;
}

}  // namespace korvand::meta
