// Base users and their per-database privileges.
#include <algorithm>

#include "services/meta/data.h"

namespace korvand::services::meta {

// Admins pass for any database, and asking for no privilege passes for anyone. Otherwise the
// stored privilege must equal the asked one or be AllPrivileges; write does not imply read.
bool UserInfo::AuthorizeDatabase(Privilege privilege, std::string_view database) const {
  if (Admin || privilege == Privilege::NoPrivileges) return true;
  if (!Privileges) return false;
  auto it = Privileges->find(database);
  if (it == Privileges->end()) return false;
  return it->second == privilege || it->second == Privilege::AllPrivileges;
}

// The pointer leads into `Users`, so adding or dropping a user can invalidate it.
UserInfo* Data::user(std::string_view name) {
  auto it = std::find_if(Users.begin(), Users.end(), [&](const UserInfo& u) { return u.Name == name; });
  return it == Users.end() ? nullptr : &*it;
}

// The cast only lends the lookup to const callers; the other overload changes nothing.
const UserInfo* Data::user(std::string_view name) const { return const_cast<Data*>(this)->user(name); }

bool Data::hasAdminUser() const {
  return std::any_of(Users.begin(), Users.end(), [](const UserInfo& u) { return u.Admin; });
}

Error Data::CreateUser(std::string_view name, std::string_view hash, bool admin) {
  if (name.empty()) return ErrUsernameRequired;
  // Refusing duplicates keeps names unique, so stopping at the first match is enough in the
  // lookups.
  if (user(name) != nullptr) return ErrUserExists;
  Users.emplace_back(std::string(name), std::string(hash), admin);
  if (admin) adminUserExists_ = true;
  return {};
}

Error Data::DropUser(std::string_view name) {
  auto it = std::find_if(Users.begin(), Users.end(), [&](const UserInfo& u) { return u.Name == name; });
  if (it == Users.end()) return ErrUserNotFound;
  // Read before the erase, which invalidates `it`.
  bool wasAdmin = it->Admin;
  Users.erase(it);
  // Another admin may remain, so the flag is recomputed instead of cleared.
  if (wasAdmin) adminUserExists_ = hasAdminUser();
  return {};
}

Error Data::UpdateUser(std::string_view name, std::string_view hash) {
  UserInfo* u = user(name);
  if (u == nullptr) return ErrUserNotFound;
  u->Hash = std::string(hash);
  return {};
}

Error Data::SetPrivilege(std::string_view name, std::string_view database, Privilege p) {
  UserInfo* u = user(name);
  if (u == nullptr) return ErrUserNotFound;
  if (Database(database) == nullptr) return errorf("database not found: {}", database);
  // The map is absent until the first privilege is set.
  if (!u->Privileges) u->Privileges.emplace();
  (*u->Privileges)[std::string(database)] = p;
  return {};
}

Error Data::SetAdminPrivilege(std::string_view name, bool admin) {
  UserInfo* u = user(name);
  if (u == nullptr) return ErrUserNotFound;
  u->Admin = admin;
  adminUserExists_ = hasAdminUser();
  return {};
}

Result<const std::optional<PrivilegeMap>*> Data::UserPrivileges(std::string_view name) const {
  const UserInfo* u = user(name);
  if (u == nullptr) return fail(ErrUserNotFound);
  // Points at the optional itself, so callers can tell a user without a map from one with an empty
  // map.
  return &u->Privileges;
}

Result<Privilege> Data::UserPrivilege(std::string_view name, std::string_view database) const {
  const UserInfo* u = user(name);
  if (u == nullptr) return fail(ErrUserNotFound);
  if (u->Privileges) {
    if (auto it = u->Privileges->find(database); it != u->Privileges->end()) return it->second;
  }
  // A known user without an entry is not an error; the Admin flag plays no part here.
  return Privilege::NoPrivileges;
}

}  // namespace korvand::services::meta
