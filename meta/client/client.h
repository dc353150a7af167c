// Client: the meta client. It keeps a live copy of the whole cluster
// metadata, refreshed by one long-poll request at a time to a meta node,
// knows the meta servers it may talk to (kept in "client.json" when a state
// directory is set), finds its own node ID in the metadata, and runs
// replicated commands and the user, access-rule and lease calls of the meta
// HTTP API with leader discovery and bounded retries.
//
// Threads: any number of threads call any operation at once. Reads answer
// from the copy: one read-lock acquisition and no copy; what they hand out
// is shared with the immutable snapshot (kept alive by the returned
// pointer) and must not be changed. Writes block their caller through the
// retries and until the copy has reached the index the meta node reported.
// Made with NewClient as a shared object: the long-poll task holds a
// reference, so a request still on the wire when the client closes ends
// without touching freed memory.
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
#include <string_view>
#include <thread>
#include <vector>

#include "logger/logger.h"
#include "meta/data.h"
#include "meta/errors.h"
#include "meta/password_digest.h"
#include "pkg/errors/errors.h"
#include "pkg/httpx/client.h"
#include "pkg/httpx/header.h"
#include "pkg/sync/signal.h"
#include "services/meta/config.h"
#include "services/meta/leases.h"

namespace google::protobuf {
class Message;
}
namespace korvand::korvanql {
class Sources;
}
namespace korvand::meta::ldap {
class LDAPService;
}
namespace korvand::meta::internal {
enum class CommandType : int32_t;
}

namespace korvand::meta::client {

// Kinds of failure whose texts differ from one occurrence to the next.
// A state file that cannot be opened or created ("error while opening %s",
// "error while creating %s"): a data node that never joined has none.
inline const ErrorDef ErrStateFile{"state file error"};
// The meta service refused the request itself; retrying cannot help.
inline const ErrorDef ErrCommand{"meta service refused the request"};

inline const ErrorDef ErrSnapshotRetrieval{"failed to retrieve snapshot"};
inline const ErrorDef ErrTooManyRedirects{"too many redirects"};
inline const ErrorDef ErrRedirectScheme{"redirect refused: only http and https, never from https to http"};
inline const ErrorDef ErrNewMetaNodeNotFound{"new meta node not found"};
inline const ErrorDef ErrPolicyDeletedAfterGroup{"retention policy deleted after shard group created"};
inline const ErrorDef ErrGroupDeletedAfterGroup{"shard group deleted after shard group created"};
inline const ErrorDef ErrLeaseConflict{"another node owns the lease"};
inline const ErrorDef ErrMetaServiceInternal{"meta service internal error"};
inline const ErrorDef ErrUnrecognizedMetaService{"unrecognized meta service error"};
inline const ErrorDef ErrLDAPCreateUser{"creating users is disallowed when ldap is enabled"};
inline const ErrorDef ErrLDAPUpdateUser{"updating users is disallowed when ldap is enabled"};
inline const ErrorDef ErrLDAPDropUser{"dropping users is disallowed when ldap is enabled"};
inline const ErrorDef ErrLDAPSetPrivilege{"modifying user privileges is disallowed when ldap is enabled"};
inline const ErrorDef ErrLDAPSetAdmin{"setting admin privileges is disallowed when ldap is enabled"};
inline const ErrorDef ErrLDAPUserPermissions{"modifying user permissions is disallowed when ldap is enabled"};
inline const ErrorDef ErrLDAPToOSSUser{"cannot call toOSSUser when LDAP is enabled"};

enum class AuthType : int { None = 0, Basic = 1, Bearer = 2 };

// Credentials added to every request. The meta node's own client uses a
// bearer token with an empty user name signed with the internal secret.
struct AuthInfo {
  AuthType Method = AuthType::None;
  std::string Username;
  std::string Password;  // basic
  std::string Secret;    // signs bearer tokens
};

using HashPasswordFn = meta::HashPasswordFn;
// The bcrypt cost of the passwords the client hashes.
inline int BcryptCost = 10;

using DataPtr = std::shared_ptr<const Data>;
template <typename T>
using Shared = std::shared_ptr<const T>;  // a part of a snapshot, keeping it alive

// Which live shard group holds a shard; empty names and no group when none.
struct ShardOwnerInfo {
  std::string database;
  std::string policy;
  Shared<ShardGroupInfo> group;
};

// The answer of one JSON call: status 0 when the client closed before one came.
struct JSONReply {
  std::string body;
  int status = 0;
  std::string statusText;  // "404 Not Found"
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Closed, with an empty copy, no servers, no state directory, no
  // credentials and no TLS. Of `config` only retention-autocreate is read;
  // `ldapService` (may be null) is borrowed and must outlive the client.
  static std::shared_ptr<Client> NewClient(const services::meta::Config& config, ldap::LDAPService* ldapService,
                                           std::string tcpAddr);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // ---- lifecycle, copy and server list ----
  // Loads the state file (when a directory is set), fetches a consistent
  // snapshot (retried every second until one arrives or the client closes)
  // and starts the long-poll task. No-op when already open.
  Error Open();
  // Ends every retry and wait; always succeeds.
  Error Close();
  std::string Path() const;
  Error SetPath(std::string dir);
  Shared<std::vector<std::string>> MetaServers() const;
  // Replaces the list and saves it in the state file.
  Error SetMetaServers(std::vector<std::string> servers);
  // True at the first host whose "/status" says it is a meta node.
  bool CheckMetaServers(const std::vector<std::string>& hosts);
  // Forgets the copy and empties the state file.
  Error Leave();
  uint64_t NodeID() const { return nodeID_.load(std::memory_order_acquire); }
  // A deep copy the caller may change.
  Data GetData() const;
  Result<std::string> MarshalBinary() const;
  // Replaces the whole metadata (command 17).
  Error SetData(const Data& data);
  // Fires when a snapshot with a higher index arrives, and at close; call
  // again after it fires.
  sync::SignalPtr WaitForDataChanged() const;
  logger::Logger Logger() const;
  void WithLogger(logger::Logger logger);

