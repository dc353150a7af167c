// The snapshot form of the base state, written straight from the records.
// The state is the bulk of every snapshot (its shard groups above all), and
// building the generated messages first costs several times what writing
// them does; these bytes are exactly those the runtime writes for the same
// messages: fields in number order, every field the message form sets.
#include <algorithm>
#include <limits>
#include <string>

#include "pkg/protowire/writer.h"
#include "services/meta/data.h"

namespace korvand::services::meta {
namespace {

using protowire::Writer;
// Short names for the sizes of whole fields.
size_t uintField(int field, uint64_t v) { return protowire::uintFieldSize(field, v); }
size_t intField(int field, int64_t v) { return protowire::intFieldSize(field, v); }
size_t bytesField(int field, size_t length) { return protowire::bytesFieldSize(field, length); }

// ---- sizes of the embedded messages ----

size_t shardSize(const ShardInfo& s) {
  size_t n = uintField(1, s.ID);
  for (const ShardOwner& o : s.Owners) n += bytesField(3, uintField(1, o.NodeID));
  return n;
}

size_t groupSize(const ShardGroupInfo& g) {
  size_t n = uintField(1, g.ID) + intField(2, MarshalTime(g.StartTime)) + intField(3, MarshalTime(g.EndTime)) +
             intField(4, MarshalTime(g.DeletedAt));
  for (const ShardInfo& s : g.Shards) n += bytesField(5, shardSize(s));
  if (g.Truncated()) n += intField(6, MarshalTime(g.TruncatedAt));
  return n;
}

size_t subscriptionSize(const SubscriptionInfo& s) {
  size_t n = bytesField(1, s.Name.size()) + bytesField(2, s.Mode.size());
  for (const std::string& d : s.Destinations) n += bytesField(3, d.size());
  return n;
}

// The message holds an unsigned 32-bit count; see the message form.
uint32_t replicaToWire(int64_t replicaN) {
  return static_cast<uint32_t>(std::clamp<int64_t>(replicaN, 0, std::numeric_limits<uint32_t>::max()));
}

size_t policySize(const RetentionPolicyInfo& rp) {
  size_t n = bytesField(1, rp.Name.size()) + intField(2, rp.Duration) + intField(3, rp.ShardGroupDuration) +
             uintField(4, replicaToWire(rp.ReplicaN));
  for (const ShardGroupInfo& g : rp.ShardGroups) n += bytesField(5, groupSize(g));
  for (const SubscriptionInfo& s : rp.Subscriptions) n += bytesField(6, subscriptionSize(s));
  return n;
}

size_t queryDataSize(const ContinuousQueryInfo& q) { return bytesField(1, q.Name.size()) + bytesField(2, q.Query.size()); }

size_t databaseSize(const DatabaseInfo& db) {
  size_t n = bytesField(1, db.Name.size()) + bytesField(2, db.DefaultRetentionPolicy.size());
  for (const RetentionPolicyInfo& rp : db.RetentionPolicies) n += bytesField(3, policySize(rp));
  for (const ContinuousQueryInfo& q : db.ContinuousQueries) n += bytesField(4, queryDataSize(q));
  return n;
}

size_t privilegeSize(const std::string& database, Privilege p) {
  return bytesField(1, database.size()) + intField(2, static_cast<int32_t>(p));
}

size_t userSize(const UserInfo& u) {
  size_t n = bytesField(1, u.Name.size()) + bytesField(2, u.Hash.size()) + uintField(3, u.Admin ? 1 : 0);
  if (u.Privileges) {
    for (const auto& [database, p] : *u.Privileges) n += bytesField(4, privilegeSize(database, p));
  }
  return n;
}

// ---- writing ----

void writeShard(Writer& w, const ShardInfo& s) {
  w.message(5, shardSize(s));
  w.uintField(1, s.ID);
  for (const ShardOwner& o : s.Owners) {
    w.message(3, uintField(1, o.NodeID));
    w.uintField(1, o.NodeID);
  }
}

void writeGroup(Writer& w, const ShardGroupInfo& g) {
  w.message(5, groupSize(g));
  w.uintField(1, g.ID);
  w.intField(2, MarshalTime(g.StartTime));
  w.intField(3, MarshalTime(g.EndTime));
  w.intField(4, MarshalTime(g.DeletedAt));
  for (const ShardInfo& s : g.Shards) writeShard(w, s);
  if (g.Truncated()) w.intField(6, MarshalTime(g.TruncatedAt));
}

void writePolicy(Writer& w, const RetentionPolicyInfo& rp) {
  w.message(3, policySize(rp));
  w.bytesField(1, rp.Name);
  w.intField(2, rp.Duration);
  w.intField(3, rp.ShardGroupDuration);
  w.uintField(4, replicaToWire(rp.ReplicaN));
  for (const ShardGroupInfo& g : rp.ShardGroups) writeGroup(w, g);
  for (const SubscriptionInfo& s : rp.Subscriptions) {
    w.message(6, subscriptionSize(s));
    w.bytesField(1, s.Name);
    w.bytesField(2, s.Mode);
    for (const std::string& d : s.Destinations) w.bytesField(3, d);
  }
}

void writeDatabase(Writer& w, const DatabaseInfo& db) {
  w.message(5, databaseSize(db));
  w.bytesField(1, db.Name);
  w.bytesField(2, db.DefaultRetentionPolicy);
  for (const RetentionPolicyInfo& rp : db.RetentionPolicies) writePolicy(w, rp);
  for (const ContinuousQueryInfo& q : db.ContinuousQueries) {
    w.message(4, queryDataSize(q));
    w.bytesField(1, q.Name);
    w.bytesField(2, q.Query);
  }
}

void writeUser(Writer& w, const UserInfo& u) {
  w.message(6, userSize(u));
  w.bytesField(1, u.Name);
  w.bytesField(2, u.Hash);
  w.boolField(3, u.Admin);
  if (!u.Privileges) return;
  for (const auto& [database, p] : *u.Privileges) {
    w.message(4, privilegeSize(database, p));
    w.bytesField(1, database);
    w.intField(2, static_cast<int32_t>(p));
  }
}

}  // namespace

Result<std::string> Data::MarshalBinary() const {
  size_t size = uintField(1, Term) + uintField(2, Index) + uintField(3, ClusterID) + uintField(7, 0) +
                uintField(8, MaxShardGroupID) + uintField(9, MaxShardID);
  for (const DatabaseInfo& db : Databases) size += bytesField(5, databaseSize(db));
  for (const UserInfo& u : Users) size += bytesField(6, userSize(u));

  std::string out;
  out.reserve(size);
  Writer w(out);
  w.uintField(1, Term);
  w.uintField(2, Index);
  w.uintField(3, ClusterID);
  for (const DatabaseInfo& db : Databases) writeDatabase(w, db);
  for (const UserInfo& u : Users) writeUser(w, u);
  w.uintField(7, 0);
  w.uintField(8, MaxShardGroupID);
  w.uintField(9, MaxShardID);
  return out;
}

}  // namespace korvand::services::meta
