// The directory (LDAP) service: logs users in against the configured
// directory servers, gives them roles and administrator rights from their
// groups, keeps an optional user cache, builds a warmed cache for the data
// nodes and writes an operator's verification report. Every other part
// reaches the directory only through `LDAPService`.
//
// All operations may be called from any thread at once. They block on the
// network: call them from worker threads, never from a network thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include "ldapcache/cache.h"
#include "logger/logger.h"
#include "meta/grants_access.h"
#include "meta/ldap/config.h"
#include "meta/ldap/errors.h"
#include "meta/permissions.h"
#include "meta/users_access.h"
#include "pkg/errors/errors.h"
#include "rpc/records.h"

namespace korvand::meta::ldap {

// Sends one request of the given RPC type to every data node.
using BroadcastFunc = std::function<void(uint8_t type, const rpc::LDAPCacheAddUserRequest& request)>;
// Receives the verification report line by line, each ending in a newline.
using ReportSink = std::function<void(std::string_view line)>;

class LDAPService {
 public:
  virtual ~LDAPService() = default;

  // A user record with its permissions and a ready access list, or an
  // error; the hash is set only after a successful bind against a server.
  virtual Result<UserInfo> Authenticate(std::string_view username, std::string_view password,
                                        const LDAPACL& acl) = 0;
  virtual bool Authorized(std::string_view username, const ScopedPermissions& requested, const LDAPACL& acl) = 0;
  // Ends the broadcast sender; always succeeds.
  virtual Error Close() = 0;
  virtual bool Enabled() = 0;
  virtual void MergeUserToCache(const rpc::LDAPCacheAddUserRequest& request) = 0;
  virtual void PurgeCache() = 0;
  // Takes effect for every call that starts after it returns.
  virtual void SetConfig(LDAPConfig config) = 0;
  virtual void SetRPCBroadcastFunc(BroadcastFunc broadcast) = 0;
  virtual void SwapCache(std::unique_ptr<ldapcache::Cache> cache) = 0;
  virtual Result<UserInfo> User(std::string_view username, const LDAPACL& acl) = 0;
  // Tests `config` (not the installed one) against its servers and writes
  // the report; never fails towards the caller.
  virtual void VerboseVerify(const LDAPConfig& config, std::string_view username, std::string_view password,
                             ReportSink out) = 0;
  virtual Result<std::unique_ptr<ldapcache::Cache>> WarmCache(std::stop_token stop) = 0;
  virtual void WithLogger(logger::Logger logger) = 0;
};

// Disabled with no servers until SetConfig; `cache` may be null (every call
// then asks the servers), `tls` the base client settings or none.
std::unique_ptr<LDAPService> NewLDAPService(std::unique_ptr<ldapcache::Cache> cache,
                                            std::optional<TLSClientSettings> tls);

}  // namespace korvand::meta::ldap
