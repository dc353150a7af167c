// The meta store as the HTTP API sees it: one interface per endpoint group,
// so that a test's fake implements only the groups its routes use. The
// store implements every one of them itself. Every operation may be called
// from any request thread at any time. Reads never wait for Raft; they
// return the published metadata (or parts of it), which is never changed
// afterwards, so callers keep and read it without a lock but must not change
// it. A write returns once its command has been applied on this node:
// nothing, the state machine's refusal, or Raft's refusal with its identity
// kept (meta/errors.h: a follower answers ErrNotLeader, which the API turns
// into a redirect to `leaderHTTP`; a barrier that cannot start in time
// ErrBarrierTimeout).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "meta/data.h"
#include "meta/errors.h"
#include "pkg/errors/errors.h"
#include "pkg/sync/signal.h"
#include "rpc/records.h"
#include "services/meta/data.h"

namespace korvand::meta::store {

// A published state. Nobody changes it once it is published.
using DataPtr = std::shared_ptr<const Data>;
using UserPtr = std::shared_ptr<const UserInfo>;  // nullptr: no such user
using RolePtr = std::shared_ptr<const RoleInfo>;  // nullptr: no such role
using UsersPtr = std::shared_ptr<const UserInfos>;
using RolesPtr = std::shared_ptr<const RoleInfos>;
using GrantsPtr = std::shared_ptr<const std::vector<Grant>>;
using RestrictionsPtr = std::shared_ptr<const std::vector<Restriction>>;

// The metadata and its index: every reply's index header, the command
// endpoint, the long-poll and restore.
class MetadataStore {
 public:
  virtual ~MetadataStore() = default;

  virtual DataPtr snapshot() = 0;
  // The current state as its `ClusterData` bytes (the long-poll body). The
  // store encodes each state once and shares the bytes; this default
  // encodes afresh.
  virtual Result<std::shared_ptr<const std::string>> encodedSnapshot() {
    auto bytes = snapshot()->MarshalBinary();
    if (!bytes) return fail(bytes.error());
    return std::make_shared<const std::string>(std::move(*bytes));
  }
  virtual uint64_t index() = 0;
  virtual uint64_t version() = 0;
  // Closed at once when `index` is below the current index, else when the
  // next entry has been applied; the caller compares again after each wake.
  virtual sync::SignalPtr afterIndex(uint64_t index) = 0;
  // A Raft barrier; `timeout` bounds getting it started.
  virtual Error applied(std::chrono::milliseconds timeout) = 0;
  // Submits command bytes from a client; they are checked before they reach
  // the log.
  virtual Error apply(const std::string& command) = 0;
};

// Raft and the meta nodes: the leader redirect, status, gossip, join and leave.
class MembershipStore {
 public:
  virtual ~MembershipStore() = default;

  virtual bool isLeader() = 0;
  virtual std::string leader() = 0;
  virtual std::string leaderHTTP() = 0;
  virtual std::vector<std::string> peers() = 0;
  virtual std::vector<std::string> otherMetaServersHTTP() = 0;
  virtual Result<NodeInfo> join(const NodeInfo& node) = 0;
  virtual Error leave(const NodeInfo& node) = 0;
  virtual Error removePeer(const std::string& raftAddr) = 0;
  virtual Result<NodeInfo> nodeByHTTPAddr(const std::string& httpAddr) = 0;
  // A fresh Raft state with no log, snapshots or peers, and empty metadata:
  // a node that left its cluster.
  virtual Error reset() = 0;
};

// The data nodes' records.
class DataNodeStore {
 public:
  virtual ~DataNodeStore() = default;

  // Only `ID` and `TCPHost` are filled.
  virtual std::optional<NodeInfo> dataNode(uint64_t id) = 0;
  virtual std::optional<NodeInfo> dataNodeByTCPHost(const std::string& tcpAddr) = 0;
  virtual Error deleteDataNode(uint64_t id) = 0;
  virtual Result<NodeInfo> updateDataNode(uint64_t id, const std::string& tcpAddr) = 0;
};

// What a collection of the copies in progress gathered: the entries of the
// data nodes that answered, in order of arrival, and the error that ended
// it early, if any (entries and an error together are a partial result).
struct CopyShardStatusCollection {
  std::vector<rpc::CopyShardStatus> tasks;
  Error err;
};

// Shard moves, truncation and retention policies.
class ShardStore {
 public:
  virtual ~ShardStore() = default;

