// The cluster state: meta and data nodes, roles, users, grants and
// restrictions, the stored LDAP settings and counters, with the base state
// (databases, policies, shard groups, base users) embedded. Every replicated
// command is applied to a private `Clone` of the published state, which
// replaces it whole on success; a published state is never changed, so any
// number of threads may read one without locks. Operations take the time they
// need as an argument and never read the clock, so that every replica
// reaches the same state.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "meta/errors.h"
#include "meta/grants_access.h"
#include "meta/permissions.h"
#include "meta/users_access.h"
#include "pkg/errors/errors.h"
#include "pkg/timeutil/time.h"
#include "services/meta/cow_records.h"
#include "services/meta/data.h"

namespace korvand::meta {

namespace control {
struct RestoreMetaOptions;
}

using services::meta::DatabaseInfo;
using services::meta::RetentionPolicyInfo;
using services::meta::ShardGroupInfo;
using services::meta::ShardInfo;
using services::meta::ShardOwner;
using timeutil::Time;

// Ascending by name. Copies of a state share each user record until one of
// them changes that user, so that a command on one user copies one record.
using UserInfos = services::meta::CowRecords<UserInfo>;

struct NodeInfo {
  uint64_t ID = 0;
  std::string Host;     // HTTP address; empty for data nodes
  std::string TCPHost;  // cluster TCP address
  bool Passive = false;  // a data node that receives no owners of new shards
  std::vector<uint64_t> PendingShardOwners;  // shards being copied here, ascending
  bool operator==(const NodeInfo&) const = default;
};

// What `ShardLocation` finds: copies of the records holding a shard.
struct ShardLocationInfo {
  DatabaseInfo Database;
  RetentionPolicyInfo RetentionPolicy;
  ShardGroupInfo ShardGroup;
  ShardInfo Shard;
};

// The short lists of the state: copies of a state share each list until a
// command changes it, so a command pays only for the lists it changes.
template <typename T>
using SharedList = services::meta::CowVector<T>;

class Data : public services::meta::Data {
 public:
  SharedList<NodeInfo> MetaNodes;  // ascending ID
  SharedList<NodeInfo> DataNodes;  // ascending ID
  SharedList<RoleInfo> Roles;      // ascending name
  UserInfos Users;
  SharedList<Grant> Grants;  // ascending ID
  uint64_t MaxGrantID = 0;
  SharedList<Restriction> Restrictions;  // ascending ID
  uint64_t MaxRestrictionID = 0;
  std::string LDAPConfigTOML;  // empty: none stored
  uint64_t Version = 0;        // compare-and-swap counter of the whole state
  uint64_t MaxNodeID = 0;      // shared by meta and data nodes

  // The base state's equality would compare only the embedded base fields;
  // compare encodings instead.
  bool operator==(const Data&) const = delete;

  services::meta::Data& base() { return *this; }
  const services::meta::Data& base() const { return *this; }

  // A deep copy that shares nothing a later operation may change; users'
  // access lists are not carried.
  Data Clone() const;
  // The snapshot form (`ClusterData`).
  Result<std::string> MarshalBinary() const;
  // On failure the state is left as it was.
  Error UnmarshalBinary(std::string_view data);
  // Whether a cluster user is an administrator. It hides the base state's
  // function of the same name, which answers for the base users only (reach
  // that one through base()).
  bool AdminUserExists() const { return adminExists; }

  // ---- Nodes ----
  NodeInfo* MetaNode(uint64_t id);
  const NodeInfo* MetaNode(uint64_t id) const;
  Error CreateMetaNode(std::string_view httpAddr, std::string_view tcpAddr);
  Error SetMetaNode(std::string_view httpAddr, std::string_view tcpAddr);
  Error DeleteMetaNode(uint64_t id);
  NodeInfo* DataNode(uint64_t id);
  const NodeInfo* DataNode(uint64_t id) const;
  Error CreateDataNode(std::string_view tcpAddr) { return CreateDataNodeWithPassive(tcpAddr, false); }
  Error CreateDataNodeWithPassive(std::string_view tcpAddr, bool passive);
  Error UpdateDataNode(uint64_t id, std::string_view tcpAddr);
  Error UpdateDataNodeWithPassive(uint64_t id, std::string_view tcpAddr, bool passive);
  // Removal of a data node; groups left without owned shards are marked
  // deleted at `now`.
  Error DeleteDataNode(uint64_t id, Time now);
  Error DeleteDataNodeV2(uint64_t id, Time now);
  // The base drop plus the resource of that name in every user and role.
  Error DropDatabase(std::string_view name);

  // ---- Shard groups, placement and owners ----
  Error CreateShardGroup(std::string_view database, std::string_view policy, Time t, bool balanced);
  size_t ActiveDataNodes() const;
  void TruncateShardGroups(Time t);
  Error AddPendingShardOwner(uint64_t nodeID, uint64_t shardID);
  bool RemovePendingShardOwner(uint64_t nodeID, uint64_t shardID);
  Result<ShardLocationInfo> ShardLocation(uint64_t shardID) const;
  Error UpdateShard(const ShardInfo& shard);
  Error AddShardOwner(uint64_t shardID, uint64_t nodeID);
  Error RemoveShardOwner(uint64_t shardID, uint64_t nodeID);
  void PruneShard(uint64_t shardID);
  bool PruneShardGroups(Time t);

