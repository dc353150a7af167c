/*
 * Turns committed Raft entries into new published states of the metadata store. An entry is
 * decoded, its type is looked up in a dispatch table, and the handler found there reads the
 * current state and may leave a changed copy in the context. That copy, or a plain clone, is
 * stamped with the entry's term and index, shown to the LDAP service and then published under the
 * store's lock. Restoring a snapshot ends in the same two steps, while taking one only pins the
 * current state and leaves the encoding to a later call.
 */
#include "meta/store/fsm.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "meta/store/handlers.h"
#include "meta/store/published.h"
#include "meta/store/store.h"
#include "pkg/strconv/hex.h"

namespace korvand::meta::store {

namespace {

using internal::CommandType;

struct HandlerEntry {
  CommandType type;
  Handler handler;
};

// Every command type a log entry may carry. Types without a row (among them
// the named RemovePeerCommand) have no handler: finding one in the log stops
// the process rather than skip an entry a newer node wrote.
constexpr HandlerEntry kHandlers[] = {
    {CommandType::CreateDatabaseCommand, applyCreateDatabaseCommand},
    {CommandType::DropDatabaseCommand, applyDropDatabaseCommand},
    {CommandType::CreateRetentionPolicyCommand, applyCreateRetentionPolicyCommand},
    {CommandType::DropRetentionPolicyCommand, applyDropRetentionPolicyCommand},
    {CommandType::SetDefaultRetentionPolicyCommand, applySetDefaultRetentionPolicyCommand},
    {CommandType::UpdateRetentionPolicyCommand, applyUpdateRetentionPolicyCommand},
    {CommandType::CreateShardGroupCommand, applyCreateShardGroupCommand},
    {CommandType::DeleteShardGroupCommand, applyDeleteShardGroupCommand},
    {CommandType::CreateContinuousQueryCommand, applyCreateContinuousQueryCommand},
    {CommandType::DropContinuousQueryCommand, applyDropContinuousQueryCommand},
    {CommandType::CreateUserCommand, applyCreateUserCommand},
    {CommandType::DropUserCommand, applyDropUserCommand},
    {CommandType::UpdateUserCommand, applyUpdateUserCommand},
    {CommandType::SetPrivilegeCommand, applySetPrivilegeCommand},
    {CommandType::SetDataCommand, applySetDataCommand},
    {CommandType::SetAdminPrivilegeCommand, applySetAdminPrivilegeCommand},
    {CommandType::CreateSubscriptionCommand, applyCreateSubscriptionCommand},
    {CommandType::DropSubscriptionCommand, applyDropSubscriptionCommand},
    {CommandType::CreateMetaNodeCommand, applyCreateMetaNodeCommand},
    {CommandType::CreateDataNodeCommand, applyCreateDataNodeCommand},
    {CommandType::UpdateDataNodeCommand, applyUpdateDataNodeCommand},
    {CommandType::DeleteMetaNodeCommand, applyDeleteMetaNodeCommand},
    {CommandType::DeleteDataNodeCommand, applyDeleteDataNodeCommand},
    {CommandType::SetMetaNodeCommand, applySetMetaNodeCommand},
    {CommandType::DropShardCommand, applyDropShardCommand},
    {CommandType::SetUserPasswordCommand, applySetUserPasswordCommand},
    {CommandType::CreateRoleCommand, applyCreateRoleCommand},
    {CommandType::AddRoleUsersCommand, applyAddRoleUsersCommand},
    {CommandType::RemoveRoleUsersCommand, applyRemoveRoleUsersCommand},
    {CommandType::AddRolePermissionsCommand, applyAddRolePermissionsCommand},
    {CommandType::RemoveRolePermissionsCommand, applyRemoveRolePermissionsCommand},
    {CommandType::AddUserPermissionsCommand, applyAddUserPermissionsCommand},
    {CommandType::RemoveUserPermissionsCommand, applyRemoveUserPermissionsCommand},
    {CommandType::DropRoleCommand, applyDropRoleCommand},
    {CommandType::AddShardOwnerCommand, applyAddShardOwnerCommand},
    {CommandType::RemoveShardOwnerCommand, applyRemoveShardOwnerCommand},
    {CommandType::AddPendingShardOwnerCommand, applyAddPendingShardOwnerCommand},
    {CommandType::RemovePendingShardOwnerCommand, applyRemovePendingShardOwnerCommand},
    {CommandType::CommitPendingShardOwnerCommand, applyCommitPendingShardOwnerCommand},
    {CommandType::TruncateShardGroupsCommand, applyTruncateShardGroupsCommand},
    {CommandType::ChangeRoleNameCommand, applyChangeRoleName},
    {CommandType::ImportDataCommand, applyImportDataCommand},
    {CommandType::CreateBalancedShardGroupCommand, applyCreateBalancedShardGroupCommand},
    {CommandType::CASDataCommand, applyCASDataCommand},
    {CommandType::PruneShardGroupsCommand, applyPruneShardGroupsCommand},
    {CommandType::CreateGrantCommand, applyCreateGrantCommand},
    {CommandType::CreateRestrictionCommand, applyCreateRestrictionCommand},
    {CommandType::DeleteGrantCommand, applyDeleteGrantCommand},
    {CommandType::DeleteRestrictionCommand, applyDeleteRestrictionCommand},
    {CommandType::UpdateGrantCommand, applyUpdateGrantCommand},
    {CommandType::UpdateRestrictionCommand, applyUpdateRestrictionCommand},
    {CommandType::SetLDAPConfigCommand, applySetLDAPConfigCommand},
};

// Sizes the lookup table, so it must be at least the highest type in kHandlers: a row beyond it
// would be written past the end of the array.
constexpr int32_t kMaxHandledType = 57;

}  // namespace

// The table is built from kHandlers on the first call. Slots start out null, so a type inside the
// range but without a row gives nullptr, just as a type outside the range does.
Handler handlerFor(int32_t type) {
  static const auto table = [] {
    std::array<Handler, kMaxHandledType + 1> out{};
    for (const HandlerEntry& entry : kHandlers) out[static_cast<size_t>(entry.type)] = entry.handler;
    return out;
  }();
  // The check comes before the cast below, which would turn a negative type into a huge index.
  if (type < 0 || type > kMaxHandledType) return nullptr;
  return table[static_cast<size_t>(type)];
}

// For the two bytes ff ff the text ends in "ffff".
std::string undecodableEntryMessage(std::string_view data) {
  return "cannot marshal command: " + strconv::hexEncode(data);
}

// A type without a name appears as its number: the bytes 08 13 give "type: 19 data: 0813".
std::string unappliableEntryMessage(int32_t type, std::string_view data) {
  return "cannot apply command: type: " + internal::commandTypeName(type) + " data: " + strconv::hexEncode(data);
}

Error StoreFSM::apply(uint64_t term, uint64_t index, std::string_view data) {
  auto command = internal::Command::decode(data);
  // The code below dereferences the command, so it relies on fatal not returning.
  if (!command) fatal(undecodableEntryMessage(data));
  Handler handler = handlerFor(command->typeValue());
  // A known type without its payload stops the process too, so a handler can count on a payload
  // being there.
  if (handler == nullptr || !command->payload()) fatal(unappliableEntryMessage(command->typeValue(), data));

  // Only this thread replaces the published state while Raft runs, so the
  // handler works on a copy without the lock and readers are never held up
  // by it; the lock is taken only to publish.
  std::shared_ptr<const PublishedState> current = store_.published();
  // The time carried by the entry is the same on every node that applies it, so the timestamps
  // derived from it agree. Only an entry without one falls back to this node's own clock.
  Time now = command->time() ? Time::fromUnixNanos(*command->time()) : store_.now();
  ApplyContext ctx{current->data(), now, store_.config_.RetentionAutoCreate, std::nullopt};
  Error result = handler(*command, ctx);

  // A refused command (or one that changed nothing) still advances the
  // index, on a fresh copy: the state readers hold is never touched.
  Data next = ctx.next ? std::move(*ctx.next) : current->data().Clone();
  // Stamped after the handler has run, so the entry's numbers replace whatever term and index its
  // copy holds.
  next.Term = term;
  next.Index = index;
  auto published = publish(std::move(next));
  // Runs before the lock is taken, so decoding the settings holds up no reader, and `current`
  // still keeps the old text alive for the comparison.
  store_.followLDAPSettings(current->data(), published->data());
  std::unique_lock lock(store_.mu_);
  store_.publishLocked(std::move(published));
  return result;
}

// The closure shares ownership of the state it was made from. Entries applied before it is called
// publish other states and leave its result unchanged.
Result<consensus::RaftStateMachine::SnapshotEncoder> StoreFSM::snapshot() {
  std::shared_ptr<const PublishedState> state = store_.published();
  return SnapshotEncoder([state = std::move(state)]() -> Result<std::string> {
    auto bytes = state->encoded();
    if (!bytes) return fail(bytes.error());
    // Copies the bytes, since the encoding belongs to the state and is shared with its other
    // readers.
    return std::string(**bytes);
  });
}

// Decoding comes first, so bad bytes return an error with the published state untouched. Term and
// index are the ones inside the snapshot; nothing is stamped here.
Error StoreFSM::restore(std::string_view data) {
  Data decoded;
  if (Error err = decoded.UnmarshalBinary(data)) return err;
  auto published = publish(std::move(decoded));
  // Must come before publishLocked: afterwards the old and new text would be the same and the LDAP
  // service would not be told.
  store_.followLDAPSettings(store_.published()->data(), published->data());
  // Waiters wake as after an applied entry: a follower that installed a
  // snapshot must not leave its long-polls asleep until the next entry.
  std::unique_lock lock(store_.mu_);
  store_.publishLocked(std::move(published));
  return {};
}

}  // namespace korvand::meta::store
