// The store's single-command writes of retention policies and shard groups.
#include "meta/internal/meta.pb.h"
#include "meta/store/store.h"

namespace korvand::meta::store {

using internal::CommandType;

// The update's shard-group duration is not carried, and the policy never
// becomes the default through this write.
Error Store::updateRetentionPolicy(const std::string& database, const std::string& name,
                                   const services::meta::RetentionPolicyUpdate& update) {
  pinternal::UpdateRetentionPolicyCommand payload;
  payload.set_database(database);
  payload.set_name(name);
  if (update.Name) payload.set_newname(*update.Name);
  if (update.Duration) payload.set_duration(*update.Duration);
  if (update.ReplicaN) payload.set_replican(static_cast<uint32_t>(*update.ReplicaN));
  return submit(CommandType::UpdateRetentionPolicyCommand, std::nullopt, payload);
}

Error Store::truncateShardGroups(int64_t at) {
  pinternal::TruncateShardGroupsCommand payload;
  payload.set_truncateat(at);
  return submit(CommandType::TruncateShardGroupsCommand, std::nullopt, payload);
}

}  // namespace korvand::meta::store
