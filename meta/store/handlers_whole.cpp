// Handlers of the commands that replace or merge the whole state: set-data,
// compare-and-swap and import.
#include <algorithm>

#include "meta/control/control.h"
#include "meta/store/handlers.h"

namespace korvand::meta::store {

namespace {

struct HighestIDs {
  uint64_t shard = 0;
  uint64_t shardGroup = 0;
};

HighestIDs highestIDs(const Data& data) {
  HighestIDs out;
  for (const DatabaseInfo& db : data.Databases)
    for (const auto& rp : db.RetentionPolicies)
      for (const ShardGroupInfo& group : rp.ShardGroups) {
        out.shardGroup = std::max(out.shardGroup, group.ID);
        for (const ShardInfo& shard : group.Shards) out.shard = std::max(out.shard, shard.ID);
      }
  return out;
}

// Version 1 of set-data repairs only the shard counter; version 2 also the
// shard-group counter. Counters are raised, never lowered.
void setData(Data& data) { data.MaxShardID = std::max(data.MaxShardID, highestIDs(data).shard); }

void setData2(Data& data) {
  HighestIDs highest = highestIDs(data);
  data.MaxShardID = std::max(data.MaxShardID, highest.shard);
  data.MaxShardGroupID = std::max(data.MaxShardGroupID, highest.shardGroup);
}

}  // namespace

Error applySetDataCommand(const internal::Command& command, ApplyContext& ctx) {
  auto p = payloadOf<pinternal::SetDataCommand>(command);
  if (!p) return p.error();
  Data data;
  if (Error err = data.UnmarshalBinary(p->data())) return err;
  if (command.version() >= 2) {
    setData2(data);
  } else {
    setData(data);
  }
  ctx.store(std::move(data));
  return {};
}

Error applyCASDataCommand(const internal::Command& command, ApplyContext& ctx) {
  auto p = payloadOf<pinternal::CASDataCommand>(command);
  if (!p) return p.error();
  Data data;
  if (Error err = data.UnmarshalBinary(p->data())) return err;
  if (data.Version != ctx.current.Version) return ErrCompareAndSwap;
  data.Version = ctx.current.Version + 1;
  ctx.store(std::move(data));
  return {};
}

Error applyImportDataCommand(const internal::Command& command, ApplyContext& ctx) {
  auto p = payloadOf<pinternal::ImportDataCommand>(command);
  if (!p) return p.error();
  // The payload's force flag has never had a meaning: it stays false.
  control::RestoreMetaOptions options;
  options.Data = std::move(*p->mutable_data());
  options.Database = p->database();
  options.RetentionPolicy = p->retentionpolicy();
  options.ShardID = p->shardid();
  options.NewDatabase = p->newdatabase();
  options.NewRetentionPolicy = p->newretentionpolicy();
  options.NewReplicationFactor = p->newreplicationfactor();
  return changeCopy(ctx, [&](Data& copy) { return copy.ImportData(options); });
}

}  // namespace korvand::meta::store