  virtual Error copyShard(const std::string& source, const std::string& dest, uint64_t shardID) = 0;
  // The entries alone, or the error alone (a partial result's entries are
  // dropped).
  virtual Result<std::vector<rpc::CopyShardStatus>> copyShardStatus() = 0;
  // Asks every data node at once and waits at most 10 s; keeps a partial
  // result's entries beside its error.
  virtual CopyShardStatusCollection collectCopyShardStatus() {
    auto tasks = copyShardStatus();
    if (!tasks) return {{}, tasks.error()};
    return {std::move(*tasks), {}};
  }
  virtual Error killCopyShard(const std::string& source, const std::string& dest, uint64_t shardID) = 0;
  virtual Error removeShard(const std::string& source, uint64_t shardID) = 0;
  // `at` is Unix nanoseconds.
  virtual Error truncateShardGroups(int64_t at) = 0;
  virtual Error updateRetentionPolicy(const std::string& database, const std::string& name,
                                      const services::meta::RetentionPolicyUpdate& update) = 0;
};

// Users, roles and their permissions; authentication and authorization.
class UserStore {
 public:
  virtual ~UserStore() = default;

  virtual bool adminExists() = 0;
  virtual Result<UserPtr> authenticate(const std::string& username, const std::string& password) = 0;
  // Whether `authenticate` would be answered from what this node keeps in
  // memory, with no slow password hash and no directory asked: the local
  // user exists and the password matches the digest kept for its current
  // hash. A guess for scheduling only, never a check of the password.
  virtual bool passwordCached(const std::string& /*username*/, const std::string& /*password*/) { return false; }
  virtual bool authorized(const std::string& username, const std::string& resource, Permission permission) = 0;
  virtual bool authorizedScoped(const std::string& username, const ScopedPermissions& permissions) = 0;
  virtual UserPtr user(const std::string& name) = 0;
  virtual UsersPtr users() = 0;
  virtual Error createUser(const std::string& name, const std::string& hash, const ScopedPermissions& permissions) = 0;
  virtual Error deleteUser(const std::string& name) = 0;
  virtual Error setUserPassword(const std::string& name, const std::string& hash) = 0;
  virtual Error addUserPermissions(const std::string& name, const ScopedPermissions& permissions) = 0;
  virtual Error removeUserPermissions(const std::string& name, const ScopedPermissions& permissions) = 0;
  virtual RolePtr role(const std::string& name) = 0;
  virtual RolesPtr roles() = 0;
  virtual Error createRole(const std::string& name) = 0;
  virtual Error deleteRole(const std::string& name) = 0;
  virtual Error changeRoleName(const std::string& oldName, const std::string& newName) = 0;
  virtual Error addRoleUsers(const std::string& name, const std::vector<std::string>& users) = 0;
  virtual Error removeRoleUsers(const std::string& name, const std::vector<std::string>& users) = 0;
  virtual Error addRolePermissions(const std::string& name, const ScopedPermissions& permissions) = 0;
  virtual Error removeRolePermissions(const std::string& name, const ScopedPermissions& permissions) = 0;
};

// The stored LDAP settings.
class LDAPConfigStore {
 public:
  virtual ~LDAPConfigStore() = default;

  virtual Result<std::string> getLDAPConfig() = 0;
  virtual Error setLDAPConfig(const std::string& toml) = 0;
};

// The access rules: grants and restrictions.
class AccessRuleStore {
 public:
  virtual ~AccessRuleStore() = default;

  virtual meta::ACL acl() = 0;
  virtual GrantsPtr grants() = 0;
  virtual RestrictionsPtr restrictions() = 0;
  // The stored rule as the state machine numbered it.
  virtual Result<Grant> createGrant(const Grant& grant) = 0;
  virtual Result<Grant> updateGrant(const Grant& grant) = 0;
  virtual Error deleteGrant(uint64_t id) = 0;
  virtual Result<Restriction> createRestriction(const Restriction& restriction) = 0;
  virtual Result<Restriction> updateRestriction(const Restriction& restriction) = 0;
  virtual Error deleteRestriction(uint64_t id) = 0;
};

// The groups an HTTP handler is wired to. A group a test leaves empty is one
// its routes never reach.
struct Stores {
  MetadataStore* metadata = nullptr;
  MembershipStore* membership = nullptr;
  DataNodeStore* dataNodes = nullptr;
  ShardStore* shards = nullptr;
  UserStore* users = nullptr;
  LDAPConfigStore* ldapConfig = nullptr;
  AccessRuleStore* accessRules = nullptr;

  // Every group from one store that implements them all.
  template <typename AllGroups>
  static Stores of(AllGroups& store) {
    return {&store, &store, &store, &store, &store, &store, &store};
  }
};

}  // namespace korvand::meta::store