  // ---- requests ----
  AuthInfo GetAuthInfo() const;
  void SetAuthInfo(AuthInfo info);
  bool TLS() const;
  void SetTLS(bool tls);
  // Requests are sent with a client made from `options`, with the redirect
  // hook of this meta client installed; it runs on `io` when given (which
  // must then outlive this client), else on a thread of its own.
  void SetHTTPClient(httpx::ClientOptions options, iopool::IoPool* io = nullptr);
  // After each long-poll answer, waits this long (or until closing) before
  // asking again, so that under a stream of writes the copy costs one fetch
  // and decode per interval rather than one per index; it then lags the
  // meta node by up to the interval. Zero, the default, asks again at once.
  // Set before Open.
  void SetMinPollInterval(std::chrono::milliseconds interval);
  // Test seams: the password hasher used for new users, and the bcrypt
  // comparison of a stored hash with a password.
  void SetHashPassword(HashPasswordFn fn);
  void SetPasswordCheck(std::function<Error(std::string_view hash, std::string_view password)> check);
  // Test seam: the pause after a failed attempt of a command, a JSON call,
  // a snapshot or a round of joins (1 s), which also caps the pauses between
  // lease attempts.
  void SetRetryPause(std::chrono::milliseconds pause) { retryPause_.store(pause.count()); }

  // ---- metadata reads (from the copy) ----
  uint64_t ClusterID() const;
  Result<NodeInfo> DataNode(uint64_t id) const;
  Shared<std::vector<NodeInfo>> DataNodes() const;
  Result<NodeInfo> DataNodeByHTTPHost(std::string_view address) const;
  Result<NodeInfo> DataNodeByTCPHost(std::string_view address) const;
  Shared<std::vector<NodeInfo>> MetaNodes() const;
  std::optional<NodeInfo> MetaNodeByAddr(std::string_view address) const;
  std::vector<uint64_t> ShardPendingOwners(uint64_t shardID) const;
  Shared<DatabaseInfo> Database(std::string_view name) const;
  Shared<services::meta::NamedRecords<DatabaseInfo>> Databases() const;
  // nullptr without error when the database has no such policy; an empty
  // name is the database's default policy. A database missing from the copy
  // is looked for again after catching up with the meta node.
  Result<Shared<RetentionPolicyInfo>> RetentionPolicy(std::string_view database, std::string_view name);
  std::vector<uint64_t> ShardIDs() const;
  Result<std::vector<ShardGroupInfo>> ShardGroupsByTimeRange(std::string_view database, std::string_view policy,
                                                             Time min, Time max) const;
  Result<std::vector<ShardInfo>> ShardsByTimeRange(const korvanql::Sources& sources, Time min, Time max) const;
  ShardOwnerInfo ShardOwner(uint64_t shardID) const;

