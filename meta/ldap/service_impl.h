// The one implementation of LDAPService, visible to the package's own files
// and tests. The operations live in service.cpp (configuration, broadcast
// queue, cache changes), authenticate.cpp, warm.cpp and verify.cpp.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "meta/ldap/directory.h"
#include "meta/ldap/service.h"

namespace korvand::meta::ldap {

// What the cache says about a user, taken under the read lock.
struct CachedUser {
  UserInfo info;
  bool isAdmin = false;
};

// A user's DN and what the directory (or the cache) says about the DN.
struct FetchedRoles {
  std::string dn{};
  std::vector<std::string> roles{};
  bool isAdmin = false;
  bool cached = false;  // the DN's entry was already in the cache
};

class ldapService final : public LDAPService {
 public:
  static constexpr size_t kBroadcastQueueSize = 64;

  ldapService(std::unique_ptr<ldapcache::Cache> cache, std::optional<TLSClientSettings> tls);
  ~ldapService() override;

  Result<UserInfo> Authenticate(std::string_view username, std::string_view password, const LDAPACL& acl) override;
  bool Authorized(std::string_view username, const ScopedPermissions& requested, const LDAPACL& acl) override;
  Error Close() override;
  bool Enabled() override;
  void MergeUserToCache(const rpc::LDAPCacheAddUserRequest& request) override;
  void PurgeCache() override;
  void SetConfig(LDAPConfig config) override;
  void SetRPCBroadcastFunc(BroadcastFunc broadcast) override;
  void SwapCache(std::unique_ptr<ldapcache::Cache> cache) override;
  Result<UserInfo> User(std::string_view username, const LDAPACL& acl) override;
  void VerboseVerify(const LDAPConfig& config, std::string_view username, std::string_view password,
                     ReportSink out) override;
  Result<std::unique_ptr<ldapcache::Cache>> WarmCache(std::stop_token stop) override;
  void WithLogger(logger::Logger logger) override;

  // Offers one entry to the broadcast queue without waiting; dropped when
  // the queue is full, closed or absent.
  void broadcastRPC(uint8_t type, rpc::LDAPCacheAddUserRequest request);

 private:
  struct broadcastArgs {
    uint8_t cmd;
    rpc::LDAPCacheAddUserRequest req;
  };
  struct Snapshot {
    bool enabled;
    std::vector<LDAPServerConfig> servers;
  };

  const TLSClientSettings* tls() const { return tlsConfig_ ? &*tlsConfig_ : nullptr; }
  // Copies of the configuration; the caller holds `mu_`.
  Snapshot snapshotLocked() const { return {conf_.Enabled, conf_.Servers}; }

  void handleBroadcasts(BroadcastFunc broadcast);

  // Both run with `mu_` held (shared).
  Result<std::optional<UserInfo>> authenticateUserFromCache(std::string_view username, std::string_view password,
                                                            const LDAPACL& acl) const;
  std::optional<CachedUser> userInfoFromCache(std::string_view username, const LDAPACL& acl) const;

  Result<UserInfo> authenticateServer(Conn& conn, const LDAPServerConfig& server, std::string_view username,
                                      std::string_view password) const;
  Result<FetchedRoles> fetchUserRoles(const LDAPServerConfig& server, std::string_view username);
  std::pair<Snapshot, std::optional<CachedUser>> startLookUp(std::string_view username, const LDAPACL& acl) const;
  std::optional<FetchedRoles> lookUpWithoutPassword(const std::vector<LDAPServerConfig>& servers,
                                                    std::string_view username);
  // Records what a server said about a user and broadcasts the addition.
  void remember(std::string_view username, const FetchedRoles& fetched, std::optional<std::string_view> password);
  void storeUserInCache(std::string_view username, std::string_view dn, std::optional<std::string_view> password,
                        const std::vector<std::string>& roles, bool isAdmin);
  void storeDNInCache(std::string_view username, std::string_view dn, std::optional<std::string_view> password);

  Error warmCacheForServer(std::stop_token stop, ldapcache::Cache& cache, const LDAPServerConfig& server) const;

  logger::Logger logger_;
  // Set without the lock, before other threads use the service.
  BroadcastFunc broadcast_;
  std::optional<TLSClientSettings> tlsConfig_;  // never changed

  mutable std::shared_mutex mu_;  // guards conf_, cache_ and everything inside the cache
  LDAPConfig conf_;
  std::unique_ptr<ldapcache::Cache> cache_;

  std::mutex queueMu_;  // guards queue_, queueOpen_
  std::condition_variable queued_;  // notified by broadcastRPC and Close
  std::deque<broadcastArgs> queue_;
  bool queueOpen_ = false;
  std::thread sender_;  // runs handleBroadcasts; joined by Close
};

// The permissions and the access list of a directory user; pure functions
// of the caller's metadata.
ScopedPermissions userPermissions(const LDAPACL& acl, std::span<const std::string> roles, bool isAdmin);
acl::ACLPtr userACL(const LDAPACL& acl, std::string_view username, std::span<const std::string> roles, bool isAdmin);
bool permissionsMatch(const ScopedPermissions& held, const ScopedPermissions& requested);
// A new record with its permissions and built access list.
UserInfo directoryUser(const LDAPACL& acl, std::string_view username, std::string hash,
                       std::span<const std::string> roles, bool isAdmin);

}  // namespace korvand::meta::ldap
