// Logins, look-ups and permission checks of directory users, with the
// optional cache in front of the servers and the cache upkeep after them.
#include <mutex>

#include "meta/errors.h"
#include "meta/ldap/service_impl.h"
#include "pkg/bcrypt/bcrypt.h"
#include "rpc/types.h"

namespace korvand::meta::ldap {
namespace {

inline const ErrorDef ErrAuthenticateDisabled{"ldap service must be enabled to authenticate with ldap"};
inline const ErrorDef ErrLookUpDisabled{"ldap service must be enabled to look up user"};
// An empty password would make the bind an unauthenticated one, which
// servers accept for any DN.
inline const ErrorDef ErrEmptyPassword{"ldap: empty password refused"};

}  // namespace

// ---- permissions and access lists ----

ScopedPermissions userPermissions(const LDAPACL& acl, std::span<const std::string> roles, bool isAdmin) {
  // Permissions add up over all the roles. A role name with no entry in the access data is skipped
  // without an error and grants nothing, while an administrator gets the fixed admin set and the
  // roles are not consulted.
  ScopedPermissions result;
  if (isAdmin) {
    AddAdminPermissions(result);
    return result;
  }
  for (const std::string& name : roles) {
    const RoleInfo* r = role(acl.Roles, name).second;
    if (r == nullptr) continue;
    for (const auto& [resource, set] : r->Permissions.entries()) result.Add(resource, set.values());
  }
  return result;
}

namespace {

// Both lists ascending: true at the first common name.
bool sharesRole(const FGARoles& grantRoles, std::span<const std::string> roles) {
  // Advances whichever side holds the smaller name, so one pass is enough. With grant roles admin,
  // ops and user roles dev, ops it drops admin, then dev, and meets at ops. On an unsorted list a
  // shared name could be stepped over; an empty list gives false.
  auto g = grantRoles.begin();
  auto u = roles.begin();
  while (g != grantRoles.end() && u != roles.end()) {
    if (g->Name == *u) return true;
    if (g->Name < *u) {
      ++g;
    } else {
      ++u;
    }
  }
  return false;
}

}  // namespace

// With no restrictions there is nothing for a grant to lift, so the unrestricted list is returned
// at once. Otherwise restrictions go in whatever the user's roles, and grants only when they name
// one of them. The roles must be in ascending order for sharesRole.
acl::ACLPtr userACL(const LDAPACL& acl, std::string_view username, std::span<const std::string> roles, bool isAdmin) {
  if (isAdmin || acl.Restrictions.empty()) return acl::unrestricted();
  auto list = std::make_shared<acl::ACL>(
      acl::MatchContext{std::string(username), std::vector<std::string>(roles.begin(), roles.end())});
  for (const Restriction& r : acl.Restrictions) {
    (void)list->AddRestriction(ToACE(r));  // an entry the list refuses is left out
  }
  for (const Grant& g : acl.Grants) {
    if (sharesRole(g.Roles, roles)) (void)list->AddGrant(ToACE(g));
  }
  return list;
}

// Every requested permission must be held on its own resource; one missing entry decides against
// the request. NoPermissions entries are skipped, so a request made only of those, or an empty
// one, matches.
bool permissionsMatch(const ScopedPermissions& held, const ScopedPermissions& requested) {
  for (const auto& [resource, set] : requested.entries()) {
    for (Permission p : set.values()) {
      if (p != NoPermissions && !held.Contains(resource, p)) return false;
    }
  }
  return true;
}

// Permissions and access list come from the same roles and admin flag, so the two cannot disagree
// about what the user is.
UserInfo directoryUser(const LDAPACL& acl, std::string_view username, std::string hash,
                       std::span<const std::string> roles, bool isAdmin) {
  UserInfo info(std::string(username), std::move(hash), userPermissions(acl, roles, isAdmin));
  setBuiltACL(info, userACL(acl, username, roles, isAdmin));
  return info;
}

// ---- cache steps ----

std::optional<CachedUser> ldapService::userInfoFromCache(std::string_view username, const LDAPACL& acl) const {
  // Takes no lock of its own: Authenticate and startLookUp hold mu_ in shared mode around the
  // call. The permissions are worked out from the given access data each time, so a changed role
  // applies to cached users without touching their entries.
  if (!cache_) return std::nullopt;
  ldapcache::RolesLookup found = cache_->UserRoles(username);
  if (!found.found) return std::nullopt;
  return CachedUser{directoryUser(acl, username, "", *found.roles, found.isAdmin), found.isAdmin};
}

Result<std::optional<UserInfo>> ldapService::authenticateUserFromCache(std::string_view username,
                                                                       std::string_view password,
                                                                       const LDAPACL& acl) const {
  // There are three outcomes: a user means the login is done, an empty optional means the cache
  // cannot tell and the servers must be asked, and an error ends the login.
  if (!cache_) return std::optional<UserInfo>();
  Error err = cache_->Authenticate(username, password);
  if (err.is(ldapcache::ErrUserUnknown) || err.is(ldapcache::ErrCredentialsNotCached)) {
    return std::optional<UserInfo>();  // the servers decide
  }
  // A mismatch with the cached password is final; the caller returns this error without contacting
  // a server.
  if (err.is(ldapcache::ErrAuthenticationFailed)) return fail(ErrUserNotFound);
  if (err) return fail(err);
  // The password may match while the roles are not available from the cache, and then the servers
  // are asked after all.
  auto cached = userInfoFromCache(username, acl);
  if (!cached) return std::optional<UserInfo>();
  return std::optional<UserInfo>(std::move(cached->info));
}

void ldapService::storeUserInCache(std::string_view username, std::string_view dn,
                                   std::optional<std::string_view> password, const std::vector<std::string>& roles,
                                   bool isAdmin) {
  std::string hash;
  {
    // The exclusive lock covers only the change to the cache. It is released before the broadcast,
    // so sending to other nodes does not hold up logins.
    std::unique_lock lock(mu_);
    if (!cache_) return;
    auto [stored, ok] = cache_->StoreUser(username, dn, password, roles, isAdmin);
    // A refused entry is not broadcast either, which keeps other nodes from learning something
    // this one did not store.
    if (!ok) return;
    hash = std::move(stored);
  }
  // The message carries the hash returned by the cache, not the password itself.
  broadcastRPC(rpc::LDAPCacheAddUserRequestMessage,
               {.DN = std::string(dn), .Username = std::string(username), .BcryptedPassword = std::move(hash),
                .Roles = roles, .IsAdmin = isAdmin});
}

void ldapService::storeDNInCache(std::string_view username, std::string_view dn,
                                 std::optional<std::string_view> password) {
  std::string hash;
  {
    std::unique_lock lock(mu_);
    if (!cache_) return;
    // Roles for this DN are already cached, so only the link from username to DN and the password
    // may need adding. A username already tied to a different DN is left as it is, and nothing is
    // broadcast.
    std::string known = cache_->UserDN(username);
    if (known.empty()) {
      (void)cache_->AddUserDN(username, dn);
    } else if (known != dn) {
      return;
    }
    if (password) {
      auto [stored, err] = cache_->SetPassword(username, *password);
      if (err) return;
      hash = std::move(stored);
    }
  }
  broadcastRPC(rpc::LDAPCacheAddUserRequestMessage,
               {.DN = std::string(dn), .Username = std::string(username), .BcryptedPassword = std::move(hash)});
}

void ldapService::remember(std::string_view username, const FetchedRoles& fetched,
                           std::optional<std::string_view> password) {
  // Roles that came out of the cache are not written back as if a server had just reported them;
  // only roles fetched from the directory go through the full store.
  if (fetched.cached) {
    storeDNInCache(username, fetched.dn, password);
  } else {
    storeUserInCache(username, fetched.dn, password, fetched.roles, fetched.isAdmin);
  }
}

// ---- directory steps ----

Result<UserInfo> ldapService::authenticateServer(Conn& conn, const LDAPServerConfig& server,
                                                 std::string_view username, std::string_view password) const {
  // Two binds share one connection. The configured account finds the user's DN, then a bind as
  // that DN with the given password is the actual password check.
  if (Error err = conn.Bind(server.BindDN, server.BindPassword)) return fail(err);
  auto dn = ldapFindUserDN(server, conn, username);
  if (!dn) return fail(dn.error());
  // Has to come before the bind as the user, which could succeed with an empty password.
  if (password.empty()) return fail(ErrEmptyPassword);
  if (Error err = conn.Bind(*dn, password)) return fail(err);
  auto hash = bcrypt::hash(password, ldapcache::BcryptCost);
  if (!hash) return fail(hash.error());
  // The user has no permissions or access list yet; Authenticate adds both once the roles are
  // known.
  return UserInfo(std::string(username), std::move(*hash));
}

Result<FetchedRoles> ldapService::fetchUserRoles(const LDAPServerConfig& server, std::string_view username) {
  // Opens its own connection and binds as the configured account, since the one used for a login
  // ends up bound as the user.
  auto conn = dialLDAP(server, tls());
  if (!conn) return fail(conn.error());
  if (Error err = (*conn)->Bind(server.BindDN, server.BindPassword)) return fail(err);
  auto dn = ldapFindUserDN(server, **conn, username);
  if (!dn) return fail(dn.error());
  FetchedRoles fetched{.dn = std::move(*dn)};
  {
    // Locked only after the dial, bind and DN search, and released before the group search, so a
    // slow server never keeps the lock held. The cache is asked by DN, and a hit saves the group
    // search.
    std::shared_lock lock(mu_);
    if (cache_) {
      ldapcache::RolesLookup found = cache_->DNRoles(fetched.dn);
      if (found.found) {
        fetched.roles = *found.roles;
        fetched.isAdmin = found.isAdmin;
        fetched.cached = true;
        return fetched;
      }
    }
  }
  auto groups = ldapFindGroups(server, **conn, fetched.dn);
  if (!groups) return fail(groups.error());
  fetched.roles = std::move(groups->Roles);
  fetched.isAdmin = groups->IsAdmin;
  return fetched;
}

// ---- the operations ----

Result<UserInfo> ldapService::Authenticate(std::string_view username, std::string_view password,
                                           const LDAPACL& acl) {
  Snapshot snap;
  Result<std::optional<UserInfo>> fromCache = std::optional<UserInfo>();
  {
    // The settings and the cache's answer are read under one lock and so belong to the same
    // configuration. The servers are contacted later from the snapshot, without the lock.
    std::shared_lock lock(mu_);
    snap = snapshotLocked();
    if (cache_) fromCache = authenticateUserFromCache(username, password, acl);
  }
  // Checked before the cache result, so a disabled service refuses even a user the cache has
  // accepted.
  if (!snap.enabled) return fail(ErrAuthenticateDisabled);
  if (!fromCache) return fail(fromCache.error());
  if (*fromCache) return std::move(**fromCache);

  for (const LDAPServerConfig& server : snap.servers) {
    Result<UserInfo> user = [&]() -> Result<UserInfo> {
      auto conn = dialLDAP(server, tls());
      if (!conn) {
        logger_.info("error connecting to LDAP server for authentication", {logger::Err(conn.error())});
        return fail(conn.error());
      }
      auto bound = authenticateServer(**conn, server, username, password);
      if (!bound) logger_.info("error authenticating against LDAP server", {logger::Err(bound.error())});
      return bound;
    }();
    // A failed connection, search or bind moves on to the next server; the details reach only the
    // log.
    if (!user) continue;
    auto fetched = fetchUserRoles(server, username);
    // Once a server has accepted the password, a failure to read the roles ends the login instead
    // of trying another server.
    if (!fetched) return fail(fetched.error());
    remember(username, *fetched, password);
    user->Permissions = userPermissions(acl, fetched->roles, fetched->isAdmin);
    setBuiltACL(*user, userACL(acl, username, fetched->roles, fetched->isAdmin));
    return user;
  }
  return fail(ErrUserNotFound);
}

// The first server that knows the user, in order; what it said is cached.
std::optional<FetchedRoles> ldapService::lookUpWithoutPassword(const std::vector<LDAPServerConfig>& servers,
                                                               std::string_view username) {
  for (const LDAPServerConfig& server : servers) {
    auto fetched = fetchUserRoles(server, username);
    // Any error moves on, not just an unknown user, so an unreachable first server does not hide
    // the next one.
    if (!fetched) {
      logger_.info("error fetching user roles", {logger::Err(fetched.error())});
      continue;
    }
    remember(username, *fetched, std::nullopt);
    return std::move(*fetched);
  }
  return std::nullopt;
}

// The configuration and what the cache knows of the user, under the lock.
std::pair<ldapService::Snapshot, std::optional<CachedUser>> ldapService::startLookUp(std::string_view username,
                                                                                     const LDAPACL& acl) const {
  std::shared_lock lock(mu_);
  // The returned pair is complete before the lock is released.
  return {snapshotLocked(), userInfoFromCache(username, acl)};
}

Result<UserInfo> ldapService::User(std::string_view username, const LDAPACL& acl) {
  auto [snap, cached] = startLookUp(username, acl);
  if (!snap.enabled) return fail(ErrLookUpDisabled);
  // A cache hit answers without contacting a server.
  if (cached) return std::move(cached->info);
  auto fetched = lookUpWithoutPassword(snap.servers, username);
  if (!fetched) return fail(ErrUserNotFound);
  return directoryUser(acl, username, "", fetched->roles, fetched->isAdmin);
}

bool ldapService::Authorized(std::string_view username, const ScopedPermissions& requested, const LDAPACL& acl) {
  auto [snap, cached] = startLookUp(username, acl);
  // There is no error to return here, so a disabled service and an unknown user both come out as a
  // plain refusal.
  if (!snap.enabled) return false;
  if (cached) return cached->isAdmin || permissionsMatch(cached->info.Permissions, requested);
  auto fetched = lookUpWithoutPassword(snap.servers, username);
  if (!fetched) return false;
  // Passing false is enough, since an administrator has already been accepted by the left side.
  return fetched->isAdmin || permissionsMatch(userPermissions(acl, fetched->roles, false), requested);
}

}  // namespace korvand::meta::ldap
