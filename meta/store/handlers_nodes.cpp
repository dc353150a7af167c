// Handlers of the meta-node and data-node commands.
#include "meta/store/handlers.h"

namespace korvand::meta::store {

namespace {

// The submitter draws the cluster ID, so every replica sets the same one;
// the first meta node recorded fixes it for good.
void adoptClusterID(Data& data, uint64_t drawn) {
  // Zero stands for "not set yet": a stored 77 stays 77 whatever was drawn, while a state at 0
  // takes the drawn 42.
  if (data.ClusterID == 0) data.ClusterID = drawn;
}

}  // namespace

Error applyCreateMetaNodeCommand(const internal::Command& command, ApplyContext& ctx) {
  auto p = payloadOf<pinternal::CreateMetaNodeCommand>(command);
  if (!p) return p.error();
  return changeCopy(ctx, [&](Data& copy) -> Error {
    // A refused node returns here before the ID is looked at, so a create on a data node's address
    // leaves the cluster ID at 0.
    if (Error err = copy.CreateMetaNode(p->httpaddr(), p->tcpaddr())) return err;
    adoptClusterID(copy, p->rand());
    return {};
  });
}

Error applySetMetaNodeCommand(const internal::Command& command, ApplyContext& ctx) {
  auto p = payloadOf<pinternal::SetMetaNodeCommand>(command);
  if (!p) return p.error();
  return changeCopy(ctx, [&](Data& copy) -> Error {
    if (Error err = copy.SetMetaNode(p->httpaddr(), p->tcpaddr())) return err;
    // Setting can also create the first node of an empty state, so this path has to fix the
    // cluster ID as well.
    adoptClusterID(copy, p->rand());
    return {};
  });
}

Error applyDeleteMetaNodeCommand(const internal::Command& command, ApplyContext& ctx) {
  auto p = payloadOf<pinternal::DeleteMetaNodeCommand>(command);
  if (!p) return p.error();
  return changeCopy(ctx, [&](Data& copy) -> Error {
    // The lookup gives an unknown ID its own error before any deletion is tried.
    if (copy.MetaNode(p->id()) == nullptr) return ErrNodeNotFound;
    return copy.DeleteMetaNode(p->id());
  });
}

Error applyCreateDataNodeCommand(const internal::Command& command, ApplyContext& ctx) {
  auto p = payloadOf<pinternal::CreateDataNodeCommand>(command);
  if (!p) return p.error();
  return changeCopy(ctx, [&](Data& copy) { return copy.CreateDataNodeWithPassive(p->tcpaddr(), p->passive()); });
}

Error applyUpdateDataNodeCommand(const internal::Command& command, ApplyContext& ctx) {
  auto p = payloadOf<pinternal::UpdateDataNodeCommand>(command);
  if (!p) return p.error();
  // The passive flag is written along with the address, so a message that leaves it unset turns a
  // passive node active.
  return changeCopy(ctx,
                    [&](Data& copy) { return copy.UpdateDataNodeWithPassive(p->id(), p->tcpaddr(), p->passive()); });
}

Error applyDeleteDataNodeCommand(const internal::Command& command, ApplyContext& ctx) {
  auto p = payloadOf<pinternal::DeleteDataNodeCommand>(command);
  if (!p) return p.error();
  return changeCopy(ctx, [&](Data& copy) {
    // Version 2 re-replicates the node's shards; version 1 only reassigns
    // the ones it owned.
    return command.version() >= 2 ? copy.DeleteDataNodeV2(p->id(), ctx.now) : copy.DeleteDataNode(p->id(), ctx.now);
  });
}

}  // namespace korvand::meta::store
