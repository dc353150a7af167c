// Conversions of the base records to and from the messages of the base
// schema, and the entry points that encode and decode whole byte strings.
// Decoding fills a message first and touches the record only once the whole
// byte string has decoded, so a failed decode leaves the record as it was.
#include <algorithm>
#include <limits>

#include "pkg/protowire/message.h"
#include "services/meta/data.h"
#include "services/meta/internal/meta.pb.h"

namespace korvand::services::meta {
namespace {

namespace pb = ::meta;
using protowire::marshal;
using protowire::unmarshal;

// The message holds an unsigned 32-bit count; a model value outside that
// range (only an unchecked update can make one) is clamped rather than
// wrapped, so that a negative factor never reads back as four billion.
uint32_t replicaToWire(int64_t replicaN) {
  return static_cast<uint32_t>(std::clamp<int64_t>(replicaN, 0, std::numeric_limits<uint32_t>::max()));
}

// Start and end of a group: 0 reads back as the Unix epoch, not as unset.
Time windowTime(int64_t nanos) { return Time::fromUnixNanos(nanos); }

// ---- record to message ----

void marshalShard(const ShardInfo& s, pb::ShardInfo& m) {
  m.set_id(s.ID);
  for (const auto& owner : s.Owners) m.add_owners()->set_nodeid(owner.NodeID);
}

void marshalGroup(const ShardGroupInfo& g, pb::ShardGroupInfo& m) {
  m.set_id(g.ID);
  m.set_starttime(MarshalTime(g.StartTime));
  m.set_endtime(MarshalTime(g.EndTime));
  m.set_deletedat(MarshalTime(g.DeletedAt));
  if (g.Truncated()) m.set_truncatedat(MarshalTime(g.TruncatedAt));
  for (const auto& s : g.Shards) marshalShard(s, *m.add_shards());
}

void marshalSubscription(const SubscriptionInfo& s, pb::SubscriptionInfo& m) {
  m.set_name(s.Name);
  m.set_mode(s.Mode);
  for (const auto& d : s.Destinations) m.add_destinations(d);
}

void marshalPolicy(const RetentionPolicyInfo& rp, pb::RetentionPolicyInfo& m) {
  m.set_name(rp.Name);
  m.set_duration(rp.Duration);
  m.set_shardgroupduration(rp.ShardGroupDuration);
  m.set_replican(replicaToWire(rp.ReplicaN));
  for (const auto& g : rp.ShardGroups) marshalGroup(g, *m.add_shardgroups());
  for (const auto& s : rp.Subscriptions) marshalSubscription(s, *m.add_subscriptions());
}

// ---- message into record ----

void unmarshalShard(const pb::ShardInfo& m, ShardInfo& s) {
  s.ID = m.id();
  if (m.ownerids_size() > 0) {
    s.Owners.clear();
    for (uint64_t id : m.ownerids()) s.Owners.push_back(ShardOwner{id});
  } else if (m.owners_size() > 0) {
    s.Owners.clear();
    for (const auto& owner : m.owners()) s.Owners.push_back(ShardOwner{owner.nodeid()});
  }
}

void unmarshalGroup(const pb::ShardGroupInfo& m, ShardGroupInfo& g) {
  g.ID = m.id();
  g.StartTime = windowTime(m.starttime());
  g.EndTime = windowTime(m.endtime());
  g.DeletedAt = UnmarshalTime(m.deletedat());
  if (m.has_truncatedat()) g.TruncatedAt = UnmarshalTime(m.truncatedat());
  if (m.shards_size() > 0) {
    g.Shards.assign(static_cast<size_t>(m.shards_size()), ShardInfo{});
    for (int i = 0; i < m.shards_size(); ++i) unmarshalShard(m.shards(i), g.Shards[static_cast<size_t>(i)]);
  }
}

void unmarshalSubscription(const pb::SubscriptionInfo& m, SubscriptionInfo& s) {
  s.Name = m.name();
  s.Mode = m.mode();
  if (m.destinations_size() > 0) s.Destinations.assign(m.destinations().begin(), m.destinations().end());
}

void unmarshalPolicy(const pb::RetentionPolicyInfo& m, RetentionPolicyInfo& rp) {
  rp.Name = m.name();
  rp.Duration = m.duration();
  rp.ShardGroupDuration = m.shardgroupduration();
  rp.ReplicaN = m.replican();
  if (m.shardgroups_size() > 0) {
    rp.ShardGroups.assign(static_cast<size_t>(m.shardgroups_size()), ShardGroupInfo{});
    for (int i = 0; i < m.shardgroups_size(); ++i) unmarshalGroup(m.shardgroups(i), rp.ShardGroups[static_cast<size_t>(i)]);
  }
  if (m.subscriptions_size() > 0) {
    rp.Subscriptions.assign(static_cast<size_t>(m.subscriptions_size()), SubscriptionInfo{});
    for (int i = 0; i < m.subscriptions_size(); ++i) {
      unmarshalSubscription(m.subscriptions(i), rp.Subscriptions[static_cast<size_t>(i)]);
    }
  }
}

void unmarshalDatabase(const pb::DatabaseInfo& m, DatabaseInfo& db) {
  db.Name = m.name();
  db.DefaultRetentionPolicy = m.defaultretentionpolicy();
  if (m.retentionpolicies_size() > 0) {
    db.RetentionPolicies.assign(static_cast<size_t>(m.retentionpolicies_size()), RetentionPolicyInfo{});
    for (int i = 0; i < m.retentionpolicies_size(); ++i) {
      unmarshalPolicy(m.retentionpolicies(i), db.RetentionPolicies[static_cast<size_t>(i)]);
    }
  }
  if (m.continuousqueries_size() > 0) {
    db.ContinuousQueries.clear();
    for (const auto& q : m.continuousqueries()) db.ContinuousQueries.push_back({q.name(), q.query()});
  }
}

void unmarshalUser(const pb::UserInfo& m, UserInfo& u) {
  u.Name = m.name();
  u.Hash = m.hash();
  u.Admin = m.admin();
  // Later entries for the same database replace earlier ones.
  PrivilegeMap privileges;
  for (const auto& p : m.privileges()) privileges[p.database()] = static_cast<Privilege>(p.privilege());
  u.Privileges = std::move(privileges);
}

void unmarshalSpec(const pb::RetentionPolicySpec& m, RetentionPolicySpec& spec) {
  if (m.has_name()) spec.Name = m.name();
  if (m.has_duration()) spec.Duration = m.duration();
  if (m.has_shardgroupduration()) spec.ShardGroupDuration = m.shardgroupduration();
  if (m.has_replican()) spec.ReplicaN = m.replican();
}

}  // namespace

int64_t MarshalTime(Time t) { return t.isZero() ? 0 : t.unixNanos(); }

Time UnmarshalTime(int64_t nanos) { return nanos == 0 ? Time() : Time::fromUnixNanos(nanos); }

// ---- Data ----

// Data::MarshalBinary writes the records directly: encoding_direct.cpp.

Error Data::UnmarshalBinary(std::string_view data) {
  pb::Data m;
  if (Error err = unmarshal(data, m)) return err;
  Term = m.term();
  Index = m.index();
  ClusterID = m.clusterid();
  MaxShardGroupID = m.maxshardgroupid();
  MaxShardID = m.maxshardid();
  std::vector<DatabaseInfo> databases(static_cast<size_t>(m.databases_size()));
  for (int i = 0; i < m.databases_size(); ++i) unmarshalDatabase(m.databases(i), databases[static_cast<size_t>(i)]);
  Databases.assign(std::move(databases));
  Users.assign(static_cast<size_t>(m.users_size()), UserInfo{});
  for (int i = 0; i < m.users_size(); ++i) unmarshalUser(m.users(i), Users[static_cast<size_t>(i)]);
  adminUserExists_ = hasAdminUser();
  return {};
}

// Every list and map of the model is held by value or copied on its first
// change (the shard groups), so no change of a copy shows in another.
Data Data::Clone() const { return *this; }

// ---- Single records ----

Result<std::string> RetentionPolicyInfo::MarshalBinary() const {
  pb::RetentionPolicyInfo m;
  marshalPolicy(*this, m);
  return marshal(m);
}

Error RetentionPolicyInfo::UnmarshalBinary(std::string_view data) {
  pb::RetentionPolicyInfo m;
  if (Error err = unmarshal(data, m)) return err;
  unmarshalPolicy(m, *this);
  return {};
}

Error ShardInfo::UnmarshalBinary(std::string_view data) {
  pb::ShardInfo m;
  if (Error err = unmarshal(data, m)) return err;
  unmarshalShard(m, *this);
  return {};
}

Result<std::string> RetentionPolicySpec::MarshalBinary() const {
  pb::RetentionPolicySpec m;
  if (!Name.empty()) m.set_name(Name);
  if (Duration) m.set_duration(*Duration);
  if (ShardGroupDuration > 0) m.set_shardgroupduration(ShardGroupDuration);
  if (ReplicaN) m.set_replican(replicaToWire(*ReplicaN));
  return marshal(m);
}

Error RetentionPolicySpec::UnmarshalBinary(std::string_view data) {
  pb::RetentionPolicySpec m;
  if (Error err = unmarshal(data, m)) return err;
  unmarshalSpec(m, *this);
  return {};
}

}  // namespace korvand::services::meta
