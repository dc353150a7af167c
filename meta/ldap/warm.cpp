// Building a complete user cache ahead of any login: per member DN of the
// administrator groups and the mapped groups of every server, the flag and
// the mapped roles. The cache under construction belongs to the call alone.
#include <algorithm>
#include <mutex>

#include "meta/ldap/service_impl.h"

namespace korvand::meta::ldap {
namespace {

inline const ErrorDef ErrWarmDisabled{"ldap service must be enabled to warm the cache"};

}  // namespace

Result<std::unique_ptr<ldapcache::Cache>> ldapService::WarmCache(std::stop_token stop) {
  Snapshot snap;
  {
    std::shared_lock lock(mu_);
    snap = snapshotLocked();
  }
  if (!snap.enabled) return fail(ErrWarmDisabled);
  auto cache = std::make_unique<ldapcache::Cache>();
  for (const LDAPServerConfig& server : snap.servers) {
    if (stop.stop_requested()) return fail(ErrCanceled);
    if (Error err = warmCacheForServer(stop, *cache, server)) return fail(err);
  }
  return cache;
}

Error ldapService::warmCacheForServer(std::stop_token stop, ldapcache::Cache& cache,
                                      const LDAPServerConfig& server) const {
  auto conn = dialLDAP(server, tls());
  if (!conn) return conn.error();
  if (Error err = (*conn)->Bind(server.BindDN, server.BindPassword)) return err;

  for (const std::string& group : server.AdminGroups) {
    if (stop.stop_requested()) return ErrCanceled;
    auto members = ldapGroupMembers(stop, **conn, server, group);
    if (!members) return members.error();
    for (const std::string& dn : *members) cache.UpdateUser("", dn, "", {}, true);
  }

  // Sorted by role, so that adding each role at its ordered place walks the
  // interning trie along the path the finished list takes.
  std::vector<LDAPGroupMapping> mappings = server.GroupMappings;
  std::sort(mappings.begin(), mappings.end(),
            [](const LDAPGroupMapping& a, const LDAPGroupMapping& b) { return a.Role < b.Role; });
  for (const LDAPGroupMapping& mapping : mappings) {
    if (stop.stop_requested()) return ErrCanceled;
    auto members = ldapGroupMembers(stop, **conn, server, mapping.Group);
    if (!members) return members.error();
    for (const std::string& dn : *members) {
      if (!cache.AddDNRole(dn, mapping.Role)) {
        const std::string roles[] = {mapping.Role};
        cache.UpdateUser("", dn, "", roles, std::nullopt);
      }
    }
  }
  return {};
}

}  // namespace korvand::meta::ldap
