// The meta store as the meta service drives it: every call goes to the
// replicated store, and the service's Raft listener (the multiplexer's
// header-byte listener) is turned into the store's Raft listener.
#pragma once

#include <memory>

#include "meta/consensus/transport.h"
#include "meta/httpapi/service.h"
#include "meta/store/store.h"

namespace korvand::cmd::korvand_meta::assembly {

using namespace korvand::meta;
using namespace korvand::meta::store;

// Forwards the service's store interface to one Store that it owns, adding no lock, cache or
// check, so results and errors are exactly the store's. A call enters through the virtual method,
// goes to the store on the caller's thread and returns the same way. Only open changes what it is
// given: it wraps the multiplexer's listener before passing it on. Because no lock spans two
// calls, answers fetched one after the other may belong to different states of the store.
class ServiceStoreView final : public httpapi::ServiceStore {
 public:
  // The pointer must not be null, since the methods dereference it without a check. Ownership
  // moves in, and explicit keeps a bare store pointer from turning into a view unnoticed.
  explicit ServiceStoreView(std::unique_ptr<Store> store) : store_(std::move(store)) {}

  // The listener is taken by value and moved on, so the Raft side ends up holding it. openStore
  // does the same wrapping with the listener it gets for header byte 8.
  Error open(tcp::ListenerPtr raftListener) override {
    return store_->open(consensus::makeMuxRaftListener(std::move(raftListener)));
  }
  // Closes the store but does not destroy it: the object lives on until the view goes, so the
  // pointer stays valid after this call.
  Error close() override { return store_->close(); }
  Error reset() override { return store_->reset(); }

  // ---- metadata and its index ----
  DataPtr snapshot() override { return store_->snapshot(); }
  // The bytes are shared and const, so several readers can hold one encoding without a copy and
  // none can alter it for the others. Unlike snapshot, this call can report a failure.
  Result<std::shared_ptr<const std::string>> encodedSnapshot() override { return store_->encodedSnapshot(); }
  uint64_t index() override { return store_->index(); }
  uint64_t version() override { return store_->version(); }
  // Hands out a signal and leaves the waiting to the caller, who can put a limit on it, as
  // closeClusterListener does with wait_for on its own signal.
  sync::SignalPtr afterIndex(uint64_t index) override { return store_->afterIndex(index); }
  // Coarser durations convert by themselves, so seconds(10) arrives as 10000; a finer one, such as
  // microseconds, needs an explicit cast.
  Error applied(std::chrono::milliseconds timeout) override { return store_->applied(timeout); }
  // The command passes through as opaque bytes; nothing is parsed or checked at this level.
  Error apply(const std::string& command) override { return store_->apply(command); }

  // ---- Raft and meta nodes ----
  bool isLeader() override { return store_->isLeader(); }
  std::string leader() override { return store_->leader(); }
  // Leadership can change between a call to leader and a call to this one, so the two addresses
  // are not sure to name the same node.
  std::string leaderHTTP() override { return store_->leaderHTTP(); }
  std::vector<std::string> peers() override { return store_->peers(); }
  std::vector<std::string> otherMetaServersHTTP() override { return store_->otherMetaServersHTTP(); }
  // The argument is const, so whatever the store settles about the node reaches the caller only
  // through the returned NodeInfo. The same holds for creating and updating grants and
  // restrictions.
  Result<NodeInfo> join(const NodeInfo& node) override { return store_->join(node); }
  Error leave(const NodeInfo& node) override { return store_->leave(node); }
  // Takes the Raft address, while nodeByHTTPAddr takes the HTTP one. Both are plain strings, so a
  // mix-up compiles.
  Error removePeer(const std::string& raftAddr) override { return store_->removePeer(raftAddr); }
  Result<NodeInfo> nodeByHTTPAddr(const std::string& httpAddr) override { return store_->nodeByHTTPAddr(httpAddr); }

  // ---- data nodes ----
  std::optional<NodeInfo> dataNode(uint64_t id) override { return store_->dataNode(id); }
  // Absence is an empty optional here, not an error, so callers must test the result before using
  // it.
  std::optional<NodeInfo> dataNodeByTCPHost(const std::string& tcpAddr) override {
    return store_->dataNodeByTCPHost(tcpAddr);
  }
  Error deleteDataNode(uint64_t id) override { return store_->deleteDataNode(id); }
  // The node is chosen by its ID and the address is the new one; a caller that knows only the old
  // address has to look up the ID first.
  Result<NodeInfo> updateDataNode(uint64_t id, const std::string& tcpAddr) override {
    return store_->updateDataNode(id, tcpAddr);
  }