  // ---- metadata writes ----
  Result<NodeInfo> CreateDataNode(const std::string& tcpAddr);
  Result<NodeInfo> UpdateDataNode(uint64_t id, const std::string& tcpAddr);
  Error DeleteDataNode(uint64_t id);
  Result<NodeInfo> CreateMetaNode(const std::string& httpAddr, const std::string& tcpAddr);
  Error DeleteMetaNode(uint64_t id);
  Error AddShardOwner(uint64_t nodeID, uint64_t shardID);
  Error RemoveShardOwner(uint64_t nodeID, uint64_t shardID);
  Error RemovePendingShardOwner(uint64_t nodeID, uint64_t shardID);
  Error CommitPendingShardOwner(uint64_t nodeID, uint64_t shardID);
  Error DropShard(uint64_t id);
  Result<Shared<DatabaseInfo>> CreateDatabase(const std::string& name);
  // An empty spec name becomes "autogen" (in `spec` too).
  Result<Shared<DatabaseInfo>> CreateDatabaseWithRetentionPolicy(const std::string& name,
                                                                 services::meta::RetentionPolicySpec& spec);
  Error DropDatabase(const std::string& name);
  Result<Shared<RetentionPolicyInfo>> CreateRetentionPolicy(const std::string& database,
                                                            const services::meta::RetentionPolicySpec& spec,
                                                            bool makeDefault);
  Error DropRetentionPolicy(const std::string& database, const std::string& name);
  Error UpdateRetentionPolicy(const std::string& database, const std::string& name,
                              const services::meta::RetentionPolicyUpdate& update, bool makeDefault);
  Result<Shared<ShardGroupInfo>> CreateShardGroup(const std::string& database, const std::string& policy, Time t);
  Error DeleteShardGroup(const std::string& database, const std::string& policy, uint64_t id);
  // Successor groups for every policy, of every database, whose last group
  // ends inside (from, to); failures are logged. Always succeeds.
  Error PrecreateShardGroups(Time from, Time to);
  Error TruncateShardGroups(Time t);
  Error PruneShardGroups();
  Error CreateContinuousQuery(const std::string& database, const std::string& name, const std::string& query);
  Error DropContinuousQuery(const std::string& database, const std::string& name);
  Error CreateSubscription(const std::string& database, const std::string& policy, const std::string& name,
                           const std::string& mode, const std::vector<std::string>& destinations);
  Error DropSubscription(const std::string& database, const std::string& policy, const std::string& name);

  // ---- remote calls ----
  Error Ping(bool checkAll);
  // Asks the cluster to admit the meta node at `httpAddr`; a bounded number
  // of attempts, ended early by closing. `tcpAddr` is what the admitted node
  // reports for itself and is not sent.
  Result<NodeInfo> JoinMetaServer(const std::string& httpAddr, const std::string& tcpAddr);

  // ---- users, authentication, access rules, leases ----
  std::vector<services::meta::UserInfo> Users() const;
  bool AdminUserExists() const;
  size_t UserCount() const;
  Result<Shared<UserInfo>> VornaliteUser(std::string_view name) const;
  Result<Shared<services::meta::User>> User(std::string_view name) const;
  Result<std::map<std::string, korvanql::Privilege>> UserPrivileges(std::string_view name) const;
  Result<korvanql::Privilege> UserPrivilege(std::string_view name, std::string_view database) const;
  bool Authorized(std::string_view name, const ScopedPermissions& permissions) const;
  Result<Shared<services::meta::User>> Authenticate(std::string_view name, std::string_view password);
  meta::ACL ACL() const;
  std::optional<meta::Grant> Grant(uint64_t id) const;

  Result<Shared<services::meta::User>> CreateUser(const std::string& name, const std::string& password, bool admin);
  Error UpdateUser(const std::string& name, const std::string& password);
  Error DropUser(const std::string& name);
  Error SetPrivilege(const std::string& name, const std::string& database, korvanql::Privilege privilege);
  Error SetAdminPrivilege(const std::string& name, bool admin);
  Result<meta::Grant> CreateGrant(const meta::Grant& grant);
  Result<meta::Grant> UpdateGrant(const meta::Grant& grant);
  Error DeleteGrant(uint64_t id);
  Result<meta::Restriction> CreateRestriction(const meta::Restriction& restriction);
  Result<meta::Restriction> UpdateRestriction(const meta::Restriction& restriction);
  Error DeleteRestriction(uint64_t id);
  // Up to ten attempts while the service is unavailable, pausing 10 ms,
  // 100 ms, then 1 s between them, ended early by closing. A lease held by
  // another node comes back with ErrLeaseConflict.
  services::meta::AcquireResult AcquireLease(const std::string& name);

