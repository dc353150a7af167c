// The snapshot form of the base state, written straight from the records.
// The state is the bulk of every snapshot (its shard groups above all), and
// building the generated messages first costs several times what writing
// them does; these bytes are exactly those the runtime writes for the same
// messages: fields in number order, every field the message form sets.
//
// Every embedded message that holds further messages is sized once, in a
// first walk that records the sizes in the order the writing meets them;
// the second walk writes into output of the exact size.
#include "services/meta/encoding_direct.h"

#include <algorithm>
#include <limits>
#include <string>

namespace korvand::services::meta {
namespace {

using protowire::bytesFieldSize;
using protowire::intFieldSize;
using protowire::SizeCache;
using protowire::uintFieldSize;
using protowire::Writer;

// `MarshalTime` without the call for the instants a state holds; the same
// value for every instant.
int64_t wireTime(Time t) {
  constexpr int64_t kSafeSeconds = 9'000'000'000;  // whole nanoseconds fit in int64
  if (t.isZero()) return 0;
  if (t.unixSeconds() > -kSafeSeconds && t.unixSeconds() < kSafeSeconds) {
    return t.unixSeconds() * 1'000'000'000 + t.nanos();
  }
  return t.unixNanos();
}

// The message holds an unsigned 32-bit count; see the message form.
uint32_t replicaToWire(int64_t replicaN) {
  return static_cast<uint32_t>(std::clamp<int64_t>(replicaN, 0, std::numeric_limits<uint32_t>::max()));
}

// ---- sizing: messages with embedded messages of their own record their
// size in the cache, in the order they are written ----

size_t ownerSize(const ShardOwner& o) { return uintFieldSize(1, o.NodeID); }

size_t shardSize(const ShardInfo& s) {
  size_t n = uintFieldSize(1, s.ID);
  for (const ShardOwner& o : s.Owners) n += bytesFieldSize(3, ownerSize(o));
  return n;
}

size_t sizeGroup(const ShardGroupInfo& g, SizeCache& sizes) {
  size_t n = uintFieldSize(1, g.ID) + intFieldSize(2, wireTime(g.StartTime)) + intFieldSize(3, wireTime(g.EndTime)) +
             intFieldSize(4, wireTime(g.DeletedAt));
  for (const ShardInfo& s : g.Shards) n += bytesFieldSize(5, shardSize(s));
  if (g.Truncated()) n += intFieldSize(6, wireTime(g.TruncatedAt));
  return sizes.add(n);
}

size_t subscriptionSize(const SubscriptionInfo& s) {
  size_t n = bytesFieldSize(1, s.Name.size()) + bytesFieldSize(2, s.Mode.size());
  for (const std::string& d : s.Destinations) n += bytesFieldSize(3, d.size());
  return n;
}

size_t sizePolicy(const RetentionPolicyInfo& rp, SizeCache& sizes) {
  size_t slot = sizes.reserve();
  size_t n = bytesFieldSize(1, rp.Name.size()) + intFieldSize(2, rp.Duration) + intFieldSize(3, rp.ShardGroupDuration) +
             uintFieldSize(4, replicaToWire(rp.ReplicaN));
  for (const ShardGroupInfo& g : rp.ShardGroups) n += bytesFieldSize(5, sizeGroup(g, sizes));
  for (const SubscriptionInfo& s : rp.Subscriptions) n += bytesFieldSize(6, subscriptionSize(s));
  sizes.set(slot, n);
  return n;
}

size_t queryDataSize(const ContinuousQueryInfo& q) { return bytesFieldSize(1, q.Name.size()) + bytesFieldSize(2, q.Query.size()); }

size_t sizeDatabase(const DatabaseInfo& db, SizeCache& sizes) {
  size_t slot = sizes.reserve();
  size_t n = bytesFieldSize(1, db.Name.size()) + bytesFieldSize(2, db.DefaultRetentionPolicy.size());
  for (const RetentionPolicyInfo& rp : db.RetentionPolicies) n += bytesFieldSize(3, sizePolicy(rp, sizes));
  for (const ContinuousQueryInfo& q : db.ContinuousQueries) n += bytesFieldSize(4, queryDataSize(q));
  sizes.set(slot, n);
  return n;
}

size_t privilegeSize(const std::string& database, Privilege p) {
  return bytesFieldSize(1, database.size()) + intFieldSize(2, static_cast<int32_t>(p));
}

size_t sizeUser(const UserInfo& u, SizeCache& sizes) {
  size_t n = bytesFieldSize(1, u.Name.size()) + bytesFieldSize(2, u.Hash.size()) + uintFieldSize(3, u.Admin ? 1 : 0);
  if (u.Privileges) {
    for (const auto& [database, p] : *u.Privileges) n += bytesFieldSize(4, privilegeSize(database, p));
  }
  return sizes.add(n);
}

// ---- writing, taking the sizes back in the same order ----

void writeShard(Writer& w, const ShardInfo& s) {
  w.message(5, shardSize(s));
  w.uintField(1, s.ID);
  for (const ShardOwner& o : s.Owners) {
    w.message(3, ownerSize(o));
    w.uintField(1, o.NodeID);
  }
}

void writeGroup(Writer& w, const ShardGroupInfo& g, SizeCache& sizes) {
  w.message(5, sizes.take());
  w.uintField(1, g.ID);
  w.intField(2, wireTime(g.StartTime));
  w.intField(3, wireTime(g.EndTime));
  w.intField(4, wireTime(g.DeletedAt));
  for (const ShardInfo& s : g.Shards) writeShard(w, s);
  if (g.Truncated()) w.intField(6, wireTime(g.TruncatedAt));
}

void writePolicy(Writer& w, const RetentionPolicyInfo& rp, SizeCache& sizes) {
  w.message(3, sizes.take());
  w.bytesField(1, rp.Name);
  w.intField(2, rp.Duration);
  w.intField(3, rp.ShardGroupDuration);
  w.uintField(4, replicaToWire(rp.ReplicaN));
  for (const ShardGroupInfo& g : rp.ShardGroups) writeGroup(w, g, sizes);
  for (const SubscriptionInfo& s : rp.Subscriptions) {
    w.message(6, subscriptionSize(s));
    w.bytesField(1, s.Name);
    w.bytesField(2, s.Mode);
    for (const std::string& d : s.Destinations) w.bytesField(3, d);
  }
}

void writeDatabase(Writer& w, const DatabaseInfo& db, SizeCache& sizes) {
  w.message(5, sizes.take());
  w.bytesField(1, db.Name);
  w.bytesField(2, db.DefaultRetentionPolicy);
  for (const RetentionPolicyInfo& rp : db.RetentionPolicies) writePolicy(w, rp, sizes);
  for (const ContinuousQueryInfo& q : db.ContinuousQueries) {
    w.message(4, queryDataSize(q));
    w.bytesField(1, q.Name);
    w.bytesField(2, q.Query);
  }
}

void writeUser(Writer& w, const UserInfo& u, SizeCache& sizes) {
  w.message(6, sizes.take());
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

BaseStateEncoding::BaseStateEncoding(const Data& data) : data_(data) {
  size_ = uintFieldSize(1, data.Term) + uintFieldSize(2, data.Index) + uintFieldSize(3, data.ClusterID) +
          uintFieldSize(7, 0) + uintFieldSize(8, data.MaxShardGroupID) + uintFieldSize(9, data.MaxShardID);
  for (const DatabaseInfo& db : data.Databases) size_ += bytesFieldSize(5, sizeDatabase(db, sizes_));
  for (const UserInfo& u : data.Users) size_ += bytesFieldSize(6, sizeUser(u, sizes_));
}

void BaseStateEncoding::write(Writer& w) {
  w.uintField(1, data_.Term);
  w.uintField(2, data_.Index);
  w.uintField(3, data_.ClusterID);
  for (const DatabaseInfo& db : data_.Databases) writeDatabase(w, db, sizes_);
  for (const UserInfo& u : data_.Users) writeUser(w, u, sizes_);
  w.uintField(7, 0);
  w.uintField(8, data_.MaxShardGroupID);
  w.uintField(9, data_.MaxShardID);
}

Result<std::string> Data::MarshalBinary() const {
  BaseStateEncoding encoding(*this);
  return protowire::writeExactly(encoding.size(), [&](Writer& w) { encoding.write(w); });
}

}  // namespace korvand::services::meta
