// The state machine's command handlers, one per command type, and what they
// share. Internal to the store: included only by its .cpp files (it pulls in
// the generated schema).
//
// A handler reads its payload, changes a private copy of the published state
// (or decodes a new one) and, on success, stores it in the context; on
// failure it returns the error and the published state stays as it was. It
// never changes the state it was handed, never reads the clock (the entry's
// time is in the context) and never calls the store.
#pragma once

#include <optional>
#include <utility>

#include "meta/data.h"
#include "meta/internal/envelope.h"
#include "meta/internal/meta.pb.h"
#include "pkg/errors/errors.h"

namespace korvand::meta::store {

struct ApplyContext {
  const Data& current;        // the published state
  Time now;                   // when the leader submitted the entry
  bool retentionAutoCreate;   // this node's `retention-autocreate`
  std::optional<Data> next;   // the state to publish, once a handler stored one

  void store(Data data) { next.emplace(std::move(data)); }
};

// Applies `change` to a copy of the current state and stores the copy when
// it succeeds.
template <typename Change>
Error changeCopy(ApplyContext& ctx, Change&& change) {
  Data copy = ctx.current.Clone();
  if (Error err = change(copy)) return err;
  ctx.store(std::move(copy));
  return {};
}

// The command's payload message.
template <typename Message>
Result<Message> payloadOf(const internal::Command& command) {
  Message message;
  if (Error err = command.readPayload(message)) return fail(err);
  return message;
}

using Handler = Error (*)(const internal::Command& command, ApplyContext& ctx);

// The handler of a command type, or nullptr when the type has none.
Handler handlerFor(int32_t type);

// Databases, retention policies, continuous queries, subscriptions.
Error applyCreateDatabaseCommand(const internal::Command&, ApplyContext&);
Error applyDropDatabaseCommand(const internal::Command&, ApplyContext&);
Error applyCreateRetentionPolicyCommand(const internal::Command&, ApplyContext&);
Error applyDropRetentionPolicyCommand(const internal::Command&, ApplyContext&);
Error applySetDefaultRetentionPolicyCommand(const internal::Command&, ApplyContext&);
Error applyUpdateRetentionPolicyCommand(const internal::Command&, ApplyContext&);
Error applyCreateContinuousQueryCommand(const internal::Command&, ApplyContext&);
Error applyDropContinuousQueryCommand(const internal::Command&, ApplyContext&);
Error applyCreateSubscriptionCommand(const internal::Command&, ApplyContext&);
Error applyDropSubscriptionCommand(const internal::Command&, ApplyContext&);

// Shard groups, shards and their owners.
Error applyCreateShardGroupCommand(const internal::Command&, ApplyContext&);
Error applyCreateBalancedShardGroupCommand(const internal::Command&, ApplyContext&);
Error applyDeleteShardGroupCommand(const internal::Command&, ApplyContext&);
Error applyDropShardCommand(const internal::Command&, ApplyContext&);
Error applyAddShardOwnerCommand(const internal::Command&, ApplyContext&);
Error applyRemoveShardOwnerCommand(const internal::Command&, ApplyContext&);
Error applyAddPendingShardOwnerCommand(const internal::Command&, ApplyContext&);
Error applyRemovePendingShardOwnerCommand(const internal::Command&, ApplyContext&);
Error applyCommitPendingShardOwnerCommand(const internal::Command&, ApplyContext&);
Error applyTruncateShardGroupsCommand(const internal::Command&, ApplyContext&);
Error applyPruneShardGroupsCommand(const internal::Command&, ApplyContext&);

// Meta and data nodes.
Error applyCreateMetaNodeCommand(const internal::Command&, ApplyContext&);
Error applySetMetaNodeCommand(const internal::Command&, ApplyContext&);
Error applyDeleteMetaNodeCommand(const internal::Command&, ApplyContext&);
Error applyCreateDataNodeCommand(const internal::Command&, ApplyContext&);
Error applyUpdateDataNodeCommand(const internal::Command&, ApplyContext&);
Error applyDeleteDataNodeCommand(const internal::Command&, ApplyContext&);

// Users, roles, permissions and base-user privileges.
Error applyCreateUserCommand(const internal::Command&, ApplyContext&);
Error applyDropUserCommand(const internal::Command&, ApplyContext&);
Error applyUpdateUserCommand(const internal::Command&, ApplyContext&);
Error applySetPrivilegeCommand(const internal::Command&, ApplyContext&);
Error applySetAdminPrivilegeCommand(const internal::Command&, ApplyContext&);
Error applySetUserPasswordCommand(const internal::Command&, ApplyContext&);
Error applyCreateRoleCommand(const internal::Command&, ApplyContext&);
Error applyDropRoleCommand(const internal::Command&, ApplyContext&);
Error applyAddRoleUsersCommand(const internal::Command&, ApplyContext&);
Error applyRemoveRoleUsersCommand(const internal::Command&, ApplyContext&);
Error applyAddRolePermissionsCommand(const internal::Command&, ApplyContext&);
Error applyRemoveRolePermissionsCommand(const internal::Command&, ApplyContext&);
Error applyAddUserPermissionsCommand(const internal::Command&, ApplyContext&);
Error applyRemoveUserPermissionsCommand(const internal::Command&, ApplyContext&);
Error applyChangeRoleName(const internal::Command&, ApplyContext&);

// Grants, restrictions and the stored LDAP settings.
Error applyCreateGrantCommand(const internal::Command&, ApplyContext&);
Error applyUpdateGrantCommand(const internal::Command&, ApplyContext&);
Error applyDeleteGrantCommand(const internal::Command&, ApplyContext&);
Error applyCreateRestrictionCommand(const internal::Command&, ApplyContext&);
Error applyUpdateRestrictionCommand(const internal::Command&, ApplyContext&);
Error applyDeleteRestrictionCommand(const internal::Command&, ApplyContext&);
Error applySetLDAPConfigCommand(const internal::Command&, ApplyContext&);

// Whole-state commands.
Error applySetDataCommand(const internal::Command&, ApplyContext&);
Error applyCASDataCommand(const internal::Command&, ApplyContext&);
Error applyImportDataCommand(const internal::Command&, ApplyContext&);

}  // namespace korvand::meta::store
