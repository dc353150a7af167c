/*
 * Answers logins and role look-ups from two maps: a user name leads to a DN, and the DN leads to
 * the entry with roles, flag and hash, so several names can share one entry. Look-ups by name take
 * both steps, the DN methods only the second. Roles pass through the interning tree before they
 * reach an entry. A name must be mapped to a DN before a password can be set or checked for it.
 */
#include "ldapcache/cache.h"

#include "pkg/bcrypt/bcrypt.h"

namespace korvand::ldapcache {

void Cache::Purge() {
  dns_.clear();
  users_.clear();
  // Other methods dereference the tree without a null check, so it is replaced by an empty one and
  // not just reset.
  stringSets_ = std::make_unique<stringSetTree>();
}

user& Cache::entry(std::string_view dn) {
  auto it = users_.find(dn);
  if (it == users_.end()) it = users_.emplace(std::string(dn), user{}).first;
  return it->second;
}

const user* Cache::find(std::string_view dn) const {
  auto it = users_.find(dn);
  return it == users_.end() ? nullptr : &it->second;
}

bool Cache::AddUserDN(std::string_view username, std::string_view dn) {
  auto it = dns_.find(username);
  if (it != dns_.end()) return it->second == dn;
  dns_.emplace(std::string(username), std::string(dn));
  entry(dn);
  return true;
}

std::string Cache::UserDN(std::string_view username) const {
  auto it = dns_.find(username);
  return it == dns_.end() ? std::string() : it->second;
}

Error Cache::Authenticate(std::string_view username, std::string_view password) const {
  auto it = dns_.find(username);
  if (it == dns_.end() || it->second.empty()) return ErrUserUnknown;
  const user* u = find(it->second);
  if (u == nullptr || u->passwordHash.empty()) return ErrCredentialsNotCached;
  if (bcrypt::compare(u->passwordHash, password)) return ErrAuthenticationFailed;
  return {};
}

std::pair<std::string, Error> Cache::SetPassword(std::string_view username, std::string_view password) {
  auto it = dns_.find(username);
  if (it == dns_.end()) return {std::string(), ErrUserUnknown};
  user& u = entry(it->second);
  // Checked before hashing, so the first hash wins and a repeated call skips the costly bcrypt
  // run.
  if (!u.passwordHash.empty()) return {u.passwordHash, ErrPasswordAlreadySet};
  auto hashed = bcrypt::hash(password, BcryptCost);
  if (!hashed) return {std::string(), hashed.error()};
  u.passwordHash = *hashed;
  return {std::move(*hashed), Error()};
}

std::pair<std::string, bool> Cache::StoreUser(std::string_view username, std::string_view dn,
                                              std::optional<std::string_view> password,
                                              std::span<const std::string> roles, bool isAdmin) {
  std::string hashText;
  // Hashing comes before either map is touched, so a failure can return here and leave the cache
  // as it was.
  if (password) {
    auto hashed = bcrypt::hash(*password, BcryptCost);
    if (!hashed) return {std::string(), false};
    hashText = std::move(*hashed);
  }
  // A name that already maps elsewhere moves to this DN; the entry of its former DN stays.
  if (!username.empty()) dns_.insert_or_assign(std::string(username), std::string(dn));
  entry(dn) = user{stringSets_->Add(roles), hashText, isAdmin};
  return {std::move(hashText), true};
}

void Cache::UpdateUser(std::string_view username, std::string_view dn, std::string_view hash,
                       std::span<const std::string> roles, std::optional<bool> isAdmin) {
  user& u = entry(dn);
  if (!roles.empty()) u.roles = stringSets_->Add(roles);
  if (!hash.empty()) u.passwordHash = std::string(hash);
  if (isAdmin) u.isAdmin = *isAdmin;
  if (!username.empty()) dns_.insert_or_assign(std::string(username), std::string(dn));
}

bool Cache::SetDNRoles(std::string_view dn, std::span<const std::string> roles, bool isAdmin) {
  auto it = users_.find(dn);
  if (it == users_.end()) return false;
  it->second.roles = stringSets_->Add(roles);
  it->second.isAdmin = isAdmin;
  return true;
}

bool Cache::AddDNRole(std::string_view dn, std::string_view role) {
  auto it = users_.find(dn);
  if (it == users_.end()) return false;
  // The entry is pointed at the list that Add returns; other entries holding the former list keep
  // theirs.
  it->second.roles = stringSets_->Add(*it->second.roles, role);
  return true;
}

bool Cache::SetDNAdmin(std::string_view dn, bool isAdmin) {
  auto it = users_.find(dn);
  if (it == users_.end()) return false;
  it->second.isAdmin = isAdmin;
  return true;
}

RolesLookup Cache::UserRoles(std::string_view username) const {
  auto it = dns_.find(username);
  if (it == dns_.end()) return {};
  const user* u = find(it->second);
  // A known name counts as found even if its DN has no entry, while DNRoles answers not found for
  // such a DN.
  if (u == nullptr) return {emptyRoleList(), false, true};
  return {u->roles, u->isAdmin, true};
}

RolesLookup Cache::DNRoles(std::string_view dn) const {
  const user* u = find(dn);
  if (u == nullptr) return {};
  return {u->roles, u->isAdmin, true};
}

}  // namespace korvand::ldapcache
