// Handlers of the shard-group, shard and shard-owner commands.
#include "meta/store/handlers.h"

namespace korvand::meta::store {

namespace {

// Shared body of the two create handlers. The flag picks the message type to decode and is then
// passed on to CreateShardGroup, so it must match the command's type.
Error createShardGroup(const internal::Command& command, ApplyContext& ctx, bool balanced) {
  // Both kinds of group carry the same three fields in their own messages.
  std::string database, policy;
  // These locals outlive the branch that holds the decoded message, which lets one lambda serve
  // both message types.
  int64_t timestamp = 0;
  if (balanced) {
    auto p = payloadOf<pinternal::CreateBalancedShardGroupCommand>(command);
    if (!p) return p.error();
    database = p->database(), policy = p->policy(), timestamp = p->timestamp();
  } else {
    auto p = payloadOf<pinternal::CreateShardGroupCommand>(command);
    if (!p) return p.error();
    database = p->database(), policy = p->policy(), timestamp = p->timestamp();
  }
  return changeCopy(ctx, [&](Data& copy) {
    // The message carries Unix nanoseconds; the group is made for the span that contains this
    // time, not for the time of applying.
    return copy.CreateShardGroup(database, policy, Time::fromUnixNanos(timestamp), balanced);
  });
}

}  // namespace

Error applyCreateShardGroupCommand(const internal::Command& command, ApplyContext& ctx) {
  return createShardGroup(command, ctx, false);
}

Error applyCreateBalancedShardGroupCommand(const internal::Command& command, ApplyContext& ctx) {
  return createShardGroup(command, ctx, true);
}

Error applyDeleteShardGroupCommand(const internal::Command& command, ApplyContext& ctx) {
  auto p = payloadOf<pinternal::DeleteShardGroupCommand>(command);
  if (!p) return p.error();
  return changeCopy(ctx, [&](Data& copy) {
    // The group is stamped with the context's time and stays in the list; removing it from there
    // is the work of the prune command.
    return copy.base().DeleteShardGroup(p->database(), p->policy(), p->shardgroupid(), ctx.now);
  });
}

Error applyDropShardCommand(const internal::Command& command, ApplyContext& ctx) {
  auto p = payloadOf<pinternal::DropShardCommand>(command);
  if (!p) return p.error();
  return changeCopy(ctx, [&](Data& copy) -> Error {
    // DropShard gives no result to pass on, so once the payload decodes this change reports
    // success. Dropping the last shard of a group also marks the group deleted at this time.
    copy.base().DropShard(p->id(), ctx.now);
    return {};
  });
}

Error applyAddShardOwnerCommand(const internal::Command& command, ApplyContext& ctx) {
  auto p = payloadOf<pinternal::AddShardOwnerCommand>(command);
  if (!p) return p.error();
  return changeCopy(ctx, [&](Data& copy) { return copy.AddShardOwner(p->id(), p->nodeid()); });
}

Error applyRemoveShardOwnerCommand(const internal::Command& command, ApplyContext& ctx) {
  auto p = payloadOf<pinternal::RemoveShardOwnerCommand>(command);
  if (!p) return p.error();
  // Taking away the last owner removes the shard itself, so a shard is not left behind without
  // owners.
  return changeCopy(ctx, [&](Data& copy) { return copy.RemoveShardOwner(p->id(), p->nodeid()); });
}

Error applyAddPendingShardOwnerCommand(const internal::Command& command, ApplyContext& ctx) {
  auto p = payloadOf<pinternal::AddPendingShardOwnerCommand>(command);
  if (!p) return p.error();
  // The pending methods take the node first and the shard second, the reverse of AddShardOwner.
  // Both are integers, so the compiler would not catch a swap.
  return changeCopy(ctx, [&](Data& copy) { return copy.AddPendingShardOwner(p->nodeid(), p->id()); });
}

Error applyRemovePendingShardOwnerCommand(const internal::Command& command, ApplyContext& ctx) {
  auto p = payloadOf<pinternal::RemovePendingShardOwnerCommand>(command);
  if (!p) return p.error();
  return changeCopy(ctx, [&](Data& copy) -> Error {
    // Removing a mark that is not there counts as success, which makes the command harmless to
    // repeat.
    copy.RemovePendingShardOwner(p->nodeid(), p->id());
    return {};
  });
}

Error applyCommitPendingShardOwnerCommand(const internal::Command& command, ApplyContext& ctx) {
  auto p = payloadOf<pinternal::CommitPendingShardOwnerCommand>(command);
  if (!p) return p.error();
  return changeCopy(ctx, [&](Data& copy) -> Error {
    // The pending mark goes only once the node really owns the shard.
    if (Error err = copy.AddShardOwner(p->id(), p->nodeid())) return err;
    // Reached only after the owner was added; for a missing shard 9 the error returns first and
    // the mark on 9 stays.
    copy.RemovePendingShardOwner(p->nodeid(), p->id());
    return {};
  });
}

Error applyTruncateShardGroupsCommand(const internal::Command& command, ApplyContext& ctx) {
  auto p = payloadOf<pinternal::TruncateShardGroupsCommand>(command);
  if (!p) return p.error();
  return changeCopy(ctx, [&](Data& copy) -> Error {
    // The cut is chosen by the submitter and travels in the message; the context's time plays no
    // part.
    copy.TruncateShardGroups(Time::fromUnixNanos(p->truncateat()));
    return {};
  });
}

Error applyPruneShardGroupsCommand(const internal::Command& command, ApplyContext& ctx) {
  auto p = payloadOf<pinternal::PruneShardGroupsCommand>(command);
  if (!p) return p.error();
  return changeCopy(ctx, [&](Data& copy) -> Error {
    // Groups deleted before this time go, live ones stay. The limit comes from the message, so it
    // does not depend on when the entry is applied.
    copy.PruneShardGroups(Time::fromUnixNanos(p->timestamp()));
    return {};
  });
}

}  // namespace korvand::meta::store