  // ---- shards ----
  Error copyShard(const std::string& source, const std::string& dest, uint64_t shardID) override {
    return store_->copyShard(source, dest, shardID);
  }
  Result<std::vector<rpc::CopyShardStatus>> copyShardStatus() override { return store_->copyShardStatus(); }
  // A copy is named by source, destination and shard together, in the same order as for copyShard.
  // Swapping the two addresses compiles, so keep the order when editing.
  Error killCopyShard(const std::string& source, const std::string& dest, uint64_t shardID) override {
    return store_->killCopyShard(source, dest, shardID);
  }
  Error removeShard(const std::string& source, uint64_t shardID) override {
    return store_->removeShard(source, shardID);
  }
  // The time is a bare integer with no unit in its type, so nothing converts it on the way.
  Error truncateShardGroups(int64_t at) override { return store_->truncateShardGroups(at); }
  Error updateRetentionPolicy(const std::string& database, const std::string& name,
                              const services::meta::RetentionPolicyUpdate& update) override {
    return store_->updateRetentionPolicy(database, name, update);
  }

  // ---- users, roles and permissions ----
  bool adminExists() override { return store_->adminExists(); }
  Result<UserPtr> authenticate(const std::string& username, const std::string& password) override {
    return store_->authenticate(username, password);
  }
  // A bool leaves no room for a reason: the caller learns yes or no, not why.
  bool authorized(const std::string& username, const std::string& resource, Permission permission) override {
    return store_->authorized(username, resource, permission);
  }
  bool authorizedScoped(const std::string& username, const ScopedPermissions& permissions) override {
    return store_->authorizedScoped(username, permissions);
  }
  UserPtr user(const std::string& name) override { return store_->user(name); }
  UsersPtr users() override { return store_->users(); }
  // Expects a hash, as setUserPassword does, while authenticate takes the password. All are
  // strings and no hashing happens here, so the caller must pass the right one.
  Error createUser(const std::string& name, const std::string& hash, const ScopedPermissions& permissions) override {
    return store_->createUser(name, hash, permissions);
  }
  Error deleteUser(const std::string& name) override { return store_->deleteUser(name); }
  Error setUserPassword(const std::string& name, const std::string& hash) override {
    return store_->setUserPassword(name, hash);
  }
  Error addUserPermissions(const std::string& name, const ScopedPermissions& permissions) override {
    return store_->addUserPermissions(name, permissions);
  }
  Error removeUserPermissions(const std::string& name, const ScopedPermissions& permissions) override {
    return store_->removeUserPermissions(name, permissions);
  }
  RolePtr role(const std::string& name) override { return store_->role(name); }
  RolesPtr roles() override { return store_->roles(); }
  Error createRole(const std::string& name) override { return store_->createRole(name); }
  Error deleteRole(const std::string& name) override { return store_->deleteRole(name); }
  // The old name comes first; both are strings, so the compiler cannot catch a swap.
  Error changeRoleName(const std::string& oldName, const std::string& newName) override {
    return store_->changeRoleName(oldName, newName);
  }
  Error addRoleUsers(const std::string& name, const std::vector<std::string>& users) override {
    return store_->addRoleUsers(name, users);
  }
  Error removeRoleUsers(const std::string& name, const std::vector<std::string>& users) override {
    return store_->removeRoleUsers(name, users);
  }
  Error addRolePermissions(const std::string& name, const ScopedPermissions& permissions) override {
    return store_->addRolePermissions(name, permissions);
  }
  Error removeRolePermissions(const std::string& name, const ScopedPermissions& permissions) override {
    return store_->removeRolePermissions(name, permissions);
  }

  // ---- grants, restrictions and the stored LDAP settings ----
  meta::ACL acl() override { return store_->acl(); }
  GrantsPtr grants() override { return store_->grants(); }
  RestrictionsPtr restrictions() override { return store_->restrictions(); }
  Result<Grant> createGrant(const Grant& grant) override { return store_->createGrant(grant); }
  Result<Grant> updateGrant(const Grant& grant) override { return store_->updateGrant(grant); }
  Error deleteGrant(uint64_t id) override { return store_->deleteGrant(id); }
  Result<Restriction> createRestriction(const Restriction& restriction) override {
    return store_->createRestriction(restriction);
  }
  Result<Restriction> updateRestriction(const Restriction& restriction) override {
    return store_->updateRestriction(restriction);
  }
  Error deleteRestriction(uint64_t id) override { return store_->deleteRestriction(id); }
  Result<std::string> getLDAPConfig() override { return store_->getLDAPConfig(); }
  // The text goes on unparsed, so malformed settings can be turned down only further inside.
  Error setLDAPConfig(const std::string& toml) override { return store_->setLDAPConfig(toml); }

 private:
  // Sole owner: destroying the view destroys the store, so anything that still uses the store must
  // be gone by then.
  std::unique_ptr<Store> store_;
};

}  // namespace korvand::cmd::korvand_meta::assembly
