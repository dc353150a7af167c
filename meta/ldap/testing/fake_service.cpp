/*
 * Answers logins, permission checks and lookups from a map of declared users, and records or
 * counts other calls so that a test can read them back. addUser and SetConfig supply the state.
 * While the configuration is disabled, Authorized returns false and the login, lookup and cache
 * warming calls fail. Methods that touch the state take mu_ themselves; as std::mutex is not
 * recursive, code already holding it reads config_ directly instead of calling Enabled() or
 * config().
 */
#include "meta/ldap/testing/fake_service.h"

#include <fmt/core.h>

#include "meta/errors.h"
#include "meta/ldap/service_impl.h"

namespace korvand::meta::ldap::testing {

void FakeLDAPService::addUser(const std::string& name, DirectoryUser user) {
  if (user.dn.empty()) user.dn = "cn=" + name;
  std::lock_guard lock(mu_);
  users_.insert_or_assign(name, std::move(user));
}

// The caller must hold mu_ and keep it for as long as it uses the returned pointer, which points
// into users_ and would see a concurrent addUser replace the user.
const FakeLDAPService::DirectoryUser* FakeLDAPService::find(std::string_view name) const {
  auto it = users_.find(name);
  return it == users_.end() ? nullptr : &it->second;
}

Result<UserInfo> FakeLDAPService::Authenticate(std::string_view username, std::string_view password,
                                               const LDAPACL& acl) {
  std::lock_guard lock(mu_);
  if (!config_.Enabled) return fail(Error::message("ldap service must be enabled to authenticate with ldap"));
  const DirectoryUser* u = find(username);
  // An unknown name, a wrong password and an empty one give the same error. A user declared
  // without a password therefore cannot log in, although the two empty strings would compare
  // equal.
  if (u == nullptr || password.empty() || u->password != password) return fail(ErrUserNotFound);
  return directoryUser(acl, username, "", u->roles, u->isAdmin);
}

bool FakeLDAPService::Authorized(std::string_view username, const ScopedPermissions& requested, const LDAPACL& acl) {
  std::lock_guard lock(mu_);
  const DirectoryUser* u = find(username);
  if (!config_.Enabled || u == nullptr) return false;
  // The flag alone grants any request; for other users the roles are turned into permissions
  // through the ACL and compared with the request.
  return u->isAdmin || permissionsMatch(userPermissions(acl, u->roles, false), requested);
}

Result<UserInfo> FakeLDAPService::User(std::string_view username, const LDAPACL& acl) {
  std::lock_guard lock(mu_);
  if (!config_.Enabled) return fail(Error::message("ldap service must be enabled to look up user"));
  const DirectoryUser* u = find(username);
  if (u == nullptr) return fail(ErrUserNotFound);
  return directoryUser(acl, username, "", u->roles, u->isAdmin);
}

Error FakeLDAPService::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  return {};
}

bool FakeLDAPService::Enabled() {
  std::lock_guard lock(mu_);
  return config_.Enabled;
}

void FakeLDAPService::MergeUserToCache(const rpc::LDAPCacheAddUserRequest& request) {
  std::lock_guard lock(mu_);
  merged_.push_back(request);
}

void FakeLDAPService::PurgeCache() {
  std::lock_guard lock(mu_);
  ++purges_;
}

void FakeLDAPService::SetConfig(LDAPConfig config) {
  // Works on the by-value parameter, so the default is filled in before the lock is taken and
  // config() returns it too.
  for (LDAPServerConfig& s : config.Servers) {
    if (s.Security.empty()) s.Security = SecurityStartTLS;
  }
  std::lock_guard lock(mu_);
  config_ = std::move(config);
}

void FakeLDAPService::SetRPCBroadcastFunc(BroadcastFunc) {}

void FakeLDAPService::SwapCache(std::unique_ptr<ldapcache::Cache>) {
  std::lock_guard lock(mu_);
  ++swaps_;
}

void FakeLDAPService::VerboseVerify(const LDAPConfig& config, std::string_view username, std::string_view,
                                    ReportSink out) {
  // Reports on the configuration passed in, not on config_, so it needs no lock and works while
  // the service is disabled.
  out(fmt::format("[ldap-verify] {} LDAP server(s) configured; test user {}\n", config.Servers.size(), username));
}

Result<std::unique_ptr<ldapcache::Cache>> FakeLDAPService::WarmCache(std::stop_token stop) {
  std::lock_guard lock(mu_);
  if (!config_.Enabled) return fail(Error::message("ldap service must be enabled to warm the cache"));
  // Checked once, before any entry is built; a stop requested later does not interrupt the loop.
  if (stop.stop_requested()) return fail(ErrCanceled);
  auto cache = std::make_unique<ldapcache::Cache>();
  for (const auto& [name, u] : users_) cache->UpdateUser("", u.dn, "", u.roles, u.isAdmin);
  return cache;
}

LDAPConfig FakeLDAPService::config() const {
  std::lock_guard lock(mu_);
  return config_;
}
std::vector<rpc::LDAPCacheAddUserRequest> FakeLDAPService::merged() const {
  std::lock_guard lock(mu_);
  return merged_;
}
int FakeLDAPService::purges() const {
  std::lock_guard lock(mu_);
  return purges_;
}
int FakeLDAPService::swaps() const {
  std::lock_guard lock(mu_);
  return swaps_;
}
bool FakeLDAPService::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace korvand::meta::ldap::testing
