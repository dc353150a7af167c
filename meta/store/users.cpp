// The store's users, roles and their permissions: reads of the published
// state, and writes of one command each; the state machine judges names and
// existence when it applies them, identically on every meta node, so the
// writes check nothing here.
#include "meta/data_codec.h"
#include "meta/internal/meta.pb.h"
#include "meta/store/published.h"
#include "meta/store/store.h"

namespace korvand::meta::store {

namespace {

using internal::CommandType;

// A template because the two role membership payloads are different types that both offer
// add_users. Names keep the caller's order.
template <typename Payload>
void setUsers(Payload& payload, const std::vector<std::string>& users) {
  for (const std::string& name : users) payload.add_users(name);  // duplicates kept
}

}  // namespace

// ---- reads ----

bool Store::authorized(const std::string& username, const std::string& resource, Permission permission) {
  // A single question becomes a set of one resource and one permission, so it gets the same
  // judgement as authorizedScoped.
  ScopedPermissions requested;
  requested.Add(resource, {permission});
  return snapshot()->Authorized(username, requested);
}

bool Store::authorizedScoped(const std::string& username, const ScopedPermissions& permissions) {
  return snapshot()->Authorized(username, permissions);
}

UserPtr Store::user(const std::string& name) {
  // The snapshot is taken once, so the record and the state passed to `inside` belong together; a
  // second call could return a newer state. An unknown name gives null.
  DataPtr data = snapshot();
  return inside(data, data->User(name));
}

UsersPtr Store::users() {
  DataPtr data = snapshot();
  return inside(data, &data->Users);
}

RolePtr Store::role(const std::string& name) {
  DataPtr data = snapshot();
  return inside(data, data->Role(name));
}

RolesPtr Store::roles() {
  DataPtr data = snapshot();
  return inside(data, &data->Roles.items());
}

// Asked of every user afresh: administrator rights may come through a role,
// and a role's permissions or members change without the user's record.
bool Store::adminExists() {
  // One snapshot serves the whole loop, so the list being walked and the lookups by name agree
  // even if a command is applied meanwhile.
  DataPtr data = snapshot();
  for (const UserInfo& user : data->Users) {
    auto base = data->OSSUser(user.Name);
    if (!base) {
      // A user that cannot be looked up is logged and passed over, so an administrator further
      // down the list is still found.
      logger_.info("Error retrieving user", {logger::String("user", user.Name), logger::Err(base.error())});
      continue;
    }
    if (base->Admin) return true;
  }
  return false;
}

// The hash is passed on as given. Nothing here hashes a password, so the caller must bring the
// finished hash. A taken name, an empty name or an empty hash is refused when the command is
// applied, and that refusal is the error returned.
Error Store::createUser(const std::string& name, const std::string& hash, const ScopedPermissions& permissions) {
  pinternal::CreateUserCommand payload;
  payload.set_name(name);
  payload.set_hash(hash);
  marshalPermissions(permissions, *payload.mutable_permissions());
  return submit(CommandType::CreateUserCommand, std::nullopt, payload);
}

// Dropping an unknown user succeeds. The user also disappears from the member lists of its roles,
// so no separate removeRoleUsers is needed.
Error Store::deleteUser(const std::string& name) {
  pinternal::DropUserCommand payload;
  payload.set_name(name);
  return submit(CommandType::DropUserCommand, std::nullopt, payload);
}

// Replaces the hash and leaves the permissions alone; an unknown user is refused.
Error Store::setUserPassword(const std::string& name, const std::string& hash) {
  pinternal::SetUserPasswordCommand payload;
  payload.set_name(name);
  payload.set_hash(hash);
  return submit(CommandType::SetUserPasswordCommand, std::nullopt, payload);
}

// Adds to what the user holds: someone with read on db1 who is given read on db2 ends up with
// both. An unknown user is refused even when the set is empty.
Error Store::addUserPermissions(const std::string& name, const ScopedPermissions& permissions) {
  pinternal::AddUserPermissionsCommand payload;
  payload.set_name(name);
  marshalPermissions(permissions, *payload.mutable_permissions());
  return submit(CommandType::AddUserPermissionsCommand, std::nullopt, payload);
}

// Takes away just the listed permissions of each resource: removing write on db1 from read and
// write leaves read.
Error Store::removeUserPermissions(const std::string& name, const ScopedPermissions& permissions) {
  pinternal::RemoveUserPermissionsCommand payload;
  payload.set_name(name);
  marshalPermissions(permissions, *payload.mutable_permissions());
  return submit(CommandType::RemoveUserPermissionsCommand, std::nullopt, payload);
}

// Creating a role that exists succeeds, whereas createUser refuses a name in use.
Error Store::createRole(const std::string& name) {
  pinternal::CreateRoleCommand payload;
  payload.set_name(name);
  return submit(CommandType::CreateRoleCommand, std::nullopt, payload);
}

Error Store::deleteRole(const std::string& name) {
  pinternal::DropRoleCommand payload;
  payload.set_name(name);
  return submit(CommandType::DropRoleCommand, std::nullopt, payload);
}

// Members and permissions move with the role, and the old name stops resolving. An unknown old
// name is refused.
Error Store::changeRoleName(const std::string& oldName, const std::string& newName) {
  pinternal::ChangeRoleNameCommand payload;
  payload.set_oldname(oldName);
  payload.set_newname(newName);
  return submit(CommandType::ChangeRoleNameCommand, std::nullopt, payload);
}

// A repeated name does no harm: adding eve, bob, eve makes each a member once.
Error Store::addRoleUsers(const std::string& name, const std::vector<std::string>& users) {
  pinternal::AddRoleUsersCommand payload;
  payload.set_name(name);
  setUsers(payload, users);
  return submit(CommandType::AddRoleUsersCommand, std::nullopt, payload);
}

Error Store::removeRoleUsers(const std::string& name, const std::vector<std::string>& users) {
  pinternal::RemoveRoleUsersCommand payload;
  payload.set_name(name);
  setUsers(payload, users);
  return submit(CommandType::RemoveRoleUsersCommand, std::nullopt, payload);
}

// The grant reaches a user only through membership, so on a role without members it changes
// nobody's rights until addRoleUsers.
Error Store::addRolePermissions(const std::string& name, const ScopedPermissions& permissions) {
  pinternal::AddRolePermissionsCommand payload;
  payload.set_name(name);
  marshalPermissions(permissions, *payload.mutable_permissions());
  return submit(CommandType::AddRolePermissionsCommand, std::nullopt, payload);
}

Error Store::removeRolePermissions(const std::string& name, const ScopedPermissions& permissions) {
  pinternal::RemoveRolePermissionsCommand payload;
  payload.set_name(name);
  marshalPermissions(permissions, *payload.mutable_permissions());
  return submit(CommandType::RemoveRolePermissionsCommand, std::nullopt, payload);
}

}  // namespace korvand::meta::store