 private:
  struct Attempt;  // the outcome of one request to one server
  // What every request is built with; shared with the redirect hook.
  struct RequestSettings {
    mutable std::shared_mutex mu;  // guards the fields below
    AuthInfo auth;
    bool tls = false;
  };

  Client(const services::meta::Config& config, ldap::LDAPService* ldapService, std::string tcpAddr);

  DataPtr data() const;
  uint64_t index() const;
  bool closed() const;
  sync::SignalPtr closingSignal() const;

  // ---- state and long-poll ----
  void setData(DataPtr snapshot);
  void pollForUpdates(sync::SignalPtr closing);
  Result<DataPtr> getSnapshot(const std::string& server, uint64_t index, const sync::SignalPtr& cancel);
  DataPtr retryUntilSnapshot(uint64_t index, const sync::SignalPtr& closing);
  void ensureLatest();
  void applyLDAPConfig(const Data& snapshot, bool logFailure);
  void updateAuthCache(const Data& snapshot);  // write lock held
  void updateNodeID(const Data& snapshot);     // write lock held
  Error updateMetaServers();
  Error saveMetaServers();
  Error loadMetaServers();
  Error resetMetaServers();
  Error writeStateFile(const std::string& dir, const std::vector<std::string>* servers);

  // ---- requests ----
  // `cancel`, when given, ends the request at once as it closes.
  Result<httpx::ClientResponse> doHTTP(std::string_view method, std::string_view host, std::string_view path,
                                       std::string_view contentType, const httpx::Values& query, std::string body,
                                       sync::SignalPtr cancel = nullptr);
  Error setAuth(httpx::Header& header) const;
  httpx::Client httpClient() const;
  Error checkRedirect(const httpx::ClientRequest& next, int requests) const;
  Attempt exec(const std::string& server, const std::string& command);
  Error retryUntilExec(internal::CommandType type, uint32_t version, const google::protobuf::Message& payload);
  Error waitForIndex(uint64_t index);
  Result<JSONReply> tryHTTP(std::string_view method, std::string_view path, const httpx::Values& query,
                            const std::string& body);
  Attempt doHTTPWithRedirect(std::string_view method, const std::string& server, std::string_view path,
                             const httpx::Values& query, const std::string& body);
  // Runs `attempt` on the servers in turn under the retry rule shared by
  // commands and JSON calls.
  Attempt retryOnServers(const std::function<Attempt(const std::string& server)>& attempt);

  // ---- metadata and users helpers ----
  services::meta::RetentionPolicyInfo defaultRetentionPolicyInfo() const;
  bool ldapEnabled() const;
  meta::LDAPACL ldapACL() const;
  Result<services::meta::UserInfo> toOSSUser(const UserInfo& user) const;
  Error userCall(const std::string& action, const std::string& name, const std::string& hash,
                 const ScopedPermissions* permissions);
  Error updateUserPermissions(const std::string& action, const std::string& name, const ScopedPermissions& perms);
  services::meta::AcquireResult acquireLease(const std::string& name);
  template <typename Rule>
  Result<Rule> ruleCall(std::string_view method, const std::string& path, const Rule& rule,
                        std::string_view decodeFailure);
  Error deleteCall(const std::string& path);

  std::chrono::milliseconds retryPause() const { return std::chrono::milliseconds(retryPause_.load()); }

  std::atomic<uint64_t> nodeID_{0};
  std::atomic<std::chrono::milliseconds::rep> retryPause_{1000};
  const bool retentionAutoCreate_;
  ldap::LDAPService* const ldapService_;
  const std::string tcpAddr_;

  // Guards every field below. Never held across a request or a wait.
  mutable std::shared_mutex mu_;
  sync::SignalPtr closing_;  // closed while the client is closed
  DataPtr cacheData_;
  sync::SignalPtr changed_;  // closed and renewed when the index grows, and at close
  logger::Logger logger_;
  Shared<std::vector<std::string>> metaServers_;
  std::string path_;
  httpx::Client httpClient_;
  std::map<std::string, authUser, std::less<>> authCache_;
  HashPasswordFn hashPassword_;
  std::function<Error(std::string_view, std::string_view)> checkPassword_;  // empty: bcrypt
  std::chrono::milliseconds minPollInterval_{0};

  const std::shared_ptr<RequestSettings> settings_;

  // Serialises writes of the state file, so the list of the later save is
  // the one that stays.
  std::mutex stateFileMu_;
  // The long-poll task of the present opening: started by Open, joined by
  // Close, which cancels its request on the wire.
  std::mutex pollerMu_;  // guards poller_
  std::thread poller_;
};

}  // namespace korvand::meta::client
