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

using protowire::bytesFieldSize;
using protowire::intFieldSize;
using protowire::uintFieldSize;
using protowire::Writer;

// ---- sizes of the embedded messages ----

size_t shardSize(const ShardInfo& s) {
  size_t n = uintFieldSize(1, s.ID);
  for (const ShardOwner& o : s.Owners) n += bytesFieldSize(3, uintFieldSize(1, o.NodeID));
  return n;
}

size_t groupSize(const ShardGroupInfo& g) {
  size_t n = uintFieldSize(1, g.ID) + intFieldSize(2, MarshalTime(g.StartTime)) + intFieldSize(3, MarshalTime(g.EndTime)) +
             intFieldSize(4, MarshalTime(g.DeletedAt));
  for (const ShardInfo& s : g.Shards) n += bytesFieldSize(5, shardSize(s));
  if (g.Truncated()) n += intFieldSize(6, MarshalTime(g.TruncatedAt));
  return n;
}

size_t subscriptionSize(const SubscriptionInfo& s) {
  size_t n = bytesFieldSize(1, s.Name.size()) + bytesFieldSize(2, s.Mode.size());
  for (const std::string& d : s.Destinations) n += bytesFieldSize(3, d.size());
  return n;
}

// The message holds an unsigned 32-bit count; see the message form.
uint32_t replicaToWire(int64_t replicaN) {
  return static_cast<uint32_t>(std::clamp<int64_t>(replicaN, 0, std::numeric_limits<uint32_t>::max()));
}

size_t policySize(const RetentionPolicyInfo& rp) {
  size_t n = bytesFieldSize(1, rp.Name.size()) + intFieldSize(2, rp.Duration) + intFieldSize(3, rp.ShardGroupDuration) +
             uintFieldSize(4, replicaToWire(rp.ReplicaN));
  for (const ShardGroupInfo& g : rp.ShardGroups) n += bytesFieldSize(5, groupSize(g));
  for (const SubscriptionInfo& s : rp.Subscriptions) n += bytesFieldSize(6, subscriptionSize(s));
  return n;
}

size_t queryDataSize(const ContinuousQueryInfo& q) { return bytesFieldSize(1, q.Name.size()) + bytesFieldSize(2, q.Query.size()); }

size_t databaseSize(const DatabaseInfo& db) {
  size_t n = bytesFieldSize(1, db.Name.size()) + bytesFieldSize(2, db.DefaultRetentionPolicy.size());
  for (const RetentionPolicyInfo& rp : db.RetentionPolicies) n += bytesFieldSize(3, policySize(rp));
  for (const ContinuousQueryInfo& q : db.ContinuousQueries) n += bytesFieldSize(4, queryDataSize(q));
  return n;
}

size_t privilegeSize(const std::string& database, Privilege p) {
  return bytesFieldSize(1, database.size()) + intFieldSize(2, static_cast<int32_t>(p));
}

size_t userSize(const UserInfo& u) {
  size_t n = bytesFieldSize(1, u.Name.size()) + bytesFieldSize(2, u.Hash.size()) + uintFieldSize(3, u.Admin ? 1 : 0);
  if (u.Privileges) {
    for (const auto& [database, p] : *u.Privileges) n += bytesFieldSize(4, privilegeSize(database, p));
  }
  return n;
}

// ---- writing ----

void writeShard(Writer& w, const ShardInfo& s) {
  w.message(5, shardSize(s));
  w.uintField(1, s.ID);
  for (const ShardOwner& o : s.Owners) {
    w.message(3, uintFieldSize(1, o.NodeID));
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
  size_t size = uintFieldSize(1, Term) + uintFieldSize(2, Index) + uintFieldSize(3, ClusterID) + uintFieldSize(7, 0) +
                uintFieldSize(8, MaxShardGroupID) + uintFieldSize(9, MaxShardID);
  for (const DatabaseInfo& db : Databases) size += bytesFieldSize(5, databaseSize(db));
  for (const UserInfo& u : Users) size += bytesFieldSize(6, userSize(u));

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
