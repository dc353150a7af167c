// Local password checks: bcrypt behind a per-node cache of salted digests.
#include "meta/ldap/service.h"
#include "meta/store/published.h"
#include "meta/store/store.h"
#include "pkg/bcrypt/bcrypt.h"
#include "services/meta/errors.h"

namespace korvand::meta::store {
namespace {

// The entry proves the password only for the stored hash it was made from.
bool provenBy(const authUser& cached, const std::string& storedHash, const std::string& password) {
  // Comparing the stored hash makes an entry useless as soon as the password is changed, without
  // anyone having to clear it.
  return cached.bhash == storedHash && sameDigest(hashWithSalt(cached.salt, password), cached.hash);
}

}  // namespace

Result<UserPtr> Store::authenticate(const std::string& username, const std::string& password) {
  // An enabled LDAP service decides alone: its refusal is returned and the local users are not
  // tried.
  if (ldapService_ != nullptr && ldapService_->Enabled()) {
    DataPtr data = snapshot();
    LDAPACL acl{data->Roles, data->Grants, data->Restrictions};
    auto user = ldapService_->Authenticate(username, password, acl);
    if (!user) return fail(user.error());
    return std::make_shared<const UserInfo>(std::move(*user));
  }

  UserPtr user;
  std::optional<authUser> cached;
  {
    // User and cache entry are copied out under the shared lock, so the slow bcrypt check below
    // does not hold up writers.
    std::shared_lock lock(mu_);
    DataPtr data = published_->dataPtr();
    const UserInfo* found = data->User(username);
    if (found == nullptr) return fail(services::meta::ErrUserNotFound);
    // Shares ownership of the whole data, so the user stays valid after a newer state is
    // published.
    user = UserPtr(data, found);
    if (auto it = authCache_.find(username); it != authCache_.end()) cached = it->second;
  }
  if (cached && provenBy(*cached, user->Hash, password)) return user;
  if (checkPassword_(user->Hash, password)) return fail(services::meta::ErrAuthenticate);

  auto digest = saltedHash(password);
  if (!digest) return fail(digest.error());
  {
    std::unique_lock lock(mu_);
    // Stores the hash that was checked, not the current one. If the password changed meanwhile,
    // provenBy rejects this entry.
    authCache_[username] = authUser{user->Hash, std::move(digest->salt), std::move(digest->hash)};
  }
  return user;
}

// Tells whether authenticate would succeed without running bcrypt.
bool Store::passwordCached(const std::string& username, const std::string& password) {
  if (ldapService_ != nullptr && ldapService_->Enabled()) return false;
  std::shared_lock lock(mu_);
  const UserInfo* found = published_->dataPtr()->User(username);
  auto it = authCache_.find(username);
  return found != nullptr && it != authCache_.end() && provenBy(it->second, found->Hash, password);
}

Result<std::string> Store::hashPassword(std::string_view password) const { return hashPassword_(password); }

}  // namespace korvand::meta::store
