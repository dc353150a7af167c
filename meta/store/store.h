// Store: the Raft-replicated metadata store of one meta node. It owns the
// node's published cluster state and its Raft layer; every change is one
// command handed to Raft and applied, on every meta node in log order, by the
// state machine that this same record is to Raft (`RaftStateMachine`).
//
// Threads: any number of request threads call reads and writes at once; the
// Raft thread applies entries; `open` runs on the service's start thread and
// `close` and `reset` on any thread, also while writes and long-polls run.
// Reads take the lock only to copy a pointer; writes hold no lock while they
// wait for Raft, which needs the lock to apply the very entry they wait for;
// Raft is never opened or shut down under the lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "logger/logger.h"
#include "meta/config.h"
#include "meta/consensus/state.h"
#include "meta/internal/envelope.h"
#include "meta/password_digest.h"
#include "meta/store/interfaces.h"
#include "pkg/errors/errors.h"
#include "pkg/sync/signal.h"

namespace google::protobuf {
class Message;
}
namespace korvand::rpc {
class ConnPool;
}
namespace korvand::meta::ldap {
class LDAPService;
}

namespace korvand::meta::store {

// Why a wait for a leader ended without one: the store closing, or the
// limit passing (ErrTimeout, with the text "timeout").
inline const ErrorDef ErrClosing{"closing"};

class PublishedState;
class StoreFSM;

// The HTTP API's endpoint groups (interfaces.h) are the store's own faces.
class Store final : public MetadataStore,
                    public MembershipStore,
                    public DataNodeStore,
                    public ShardStore,
                    public UserStore,
                    public LDAPConfigStore,
                    public AccessRuleStore {
 public:
  // `config` is the node's whole configuration; the store copies its `meta`
  // table. The two addresses are this node's as other nodes reach them.
  // `pool` (may be null in tests) is borrowed. Opens nothing.
  Store(const Config& config, std::string httpAddr, std::string raftAddr, rpc::ConnPool* pool);
  ~Store() override;  // closes, and waits for the status calls still running
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Set before `open`.
  void setLogger(logger::Logger logger) { logger_ = std::move(logger); }
  void setLDAPService(ldap::LDAPService* service) { ldapService_ = service; }
  // Runs the Raft transport; required before `open`.
  void setNetwork(boost::asio::any_io_executor executor) { network_ = std::move(executor); }
  // Test seams: the clock the leader stamps its commands with and the state
  // machine falls back to, and whether Raft settings are read from the
  // environment.
  void setClock(std::function<Time()> clock) { clock_ = std::move(clock); }
  void setRaftEnvironment(bool apply) { raftEnvironment_ = apply; }
  // Test seam: the bcrypt comparison of a stored hash with a password.
  void setPasswordCheck(std::function<Error(std::string_view hash, std::string_view password)> check) {
    checkPassword_ = std::move(check);
  }
  // Test seam: runs after a write that reads its own record back has been
  // applied and before the read, so a test can land another command there.
  void setBeforeReadBack(std::function<void()> hook) { beforeReadBack_ = std::move(hook); }
  // Test seam: how long a collection of copy statuses waits for the data
  // nodes (10 s); set while no collection runs. Each node's call has the
  // same limit, so that a silent node ends its worker too.
  void setCopyStatusLimit(std::chrono::milliseconds limit) { copyStatusLimit_ = limit; }

  // Once per store; returns when the store is ready or with the error that
  // aborts the node's start.
  Error open(std::shared_ptr<consensus::RaftListener> listener);
  // A fresh Raft state with no log, snapshots or peers, and empty metadata.
  Error reset() override;
  // Idempotent.
  Error close();
  bool ready();

  // ---- reads (never wait for Raft) ----
  DataPtr snapshot() override;
  uint64_t index() override;
  uint64_t version() override;
  sync::SignalPtr afterIndex(uint64_t index) override;
  Error applied(std::chrono::milliseconds timeout) override;
  // The current state's `ClusterData` bytes, encoded at most once per index
  // and shared by the long-poll, backups and Raft snapshots.
  Result<std::shared_ptr<const std::string>> encodedSnapshot() override;

  bool isLeader() override;
  std::string leader() override;
  std::string leaderHTTP() override;
  std::vector<std::string> peers() override;
  std::vector<std::string> otherMetaServersHTTP() override;
  std::optional<NodeInfo> dataNode(uint64_t id) override;
  std::optional<NodeInfo> dataNodeByTCPHost(const std::string& tcpAddr) override;

  // ---- writes ----
  Error apply(const std::string& command) override;
  // The store's own writes: one command of `type` with `payload`, the
  // version written only when given.
  Error submit(internal::CommandType type, std::optional<uint32_t> version, const google::protobuf::Message& payload);
  // The Raft half of admitting a meta node: adds `raftAddr` to the peers
  // unless it is one already. Leader only.
  Error addPeer(const std::string& raftAddr);
  // One membership command each; `join` and `leave` use them.
  Error createMetaNode(const std::string& httpAddr, const std::string& raftAddr);
  Error deleteMetaNode(uint64_t id);
  // A password in the form `createUser` and `setUserPassword` expect.
  Result<std::string> hashPassword(std::string_view password) const;

  // ---- membership, shard moves, users, grants, LDAP ----
  Result<NodeInfo> join(const NodeInfo& node) override;
  Error leave(const NodeInfo& node) override;
  Error removePeer(const std::string& raftAddr) override;
  Result<NodeInfo> nodeByHTTPAddr(const std::string& httpAddr) override;
  Error deleteDataNode(uint64_t id) override;
  Result<NodeInfo> updateDataNode(uint64_t id, const std::string& tcpAddr) override;
  Error copyShard(const std::string& source, const std::string& dest, uint64_t shardID) override;
  Result<std::vector<rpc::CopyShardStatus>> copyShardStatus() override;
  CopyShardStatusCollection collectCopyShardStatus() override;
  Error killCopyShard(const std::string& source, const std::string& dest, uint64_t shardID) override;
  Error removeShard(const std::string& source, uint64_t shardID) override;
  Error truncateShardGroups(int64_t at) override;
  Error updateRetentionPolicy(const std::string& database, const std::string& name,
                              const services::meta::RetentionPolicyUpdate& update) override;
  bool adminExists() override;
  Result<UserPtr> authenticate(const std::string& username, const std::string& password) override;
  bool passwordCached(const std::string& username, const std::string& password) override;
  bool authorized(const std::string& username, const std::string& resource, Permission permission) override;
  bool authorizedScoped(const std::string& username, const ScopedPermissions& permissions) override;
  UserPtr user(const std::string& name) override;
  UsersPtr users() override;
  Error createUser(const std::string& name, const std::string& hash, const ScopedPermissions& permissions) override;
  Error deleteUser(const std::string& name) override;
  Error setUserPassword(const std::string& name, const std::string& hash) override;
  Error addUserPermissions(const std::string& name, const ScopedPermissions& permissions) override;
  Error removeUserPermissions(const std::string& name, const ScopedPermissions& permissions) override;
  RolePtr role(const std::string& name) override;
  RolesPtr roles() override;
  Error createRole(const std::string& name) override;
  Error deleteRole(const std::string& name) override;
  Error changeRoleName(const std::string& oldName, const std::string& newName) override;
  Error addRoleUsers(const std::string& name, const std::vector<std::string>& users) override;
  Error removeRoleUsers(const std::string& name, const std::vector<std::string>& users) override;
  Error addRolePermissions(const std::string& name, const ScopedPermissions& permissions) override;
  Error removeRolePermissions(const std::string& name, const ScopedPermissions& permissions) override;
  Result<Grant> createGrant(const Grant& grant) override;
  Result<std::string> getLDAPConfig() override;
  Error setLDAPConfig(const std::string& toml) override;
  meta::ACL acl() override;
  GrantsPtr grants() override;
  RestrictionsPtr restrictions() override;
  Result<Grant> updateGrant(const Grant& grant) override;
  Error deleteGrant(uint64_t id) override;
  Result<Restriction> createRestriction(const Restriction& restriction) override;
  Result<Restriction> updateRestriction(const Restriction& restriction) override;
  Error deleteRestriction(uint64_t id) override;

  // The store as Raft's state machine: the same record under another face.
  consensus::RaftStateMachine& fsm();

 private:
  friend class StoreFSM;
  std::shared_ptr<const PublishedState> published();
  std::shared_ptr<consensus::RaftState> raftState();
  std::unique_ptr<consensus::RaftState> newRaftState(bool singleServer) const;
  Error openRaft(bool singleServer);
  // Until Raft names a leader (with `self`: until this node leads), the
  // store closes (ErrClosing) or `deadline` passes (ErrTimeout).
  Error waitForLeader(std::chrono::steady_clock::time_point deadline, bool self = false);
  // The founding steps of a join on a node without a leader.
  Error foundCluster();
  Error applyBytes(std::string command);
  // Installs `next` as the published state and wakes every waiter. Called
  // with `mu_` held exclusively.
  void publishLocked(std::shared_ptr<const PublishedState> next);
  // Hands this node's LDAP service the settings of `after` when they differ
  // from those of `before`. Called by the state machine, on every node, for
  // every state it is about to publish.
  void followLDAPSettings(const Data& before, const Data& after);
  Time now() const { return clock_ ? clock_() : Time::now(); }
  void beforeReadBack() const {
    if (beforeReadBack_) beforeReadBack_();
  }

  // Read-only after construction.
  MetaConfig config_;
  std::string path_;
  std::string httpAddr_;
  std::string raftAddr_;
  rpc::ConnPool* pool_ = nullptr;
  ldap::LDAPService* ldapService_ = nullptr;
  logger::Logger logger_;
  boost::asio::any_io_executor network_;
  std::function<Time()> clock_;
  bool raftEnvironment_ = true;
  HashPasswordFn hashPassword_;
  std::function<Error(std::string_view, std::string_view)> checkPassword_;
  std::function<void()> beforeReadBack_;
  std::chrono::milliseconds copyStatusLimit_{std::chrono::seconds(10)};
  std::unique_ptr<StoreFSM> fsm_;
  // The TLS client settings Raft dials with when HTTPS is on; made by the
  // first opening of Raft under `lifecycle_`.
  std::unique_ptr<boost::asio::ssl::context> raftTLS_;

  // Serialises the lifecycle steps that open, close or replace the Raft
  // state (open's Raft steps, reset, close, the founding of a cluster),
  // which run without `mu_`.
  std::mutex lifecycle_;

  mutable std::shared_mutex mu_;  // guards the fields below
  sync::SignalPtr closing_;       // closed once, by close
  sync::SignalPtr dataChanged_;   // closed and renewed after every applied entry or restore
  std::shared_ptr<const PublishedState> published_;
  // published_'s index, for `index`, which every reply reads: without the
  // lock and the state's reference count, both shared by every thread.
  std::atomic<uint64_t> publishedIndex_{0};
  std::shared_ptr<consensus::RaftState> raft_;  // null until open
  std::shared_ptr<consensus::RaftListener> raftln_;
  bool opened_ = false;
  bool isReady_ = false;
  // Passwords that passed bcrypt on this node since the store was made or
  // reset, by user name. In memory only; entries are only added or replaced.
  std::map<std::string, authUser, std::less<>> authCache_;
};

}  // namespace korvand::meta::store