  // ---- Restore and import ----
  Error ImportData(const control::RestoreMetaOptions& options);
  Error resetData(Data& backup);

  // Position of the next active data node at or after `i` (wrapping).
  // Callers make sure one is active.
  size_t nodeIndex(uint64_t i) const;
  // `count` new shards with `owners` owners each, placed from index `start`.
  std::vector<ShardInfo> generateShards(uint64_t start, size_t count, size_t owners);

 protected:
  // Whether some user holds the administrator set at the cluster scope.
  // Kept by the user operations, computed afresh on decoding.
  bool adminExists = false;

 public:
  // ---- access control: users, roles, grants, restrictions (declared and implemented in data_access*.cpp) ----
  // Roles (ascending names, found by bisection).
  Error CreateRole(std::string_view name);
  void DropRole(std::string_view name);
  const RoleInfo* Role(std::string_view name) const;
  Error AddRoleUsers(std::string_view name, std::span<const std::string> users);
  Error RemoveRoleUsers(std::string_view name, std::span<const std::string> users);
  Error AddRolePermissions(std::string_view name, const ScopedPermissions& permissions);
  Error RemoveRolePermissions(std::string_view name, const ScopedPermissions& permissions);
  // Refuses an empty name (ErrRoleNameRequired) and another role's name
  // (ErrRoleExists), which would break the sorted, unique role list.
  Error ChangeRoleName(std::string_view oldName, std::string_view newName);
  RoleInfos CloneRoles() const { return Roles; }

  // Users (ascending names, found by bisection).
  // Position where `name` is or would be inserted, and the user or nullptr.
  std::pair<size_t, const UserInfo*> user(std::string_view name) const;
  std::pair<size_t, UserInfo*> user(std::string_view name);
  // The user with its access list built (waiting for a build under way).
  const UserInfo* User(std::string_view name) const;
  Error CreateUser(std::string_view name, std::string_view hash, ScopedPermissions perms = {});
  void DropUser(std::string_view name);
  Error SetUserPassword(std::string_view name, std::string_view hash);
  Error AddUserPermissions(std::string_view name, const ScopedPermissions& permissions);
  Error RemoveUserPermissions(std::string_view name, const ScopedPermissions& permissions);
  // The user's own permissions plus those of every role listing it; the
  // caller owns the result.
  Result<ScopedPermissions> UserPermissions(std::string_view name) const;
  Result<std::map<std::string, korvanql::Privilege>> UserPrivileges(std::string_view username) const;
  Result<korvanql::Privilege> UserPrivilege(std::string_view username, std::string_view database) const;
  Result<services::meta::UserInfo> OSSUser(std::string_view name) const;
  std::vector<meta::UserInfo> CloneUsers() const { return {Users.begin(), Users.end()}; }
  // Gives this state user records of its own whose access lists are not
  // built yet: copies of those it still shares with the state it was copied
  // from, and the lists of those it holds alone dropped. Called by every
  // change of the rules a list is compiled from (grants, restrictions,
  // roles): a list built before the change must not answer after it, here
  // or in a copy of this state.
  void ownUserRecords();
  // The user holds every permission of `permissions`, itself or through roles.
  bool Authorized(std::string_view user, const ScopedPermissions& permissions) const;
  bool hasPermission(const meta::UserInfo& user, std::string_view resource, Permission permission) const;
  // The administrator rule, the one test used everywhere: all of the
  // administrator set at the cluster scope, own permissions and roles mixed.
  bool isAdminUser(std::string_view user) const;
  // What adminExists caches, computed from the users.
  bool computeAdminUserExists() const;

  // Grants and restrictions (ascending IDs, found by bisection).
  Error CreateGrant(meta::Grant grant);
  Error UpdateGrant(const meta::Grant& grant);
  Error DeleteGrant(uint64_t id);
  Error CreateRestriction(meta::Restriction restriction);
  Error UpdateRestriction(const meta::Restriction& restriction);
  Error DeleteRestriction(uint64_t id);
  std::vector<meta::Grant> CloneGrants() const { return Grants; }
  std::vector<meta::Restriction> CloneRestrictions() const { return Restrictions; }
  meta::ACL ACL() const;
  meta::LDAPACL LDAPACL() const;

  // One user's access list compiled from this state's rules.
  acl::ACLPtr UserACL(std::string_view name) const;
  // ---- end access control ----
};

// The part of `s` named by a database, a retention policy and a shard (each
// optional: empty, empty, 0), as a new state; `s` is never changed.
Result<Data> Restrict(const Data* s, std::string_view database, std::string_view policy, uint64_t shardID);

// The owner chosen for a shard losing its owner, from owner counts by node.
Result<uint64_t> newShardOwner(const ShardInfo& shard, std::map<uint64_t, int64_t>& counts);
Result<uint64_t> newShardOwner2(const ShardInfo& shard, const std::map<uint64_t, int64_t>& counts);

uint64_t gcd(uint64_t a, uint64_t b);

}  // namespace korvand::meta
