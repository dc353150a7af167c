// An in-memory LDAPService for the tests of the parts that use the service
// (store, HTTP API, meta client): directory users are declared with their
// password, roles and flag, and every call answers from them the way the
// real service answers from a directory. It records what it was handed.
// Safe to use from several threads.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "meta/ldap/service.h"

namespace korvand::meta::ldap::testing {

class FakeLDAPService final : public LDAPService {
 public:
  struct DirectoryUser {
    std::string password{};
    std::vector<std::string> roles{};  // ascending
    bool isAdmin = false;
    std::string dn{};  // defaults to "cn=<name>"
  };

  // Declares or replaces a directory user.
  void addUser(const std::string& name, DirectoryUser user);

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
  // Writes one line naming the configuration's server count and the user.
  void VerboseVerify(const LDAPConfig& config, std::string_view username, std::string_view password,
                     ReportSink out) override;
  // Every declared user as a warmed entry (DN, roles, flag).
  Result<std::unique_ptr<ldapcache::Cache>> WarmCache(std::stop_token stop) override;
  void WithLogger(logger::Logger) override {}

  // What the service was handed.
  LDAPConfig config() const;
  std::vector<rpc::LDAPCacheAddUserRequest> merged() const;
  int purges() const;
  int swaps() const;
  bool closed() const;

 private:
  const DirectoryUser* find(std::string_view name) const;

  mutable std::mutex mu_;  // guards every field below
  std::map<std::string, DirectoryUser, std::less<>> users_;
  LDAPConfig config_;
  std::vector<rpc::LDAPCacheAddUserRequest> merged_;
  int purges_ = 0;
  int swaps_ = 0;
  bool closed_ = false;
};

}  // namespace korvand::meta::ldap::testing
