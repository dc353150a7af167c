// Meta and data node membership, and the removal of a data node with the
// reassignment of the shards it owned.
#include <algorithm>

#include <utility>

#include "meta/data.h"

namespace korvand::meta {

namespace {

const NodeInfo* findByID(const std::vector<NodeInfo>& nodes, uint64_t id) {
  auto it = std::find_if(nodes.begin(), nodes.end(), [id](const NodeInfo& n) { return n.ID == id; });
  return it == nodes.end() ? nullptr : &*it;
}

// The node made this state's own (its list copied first when shared); only
// a node that is there is copied for.
NodeInfo* findByID(SharedList<NodeInfo>& nodes, uint64_t id) {
  // The search runs on the const view, so a miss leaves a shared list uncopied. On a hit the
  // position is carried over rather than the pointer, since `found` may point into the shared list
  // while `nodes[...]` yields this state's own record.
  const NodeInfo* found = findByID(std::as_const(nodes).items(), id);
  if (found == nullptr) return nullptr;
  return &nodes[static_cast<size_t>(found - std::as_const(nodes).items().data())];
}

bool hasTCPHost(const std::vector<NodeInfo>& nodes, std::string_view tcpAddr) {
  return std::any_of(nodes.begin(), nodes.end(), [&](const NodeInfo& n) { return n.TCPHost == tcpAddr; });
}

void sortNodes(std::vector<NodeInfo>& nodes) {
  std::sort(nodes.begin(), nodes.end(), [](const NodeInfo& a, const NodeInfo& b) { return a.ID < b.ID; });
}

Error cannotReassign(uint64_t shardID) {
  return errorf("cannot reassign shard {} due to lack of data nodes", shardID);
}

// Takes the last owner entry of `id` off the shard; true when there was one.
bool takeOwnerOff(ShardInfo& shard, uint64_t id) {
  // The search runs backwards, so of {2, 1, 2} the last 2 is hit. `base()` of a reverse iterator
  // points one past its element, hence the extra `std::next` before erasing; {2, 1} is left.
  auto it = std::find_if(shard.Owners.rbegin(), shard.Owners.rend(), [id](const ShardOwner& o) { return o.NodeID == id; });
  if (it == shard.Owners.rend()) return false;
  shard.Owners.erase(std::next(it).base());
  return true;
}

// A group with no shards or no owned shard left is marked deleted instead of
// receiving owners.
bool markDeletedWhenOrphaned(ShardGroupInfo& group, Time now) {
  // `all_of` is true for an empty range, which is how a group without shards counts as orphaned. A
  // group already marked deleted gets `now` as its new time.
  bool orphaned = std::all_of(group.Shards.begin(), group.Shards.end(), [](const ShardInfo& s) { return s.Owners.empty(); });
  if (orphaned) group.DeletedAt = now;
  return orphaned;
}

// The least-counted node among `counts` that passes `eligible`; ties go to the
// lowest node ID so that every replica picks the same one.
template <typename Eligible>
std::optional<uint64_t> leastCounted(const std::map<uint64_t, int64_t>& counts, Eligible eligible) {
  std::optional<uint64_t> best;
  int64_t bestCount = 0;
  for (const auto& [id, count] : counts) {
    if (!eligible(id)) continue;
    // The map runs in ascending ID order and the comparison is strict, so a later node with an
    // equal count cannot displace an earlier one: {1: 2, 3: 1, 4: 1} gives 3.
    if (!best || count < bestCount) {
      best = id;
      bestCount = count;
    }
  }
  return best;
}

}  // namespace

// ---- Meta nodes ----

NodeInfo* Data::MetaNode(uint64_t id) { return findByID(MetaNodes, id); }
const NodeInfo* Data::MetaNode(uint64_t id) const { return findByID(MetaNodes, id); }

// A known HTTP address is a success that changes nothing, and it is tested before the TCP address.
// Meta and data nodes draw their IDs from the same `MaxNodeID`, raised after the checks so that a
// refused call uses up no ID.
Error Data::CreateMetaNode(std::string_view httpAddr, std::string_view tcpAddr) {
  const auto& metaNodes = std::as_const(MetaNodes).items();
  if (std::any_of(metaNodes.begin(), metaNodes.end(), [&](const NodeInfo& n) { return n.Host == httpAddr; })) return {};
  if (hasTCPHost(DataNodes, tcpAddr)) return ErrDataNodeExists;
  ++MaxNodeID;
  MetaNodes.push_back(NodeInfo{MaxNodeID, std::string(httpAddr), std::string(tcpAddr), false, {}});
  sortNodes(MetaNodes.mutableItems());
  return {};
}

// A single meta node has its addresses overwritten in place and keeps its ID; with none, creation
// takes over, including its check against the data nodes.
Error Data::SetMetaNode(std::string_view httpAddr, std::string_view tcpAddr) {
  if (MetaNodes.size() > 1) return Error::message("can't set meta node when there are more than 1 in the metastore");
  if (MetaNodes.empty()) return CreateMetaNode(httpAddr, tcpAddr);
  MetaNodes[0].Host = httpAddr;
  MetaNodes[0].TCPHost = tcpAddr;
  return {};
}

Error Data::DeleteMetaNode(uint64_t id) {
  if (id == 0) return ErrNodeIDRequired;
  size_t before = MetaNodes.size();
  erase_if(MetaNodes, [id](const NodeInfo& n) { return n.ID == id; });
  return MetaNodes.size() == before ? Error(ErrNodeNotFound) : Error();
}

// ---- Data nodes ----

NodeInfo* Data::DataNode(uint64_t id) { return findByID(DataNodes, id); }
const NodeInfo* Data::DataNode(uint64_t id) const { return findByID(DataNodes, id); }

// A data node is recognised by its TCP address: a repeated call changes the passive flag and keeps
// the ID. The scan reads the const view and asks for a writable record on a match.
Error Data::CreateDataNodeWithPassive(std::string_view tcpAddr, bool passive) {
  for (size_t i = 0; i < DataNodes.size(); ++i) {
    if (std::as_const(DataNodes)[i].TCPHost == tcpAddr) {
      DataNodes[i].Passive = passive;
      return {};
    }
  }
  if (hasTCPHost(MetaNodes, tcpAddr)) return ErrMetaNodeExists;
  ++MaxNodeID;
  DataNodes.push_back(NodeInfo{MaxNodeID, "", std::string(tcpAddr), passive, {}});
  sortNodes(DataNodes.mutableItems());
  return {};
}

Error Data::UpdateDataNode(uint64_t id, std::string_view tcpAddr) {
  NodeInfo* node = DataNode(id);
  if (node == nullptr) return ErrNodeNotFound;
  node->TCPHost = tcpAddr;
  return {};
}

Error Data::UpdateDataNodeWithPassive(uint64_t id, std::string_view tcpAddr, bool passive) {
  NodeInfo* node = DataNode(id);
  if (node == nullptr) return ErrNodeNotFound;
  node->TCPHost = tcpAddr;
  node->Passive = passive;
  return {};
}

// Raising the chosen node's count lets the caller's next orphan see it: from {1: 1, 3: 1} the
// first orphan goes to 1 and the second to 3.
Result<uint64_t> newShardOwner(const ShardInfo& shard, std::map<uint64_t, int64_t>& counts) {
  auto chosen = leastCounted(counts, [](uint64_t) { return true; });
  if (!chosen) return fail(cannotReassign(shard.ID));
  ++counts[*chosen];
  return *chosen;
}

// Nodes that already own the shard are passed over, so it cannot get the same owner twice. The
// counting is left to the caller.
Result<uint64_t> newShardOwner2(const ShardInfo& shard, const std::map<uint64_t, int64_t>& counts) {
  auto chosen = leastCounted(counts, [&](uint64_t id) { return !shard.OwnedBy(id); });
  if (!chosen) return fail(cannotReassign(shard.ID));
  return *chosen;
}

// The node is erased first, so an unknown ID returns before any shard is looked at. Each group is
// then handled by itself: shards left with no owner get one from the nodes that owned something in
// the same group, while shards that still have an owner get no replacement.
Error Data::DeleteDataNode(uint64_t id, Time now) {
  size_t before = DataNodes.size();
  erase_if(DataNodes, [id](const NodeInfo& n) { return n.ID == id; });
  if (DataNodes.size() == before) return ErrNodeNotFound;

  for (size_t d = 0; d < Databases.size(); ++d) {
    DatabaseInfo& db = Databases[d];
    for (RetentionPolicyInfo& rp : db.RetentionPolicies) {
      for (ShardGroupInfo& group : rp.ShardGroups) {
        // Candidates are the nodes owning something in this group, counted
        // before the removal.
        std::map<uint64_t, int64_t> counts;
        for (const ShardInfo& shard : group.Shards) {
          for (const ShardOwner& owner : shard.Owners) ++counts[owner.NodeID];
        }
        std::vector<ShardInfo*> orphans;
        for (ShardInfo& shard : group.Shards) {
          takeOwnerOff(shard, id);
          if (shard.Owners.empty()) orphans.push_back(&shard);
        }
        if (markDeletedWhenOrphaned(group, now)) continue;
        // The counts were taken with the removed node in them; left there, it could be chosen
        // again.
        counts.erase(id);
        for (ShardInfo* shard : orphans) {
          auto owner = newShardOwner(*shard, counts);
          if (!owner) return owner.error();
          shard->Owners.push_back(ShardOwner{*owner});
        }
      }
    }
  }
  return {};
}

// Unlike DeleteDataNode, this also replaces the owner of a shard that keeps others, and it weighs
// the candidates by what they own in the whole state, not in one group.
Error Data::DeleteDataNodeV2(uint64_t id, Time now) {
  size_t before = DataNodes.size();
  erase_if(DataNodes, [id](const NodeInfo& n) { return n.ID == id; });
  if (DataNodes.size() == before) return ErrNodeNotFound;

  std::map<uint64_t, int64_t> counts;
  // The zero entries make nodes that own nothing eligible, and their low count puts them first.
  for (const NodeInfo& node : std::as_const(DataNodes)) counts[node.ID] = 0;
  for (const DatabaseInfo& db : Databases) {
    for (const RetentionPolicyInfo& rp : db.RetentionPolicies) {
      for (const ShardGroupInfo& group : rp.ShardGroups) {
        for (const ShardInfo& shard : group.Shards) {
          for (const ShardOwner& owner : shard.Owners) ++counts[owner.NodeID];
        }
      }
    }
  }

  const auto remaining = static_cast<int64_t>(DataNodes.size());
  for (size_t d = 0; d < Databases.size(); ++d) {
    DatabaseInfo& db = Databases[d];
    for (RetentionPolicyInfo& rp : db.RetentionPolicies) {
      // Read before the next line may overwrite it, so for `_internal` too the check below uses
      // the old factor.
      const int64_t replicaN = rp.ReplicaN;
      if (db.Name == "_internal") rp.ReplicaN = remaining;
      for (ShardGroupInfo& group : rp.ShardGroups) {
        std::vector<ShardInfo*> due;
        for (ShardInfo& shard : group.Shards) {
          // `takeOwnerOff` stands first so that the owner goes even when no replacement follows.
          // With a factor of 3 and 2 nodes left the shards just shrink; a shard that did not have
          // the node is not due.
          if (takeOwnerOff(shard, id) && remaining >= replicaN) due.push_back(&shard);
        }
        if (markDeletedWhenOrphaned(group, now)) continue;
        // The copy is made once per group and not raised by the choices: with {1: 3, 3: 0} two due
        // shards both go to 3, and the next group then sees 3 with a count of 2. The removed node
        // is still in `counts`, so it is erased from each copy.
        std::map<uint64_t, int64_t> groupCounts = counts;
        groupCounts.erase(id);
        for (ShardInfo* shard : due) {
          auto owner = newShardOwner2(*shard, groupCounts);
          if (!owner) return owner.error();
          shard->Owners.push_back(ShardOwner{*owner});
          ++counts[*owner];
        }
      }
    }
  }
  return {};
}

// An error from the base call returns before users and roles are looked at.
Error Data::DropDatabase(std::string_view name) {
  if (Error err = base().DropDatabase(name)) return err;
  // Only the records that hold the database are changed, so that the
  // others stay shared with the state this one was copied from.
  auto holds = [&](const auto& record) { return record.Permissions.entries().contains(name); };
  for (size_t i = 0; i < Users.size(); ++i) {
    if (holds(std::as_const(Users)[i])) Users[i].Permissions.Erase(name);
  }
  const auto& roles = std::as_const(Roles).items();
  if (std::any_of(roles.begin(), roles.end(), holds)) {
    for (RoleInfo& role : Roles) role.Permissions.Erase(name);
    ownUserRecords();
  }
  return {};
}

}  // namespace korvand::meta
