// Handlers of the user, role, permission, privilege, grant, restriction and
// LDAP-settings commands.
#include "meta/data_codec.h"
#include "meta/store/handlers.h"

namespace korvand::meta::store {

namespace {

// Applies the access-control commands and the LDAP text to the replicated state. Each handler
// decodes its payload, returns at once if that fails, and otherwise gives changeCopy a lambda that
// edits a private copy of the state. If the lambda returns an error the copy is dropped; if not,
// it is left in the context as the next state. The helpers at the top turn protobuf fields into
// the store's own types, and the rules themselves, such as conflicts and valid permissions, are
// left to Data. Handlers share nothing but the context, so each can be read alone.
ScopedPermissions permissionsOf(const ScopedPermissionRecords& records) {
  ScopedPermissions permissions;
  unmarshalPermissions(records, permissions);
  return permissions;
}

// Keeps order and repeats, so a permission list such as read, read reaches the check in Data as it
// was sent and can be refused there.
std::vector<std::string> texts(const google::protobuf::RepeatedPtrField<std::string>& values) {
  return {values.begin(), values.end()};
}

// Roles come before users here, and both have the same type, so swapped arguments would compile
// and silently exchange the two lists.
Grant grantOf(uint64_t id, const pinternal::SeriesSelector& selector,
              const google::protobuf::RepeatedPtrField<std::string>& permissions,
              const google::protobuf::RepeatedPtrField<std::string>& roles,
              const google::protobuf::RepeatedPtrField<std::string>& users) {
  Grant grant;
  grant.ID = id;
  grant.Selector = unmarshalSelector(selector);
  grant.Permissions = texts(permissions);
  grant.Roles = newFGARoles(texts(roles));
  grant.Users = newFGAUsers(texts(users));
  return grant;
}

Restriction restrictionOf(uint64_t id, const pinternal::SeriesSelector& selector,
                          const google::protobuf::RepeatedPtrField<std::string>& permissions) {
  Restriction restriction;
  restriction.ID = id;
  restriction.Selector = unmarshalSelector(selector);
  restriction.Permissions = texts(permissions);
  return restriction;
}

}  // namespace

Error applyCreateUserCommand(const internal::Command& command, ApplyContext& ctx) {
  auto p = payloadOf<pinternal::CreateUserCommand>(command);
  // Returning before changeCopy means that a payload that cannot be decoded costs no clone and
  // leaves the context without a next state.
  if (!p) return p.error();
  // The lambda may capture the decoded payload by reference because changeCopy runs it before
  // returning. The hash is passed on as received, so nodes that apply the same entry store the
  // same value.
  return changeCopy(ctx,
                    [&](Data& copy) { return copy.CreateUser(p->name(), p->hash(), permissionsOf(p->permissions())); });
}

Error applyDropUserCommand(const internal::Command& command, ApplyContext& ctx) {
  auto p = payloadOf<pinternal::DropUserCommand>(command);
  if (!p) return p.error();
  // The return type is spelled out because it cannot be deduced from a bare {}. The lambda reports
  // success in any case, so a copy is stored even if no user has that name.
  return changeCopy(ctx, [&](Data& copy) -> Error {
    copy.DropUser(p->name());
    return {};
  });
}

Error applyUpdateUserCommand(const internal::Command& command, ApplyContext& ctx) {
  auto p = payloadOf<pinternal::UpdateUserCommand>(command);
  if (!p) return p.error();
  return changeCopy(ctx, [&](Data& copy) { return copy.base().UpdateUser(p->name(), p->hash()); });
}

Error applySetPrivilegeCommand(const internal::Command& command, ApplyContext& ctx) {
  auto p = payloadOf<pinternal::SetPrivilegeCommand>(command);
  if (!p) return p.error();
  return changeCopy(ctx, [&](Data& copy) {
    // The number from the message is cast straight to the enum, so the values of
    // korvanql::Privilege must stay in step with what the command's sender writes.
    return copy.base().SetPrivilege(p->username(), p->database(), static_cast<korvanql::Privilege>(p->privilege()));
  });
}

Error applySetAdminPrivilegeCommand(const internal::Command& command, ApplyContext& ctx) {
  auto p = payloadOf<pinternal::SetAdminPrivilegeCommand>(command);
  if (!p) return p.error();
  return changeCopy(ctx, [&](Data& copy) { return copy.base().SetAdminPrivilege(p->username(), p->admin()); });
}

// Takes the same two fields as applyUpdateUserCommand but calls Data itself, where that one goes
// through base().
Error applySetUserPasswordCommand(const internal::Command& command, ApplyContext& ctx) {
  auto p = payloadOf<pinternal::SetUserPasswordCommand>(command);
  if (!p) return p.error();
  return changeCopy(ctx, [&](Data& copy) { return copy.SetUserPassword(p->name(), p->hash()); });
}

Error applyCreateRoleCommand(const internal::Command& command, ApplyContext& ctx) {
  auto p = payloadOf<pinternal::CreateRoleCommand>(command);
  if (!p) return p.error();
  return changeCopy(ctx, [&](Data& copy) { return copy.CreateRole(p->name()); });
}

Error applyDropRoleCommand(const internal::Command& command, ApplyContext& ctx) {
  auto p = payloadOf<pinternal::DropRoleCommand>(command);
  if (!p) return p.error();
  // As with dropping a user, the lambda reports success whatever happens to the role, and the copy
  // becomes the next state.
  return changeCopy(ctx, [&](Data& copy) -> Error {
    copy.DropRole(p->name());
    return {};
  });
}

Error applyAddRoleUsersCommand(const internal::Command& command, ApplyContext& ctx) {
  auto p = payloadOf<pinternal::AddRoleUsersCommand>(command);
  if (!p) return p.error();
  // The names are copied out of the message into a plain vector, so Data does not depend on
  // protobuf containers.
  return changeCopy(ctx, [&](Data& copy) { return copy.AddRoleUsers(p->name(), texts(p->users())); });
}

Error applyRemoveRoleUsersCommand(const internal::Command& command, ApplyContext& ctx) {
  auto p = payloadOf<pinternal::RemoveRoleUsersCommand>(command);
  if (!p) return p.error();
  return changeCopy(ctx, [&](Data& copy) { return copy.RemoveRoleUsers(p->name(), texts(p->users())); });
}

Error applyAddRolePermissionsCommand(const internal::Command& command, ApplyContext& ctx) {
  auto p = payloadOf<pinternal::AddRolePermissionsCommand>(command);
  if (!p) return p.error();
  return changeCopy(ctx,
                    [&](Data& copy) { return copy.AddRolePermissions(p->name(), permissionsOf(p->permissions())); });
}

Error applyRemoveRolePermissionsCommand(const internal::Command& command, ApplyContext& ctx) {
  auto p = payloadOf<pinternal::RemoveRolePermissionsCommand>(command);
  if (!p) return p.error();
  return changeCopy(ctx,
                    [&](Data& copy) { return copy.RemoveRolePermissions(p->name(), permissionsOf(p->permissions())); });
}

Error applyAddUserPermissionsCommand(const internal::Command& command, ApplyContext& ctx) {
  auto p = payloadOf<pinternal::AddUserPermissionsCommand>(command);
  if (!p) return p.error();
  return changeCopy(ctx,
                    [&](Data& copy) { return copy.AddUserPermissions(p->name(), permissionsOf(p->permissions())); });
}

Error applyRemoveUserPermissionsCommand(const internal::Command& command, ApplyContext& ctx) {
  auto p = payloadOf<pinternal::RemoveUserPermissionsCommand>(command);
  if (!p) return p.error();
  return changeCopy(ctx,
                    [&](Data& copy) { return copy.RemoveUserPermissions(p->name(), permissionsOf(p->permissions())); });
}

Error applyChangeRoleName(const internal::Command& command, ApplyContext& ctx) {
  auto p = payloadOf<pinternal::ChangeRoleNameCommand>(command);
  if (!p) return p.error();
  // The old name comes first; both are strings, so the compiler would not catch a swap.
  return changeCopy(ctx, [&](Data& copy) { return copy.ChangeRoleName(p->oldname(), p->newname()); });
}

Error applyCreateGrantCommand(const internal::Command& command, ApplyContext& ctx) {
  auto p = payloadOf<pinternal::CreateGrantCommand>(command);
  if (!p) return p.error();
  // The ID is 0 because Data assigns the real one. An ID given by the caller is not read here, so
  // a grant created with 42 in an empty store still gets 1.
  Grant grant = grantOf(0, p->selector(), p->permissions(), p->roles(), p->users());
  // Moving the captured grant is fine because changeCopy calls the lambda exactly once.
  return changeCopy(ctx, [&](Data& copy) { return copy.CreateGrant(std::move(grant)); });
}

Error applyUpdateGrantCommand(const internal::Command& command, ApplyContext& ctx) {
  auto p = payloadOf<pinternal::UpdateGrantCommand>(command);
  if (!p) return p.error();
  // The whole record is rebuilt from the payload, so an update replaces the selector, permissions,
  // roles and users together. A sender must repeat the values it wants to keep.
  Grant grant = grantOf(p->id(), p->selector(), p->permissions(), p->roles(), p->users());
  return changeCopy(ctx, [&](Data& copy) { return copy.UpdateGrant(grant); });
}

Error applyDeleteGrantCommand(const internal::Command& command, ApplyContext& ctx) {
  auto p = payloadOf<pinternal::DeleteGrantCommand>(command);
  if (!p) return p.error();
  // An ID that matches no grant is not an error, so repeating a delete succeeds.
  return changeCopy(ctx, [&](Data& copy) { return copy.DeleteGrant(p->id()); });
}

Error applyCreateRestrictionCommand(const internal::Command& command, ApplyContext& ctx) {
  auto p = payloadOf<pinternal::CreateRestrictionCommand>(command);
  if (!p) return p.error();
  // As for grants, 0 stands in until Data assigns an ID. Restrictions are numbered apart from
  // grants, so the first one gets 1 even if grants 1 and 2 already exist.
  Restriction restriction = restrictionOf(0, p->selector(), p->permissions());
  return changeCopy(ctx, [&](Data& copy) { return copy.CreateRestriction(std::move(restriction)); });
}

Error applyUpdateRestrictionCommand(const internal::Command& command, ApplyContext& ctx) {
  auto p = payloadOf<pinternal::UpdateRestrictionCommand>(command);
  if (!p) return p.error();
  // Here the ID selects the restriction to replace, and an unknown one is refused by Data, which
  // leaves the published state unchanged.
  Restriction restriction = restrictionOf(p->id(), p->selector(), p->permissions());
  return changeCopy(ctx, [&](Data& copy) { return copy.UpdateRestriction(restriction); });
}

Error applyDeleteRestrictionCommand(const internal::Command& command, ApplyContext& ctx) {
  auto p = payloadOf<pinternal::DeleteRestrictionCommand>(command);
  if (!p) return p.error();
  return changeCopy(ctx, [&](Data& copy) { return copy.DeleteRestriction(p->id()); });
}

Error applySetLDAPConfigCommand(const internal::Command& command, ApplyContext& ctx) {
  auto p = payloadOf<pinternal::SetLDAPConfigCommand>(command);
  if (!p) return p.error();
  // Stored as sent: the writer and the API validated it before submitting.
  return changeCopy(ctx, [&](Data& copy) -> Error {
    // Replaces the earlier text as a whole. This handler does not decode the text or touch the
    // LDAP service.
    copy.LDAPConfigTOML = p->config().toml();
    return {};
  });
}

}  // namespace korvand::meta::store
