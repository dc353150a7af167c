// The state's operations on roles and users, and the permission checks built
// on them. Changing operations run only on a private copy inside the state
// machine; the lookups and checks also run on published states from many
// threads at once and change nothing but a user's cached access list.
#include <algorithm>

#include "meta/data.h"

namespace korvand::meta {

namespace {

// Each resource's set, added to or removed from `target`.
void addAll(ScopedPermissions& target, const ScopedPermissions& permissions) {
  for (const auto& [resource, set] : permissions.entries()) target.Add(resource, set.values());
}
void deleteAll(ScopedPermissions& target, const ScopedPermissions& permissions) {
  for (const auto& [resource, set] : permissions.entries()) target.Delete(resource, set.values());
}

// The set a user must cover in full to count as an administrator; isAdminUser compares against it.
ScopedPermissions adminSet() {
  ScopedPermissions sp;
  AddAdminPermissions(sp);
  return sp;
}

// CreateRole appends and ChangeRoleName edits in place, so both call this afterwards to bring the
// list back into name order.
void sortRoles(RoleInfos& roles) {
  std::stable_sort(roles.begin(), roles.end(), [](const RoleInfo& a, const RoleInfo& b) { return a.Name < b.Name; });
}

}  // namespace

// ---- roles ----

Error Data::CreateRole(std::string_view name) {
  if (name.empty()) return ErrRoleNameRequired;
  // Creating a role that exists succeeds and changes nothing, unlike CreateUser, which reports the
  // duplicate.
  if (meta::role(Roles, name).second != nullptr) return {};
  RoleInfo r;
  r.Name = std::string(name);
  Roles.push_back(std::move(r));
  sortRoles(Roles.mutableItems());
  ownUserRecords();
  return {};
}

void Data::DropRole(std::string_view name) {
  auto [pos, found] = meta::role(Roles, name);
  if (found == nullptr) return;
  // Membership is kept in the role's own Users list, so it disappears together with the role.
  Roles.erase(Roles.begin() + static_cast<std::ptrdiff_t>(pos));
  ownUserRecords();
}

const RoleInfo* Data::Role(std::string_view name) const { return meta::role(Roles, name).second; }

namespace {
// The role made this state's own (the list copied first when shared); a
// missing role copies nothing.
RoleInfo* mutableRole(SharedList<RoleInfo>& roles, std::string_view name) {
  auto [pos, found] = role(roles, name);
  // The result comes from the mutable index and not from `found`, which may point into a list
  // still shared with another state.
  return found != nullptr ? &roles[pos] : nullptr;
}
}  // namespace

Error Data::AddRoleUsers(std::string_view name, std::span<const std::string> users) {
  RoleInfo* r = mutableRole(Roles, name);
  if (r == nullptr) return ErrRoleNotFound;
  AddUsers(*r, users);
  ownUserRecords();
  return {};
}

Error Data::RemoveRoleUsers(std::string_view name, std::span<const std::string> users) {
  RoleInfo* r = mutableRole(Roles, name);
  if (r == nullptr) return ErrRoleNotFound;
  RemoveUsers(*r, users);
  ownUserRecords();
  return {};
}

Error Data::AddRolePermissions(std::string_view name, const ScopedPermissions& permissions) {
  RoleInfo* r = mutableRole(Roles, name);
  if (r == nullptr) return ErrRoleNotFound;
  addAll(r->Permissions, permissions);
  ownUserRecords();
  return {};
}

Error Data::RemoveRolePermissions(std::string_view name, const ScopedPermissions& permissions) {
  RoleInfo* r = mutableRole(Roles, name);
  if (r == nullptr) return ErrRoleNotFound;
  deleteAll(r->Permissions, permissions);
  ownUserRecords();
  return {};
}

Error Data::ChangeRoleName(std::string_view oldName, std::string_view newName) {
  RoleInfo* r = mutableRole(Roles, oldName);
  if (r == nullptr) return ErrRoleNotFound;
  // Must come before the duplicate check, where the role would find itself and a rename to the
  // same name would fail with ErrRoleExists.
  if (newName == oldName) return {};
  if (newName.empty()) return ErrRoleNameRequired;
  if (meta::role(Roles, newName).second != nullptr) return ErrRoleExists;
  // Set before sorting: `r` points at a position in the list, and after the sort another role may
  // stand there.
  r->Name = std::string(newName);
  sortRoles(Roles.mutableItems());
  ownUserRecords();
  return {};
}

// ---- users ----

std::pair<size_t, const UserInfo*> Data::user(std::string_view name) const {
  size_t pos = Users.lowerBound(name, [](const meta::UserInfo& u, std::string_view n) { return std::string_view(u.Name) < n; });
  if (pos == Users.size()) return {pos, nullptr};
  const meta::UserInfo& found = Users[pos];
  return {pos, found.Name == name ? &found : nullptr};
}

// Searches through the const overload, so a miss copies nothing. On a hit the record is fetched
// again through the mutable index, because the one found may be shared with other states.
std::pair<size_t, UserInfo*> Data::user(std::string_view name) {
  auto [pos, found] = std::as_const(*this).user(name);
  return {pos, found != nullptr ? &Users[pos] : nullptr};
}

// The lookup for callers that need the access list: setACL gets this state as the rules to build
// against. The permission checks below use user() instead, which leaves the list alone.
const UserInfo* Data::User(std::string_view name) const {
  const meta::UserInfo* u = user(name).second;
  if (u != nullptr) setACL(*u, *this);
  return u;
}

Error Data::CreateUser(std::string_view name, std::string_view hash, ScopedPermissions perms) {
  if (name.empty()) return ErrUsernameRequired;
  if (hash.empty()) return ErrPasswordHashRequired;
  auto [pos, found] = user(name);
  if (found != nullptr) return ErrUserExists;
  Users.insert(Users.begin() + static_cast<std::ptrdiff_t>(pos),
               meta::UserInfo(std::string(name), std::string(hash), std::move(perms)));
  // A new user can already be an administrator without own permissions, since AddRoleUsers does
  // not check that the names it adds exist. Adding a user cannot take the flag away, so it is
  // tested just while false.
  if (!adminExists && isAdminUser(name)) adminExists = true;
  return {};
}

void Data::DropUser(std::string_view name) {
  auto [pos, found] = user(name);
  if (found == nullptr) return;
  // Asked before the erase, because Authorized answers false for a user that is no longer there.
  bool wasAdmin = isAdminUser(name);
  Users.erase(Users.begin() + static_cast<std::ptrdiff_t>(pos));
  const std::string removed[] = {std::string(name)};
  for (size_t i = 0; i < Roles.size(); ++i) {
    // Membership is read through the const view first, so that roles without this user are not
    // copied out of a shared list for nothing.
    if (HasUser(std::as_const(Roles)[i], name)) RemoveUsers(Roles[i], removed);
  }
  // Another administrator may remain, so the flag needs a full scan, and it must run after the
  // erase or the dropped user would still count.
  if (wasAdmin) adminExists = computeAdminUserExists();
  ownUserRecords();
}

void Data::ownUserRecords() {
  // A copied record starts with a list of its own, not built yet; a record
  // this state holds alone may carry a list built against the rules before
  // the change, which must go too.
  Users.changeEvery([](meta::UserInfo& user) { user.acl = newUserACLSlot(); });
}

Error Data::SetUserPassword(std::string_view name, std::string_view hash) {
  meta::UserInfo* u = user(name).second;
  if (u == nullptr) return ErrUserNotFound;
  u->Hash = std::string(hash);
  return {};
}

Error Data::AddUserPermissions(std::string_view name, const ScopedPermissions& permissions) {
  meta::UserInfo* u = user(name).second;
  if (u == nullptr) return ErrUserNotFound;
  addAll(u->Permissions, permissions);
  if (!adminExists && isAdminUser(name)) adminExists = true;
  return {};
}

Error Data::RemoveUserPermissions(std::string_view name, const ScopedPermissions& permissions) {
  meta::UserInfo* u = user(name).second;
  if (u == nullptr) return ErrUserNotFound;
  // Must be read before the permissions go; afterwards there is no telling whether the flag
  // depended on this user.
  bool wasAdmin = isAdminUser(name);
  deleteAll(u->Permissions, permissions);
  // The user may still be an administrator through a role, or someone else may be one, so the flag
  // is recomputed and not simply cleared.
  if (wasAdmin) adminExists = computeAdminUserExists();
  return {};
}

// Union of the user's own permissions and those of each role that lists the user. It works on a
// clone, so the stored record stays as it is: own {1} on "db" plus a role's {8} gives {1, 8}.
Result<ScopedPermissions> Data::UserPermissions(std::string_view name) const {
  const meta::UserInfo* u = user(name).second;
  if (u == nullptr) return fail(ErrUserNotFound);
  ScopedPermissions out = u->Permissions.Clone();
  for (const RoleInfo& r : Roles) {
    if (HasUser(r, name)) addAll(out, r.Permissions);
  }
  return out;
}

Result<std::map<std::string, korvanql::Privilege>> Data::UserPrivileges(std::string_view username) const {
  auto permissions = UserPermissions(username);
  if (!permissions) return fail(permissions.error());
  return permissions->toOSSPrivileges(Databases);
}

Result<korvanql::Privilege> Data::UserPrivilege(std::string_view username, std::string_view database) const {
  auto permissions = UserPermissions(username);
  if (!permissions) return fail(permissions.error());
  return permissions->ossPrivilege(database);
}

Result<services::meta::UserInfo> Data::OSSUser(std::string_view name) const {
  const meta::UserInfo* u = User(name);
  if (u == nullptr) return fail(ErrUserNotFound);
  auto privileges = UserPrivileges(name);
  if (!privileges) return fail(privileges.error());
  // The administrator flag is worked out for this user; adminExists speaks for the state as a
  // whole.
  services::meta::UserInfo out(u->Name, u->Hash, isAdminUser(name));
  out.Privileges.emplace(privileges->begin(), privileges->end());
  return out;
}

// Each requested permission may come from a different source, one from the user and the next from
// a role. An empty request is granted to a user that exists and refused for an unknown name.
bool Data::Authorized(std::string_view name, const ScopedPermissions& permissions) const {
  const meta::UserInfo* u = user(name).second;
  if (u == nullptr) return false;
  for (const auto& [resource, set] : permissions.entries()) {
    for (Permission p : set.values()) {
      if (!hasPermission(*u, resource, p)) return false;
    }
  }
  return true;
}

bool Data::hasPermission(const meta::UserInfo& u, std::string_view resource, Permission permission) const {
  if (permission == NoPermissions) return true;
  // Own permissions are tried first, which spares the walk over the roles when they suffice.
  if (u.Permissions.Contains(resource, permission)) return true;
  return meta::Authorized(Roles, u.Name, resource, permission);
}

bool Data::isAdminUser(std::string_view name) const {
  // Built on first use; C++ makes this initialisation safe when several threads arrive together,
  // and the set is constant from then on.
  static const ScopedPermissions kAdmin = adminSet();
  return Authorized(name, kAdmin);
}

// Stops at the first administrator. isAdminUser finds each user again by name, so this too depends
// on Users being in name order.
bool Data::computeAdminUserExists() const {
  return std::any_of(Users.begin(), Users.end(), [&](const meta::UserInfo& u) { return isAdminUser(u.Name); });
}

}  // namespace korvand::meta
