// Shard groups and shards: time rules, order, lookups and the base
// operations that create, delete, drop and truncate.
#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>

#include "services/meta/data.h"

namespace korvand::services::meta {
namespace {

// The latest instant a shard group may end at: 2^63 - 1 ns after the epoch.
// Ends computed past 2^63 - 2 ns are clamped to it.
constexpr int64_t kMaxEndNanos = std::numeric_limits<int64_t>::max();
constexpr int64_t kMaxNanoTime = kMaxEndNanos - 1;

// The instant at which a group stops taking data, used for ordering: a group from 1 h to 2 h
// truncated at 1 h 30 min counts as ending at 1 h 30 min.
Time effectiveEnd(const ShardGroupInfo& g) { return g.Truncated() ? g.TruncatedAt : g.EndTime; }

// The policy that a lookup of `Data` works on, with its two failures.
template <typename DataT>
auto findPolicy(DataT& data, std::string_view database, std::string_view rp)
    -> Result<std::remove_reference_t<decltype(*data.RetentionPolicy(database, rp))>> {
  // There are two ways to fail: the lookup's own error, and a null policy, which becomes an error
  // here so that callers can dereference the result. The pointer is const or not according to
  // `data`.
  auto rpi = data.RetentionPolicy(database, rp);
  if (!rpi) return fail(rpi.error());
  if (*rpi == nullptr) return fail(errorf("retention policy not found: {}", rp));
  return *rpi;
}

}  // namespace

// ---- One group ----

bool ShardGroupInfo::Contains(Time t) const { return !t.before(StartTime) && t.before(EndTime); }

// `max` is inclusive while the group's end is not: a group from 1 h to 2 h overlaps a range ending
// exactly at 1 h, but not one starting at 2 h.
bool ShardGroupInfo::Overlaps(Time min, Time max) const { return !StartTime.after(max) && EndTime.after(min); }

std::optional<ShardInfo> ShardGroupInfo::ShardFor(const hashIDer& value) const {
  // The empty case must come first, as the modulo below would divide by zero. With three shards a
  // hash of 7 picks index 1, so the order and number of shards decide where a value belongs.
  if (Shards.empty()) return std::nullopt;
  if (Shards.size() == 1) return Shards[0];
  return Shards[value.HashID() % Shards.size()];
}

bool ShardInfo::OwnedBy(uint64_t nodeID) const {
  return std::any_of(Owners.begin(), Owners.end(), [&](const ShardOwner& o) { return o.NodeID == nodeID; });
}

bool shardGroupLess(const ShardGroupInfo& a, const ShardGroupInfo& b) {
  // Equal ends are ordered by start. A truncated group comes before a later one over the same
  // range: truncated at 1 h 30 min, it sorts ahead of the one ending at 2 h.
  Time ea = effectiveEnd(a), eb = effectiveEnd(b);
  if (ea == eb) return a.StartTime.before(b.StartTime);
  return ea.before(eb);
}

void sortShardGroups(std::vector<ShardGroupInfo>& groups) { std::sort(groups.begin(), groups.end(), shardGroupLess); }
void sortShardGroups(CowVector<ShardGroupInfo>& groups) { sortShardGroups(groups.mutableItems()); }

// ---- Groups of one policy ----

// The const lookup is the one that walks: walking the groups of a changeable
// policy would make them its own for nothing.
const ShardGroupInfo* RetentionPolicyInfo::ShardGroupByTimestamp(Time t) const {
  for (const auto& g : ShardGroups) {
    // A group truncated at 1 h 30 min still answers for 1 h 20 min but not for 1 h 30 min itself,
    // which leaves that instant to another group. The first match in list order wins.
    if (g.Contains(t) && !g.Deleted() && (!g.Truncated() || t.before(g.TruncatedAt))) return &g;
  }
  return nullptr;
}

ShardGroupInfo* RetentionPolicyInfo::ShardGroupByTimestamp(Time t) {
  const ShardGroupInfo* found = std::as_const(*this).ShardGroupByTimestamp(t);
  if (found == nullptr) return nullptr;
  // The position is carried over, not the pointer: changeable access may give the policy its own
  // copy of the list, and `found` would not point into that.
  return &ShardGroups[static_cast<size_t>(found - std::as_const(ShardGroups).items().data())];
}

std::vector<ShardGroupInfo*> RetentionPolicyInfo::ExpiredShardGroups(Time now) {
  std::vector<ShardGroupInfo*> out;
  // A zero duration means that data is kept forever, so nothing expires.
  if (Duration == 0) return out;
  for (auto& g : ShardGroups) {
    // Expiry counts from the full end, even for a truncated group, and is strict: with a duration
    // of 24 h, a group ending at 2 h expires just after 26 h.
    if (!g.Deleted() && g.EndTime.add(Duration).before(now)) out.push_back(&g);
  }
  return out;
}

std::vector<ShardGroupInfo*> RetentionPolicyInfo::DeletedShardGroups() {
  std::vector<ShardGroupInfo*> out;
  for (auto& g : ShardGroups) {
    if (g.Deleted()) out.push_back(&g);
  }
  return out;
}

// ---- Lookups and changes of Data ----

Result<std::vector<ShardGroupInfo>> Data::ShardGroups(std::string_view database, std::string_view rp) const {
  auto rpi = findPolicy(*this, database, rp);
  if (!rpi) return fail(rpi.error());
  std::vector<ShardGroupInfo> out;
  for (const auto& g : (*rpi)->ShardGroups) {
    if (!g.Deleted()) out.push_back(g);
  }
  return out;
}

Result<std::vector<ShardGroupInfo>> Data::ShardGroupsByTimeRange(std::string_view database, std::string_view rp,
                                                                 Time min, Time max) const {
  auto rpi = findPolicy(*this, database, rp);
  if (!rpi) return fail(rpi.error());
  std::vector<ShardGroupInfo> out;
  for (const auto& g : (*rpi)->ShardGroups) {
    // `Overlaps` ignores truncation, so a truncated group is still returned for times after its
    // cut but before its end.
    if (!g.Deleted() && g.Overlaps(min, max)) out.push_back(g);
  }
  return out;
}

Result<ShardGroupInfo*> Data::ShardGroupByTimestamp(std::string_view database, std::string_view rp, Time t) {
  auto rpi = findPolicy(*this, database, rp);
  if (!rpi) return fail(rpi.error());
  // When no group covers `t`, the result is a null pointer and not an error.
  return (*rpi)->ShardGroupByTimestamp(t);
}

Result<const ShardGroupInfo*> Data::ShardGroupByTimestamp(std::string_view database, std::string_view rp,
                                                          Time t) const {
  auto rpi = findPolicy(*this, database, rp);
  if (!rpi) return fail(rpi.error());
  return (*rpi)->ShardGroupByTimestamp(t);
}

Error Data::CreateShardGroup(std::string_view database, std::string_view rp, Time t) {
  auto found = findPolicy(*this, database, rp);
  if (!found) return found.error();
  RetentionPolicyInfo& rpi = **found;
  // A usable group for `t` counts as success, so repeating a call adds no group and uses up no
  // IDs.
  if (std::as_const(rpi).ShardGroupByTimestamp(t) != nullptr) return {};

  ShardGroupInfo g;
  g.ID = ++MaxShardGroupID;
  // With a group duration of one hour, 01:20 gives a group from 01:00 to 02:00. After a truncation
  // the new group can therefore span the same range as the truncated one.
  g.StartTime = t.truncate(rpi.ShardGroupDuration);
  g.EndTime = g.StartTime.add(rpi.ShardGroupDuration);
  if (g.EndTime.after(Time::fromUnixNanos(kMaxNanoTime))) g.EndTime = Time::fromUnixNanos(kMaxEndNanos);
  g.Shards.push_back(ShardInfo{++MaxShardID, {}});

  rpi.ShardGroups.push_back(std::move(g));
  // Lookup by time takes the first match, so the order matters: the truncated group comes first
  // and keeps the times before its cut, and the new one gets the rest.
  sortShardGroups(rpi.ShardGroups);
  return {};
}

Error Data::DeleteShardGroup(std::string_view database, std::string_view rp, uint64_t id, Time now) {
  auto rpi = findPolicy(*this, database, rp);
  if (!rpi) return rpi.error();
  for (auto& g : (*rpi)->ShardGroups) {
    if (g.ID == id) {
      // Deleting only marks the group, which stays in the list. Deleting it again replaces the
      // time.
      g.DeletedAt = now;
      return {};
    }
  }
  return ErrShardGroupNotFound;
}

void Data::DropShard(uint64_t id, Time now) {
  // Found by a read-only walk, so that only the database holding the shard
  // is copied.
  for (size_t d = 0; d < Databases.size(); ++d) {
    const DatabaseInfo& db = std::as_const(Databases)[d];
    for (size_t r = 0; r < db.RetentionPolicies.size(); ++r) {
      const auto& groups = db.RetentionPolicies[r].ShardGroups;
      for (size_t g = 0; g < groups.size(); ++g) {
        const auto& shards = groups[g].Shards;
        auto it = std::find_if(shards.begin(), shards.end(), [&](const ShardInfo& s) { return s.ID == id; });
        if (it == shards.end()) continue;
        // Only offsets carry over from the read-only walk, because this access may copy the lists
        // that `groups` and `it` refer to.
        ShardGroupInfo& group = Databases[d].RetentionPolicies[r].ShardGroups[g];
        // Taken before the erase, while the count still includes the shard. A group that loses its
        // last shard is marked deleted but stays in the list.
        bool wasLast = group.Shards.size() == 1;
        group.Shards.erase(group.Shards.begin() + (it - shards.begin()));
        if (wasLast) group.DeletedAt = now;
        return;
      }
    }
  }
}

void Data::TruncateShardGroups(Time t) {
  // Groups that end by `t`, are deleted, or were cut earlier than `t` are left alone. A cut can
  // move back but not forward: one at 1 h 30 min moves for a `t` of 1 h 20 min and stays for 1 h
  // 40 min.
  auto truncates = [&](const ShardGroupInfo& g) {
    return t.before(g.EndTime) && !g.Deleted() && !(g.Truncated() && g.TruncatedAt.before(t));
  };
  // Only the databases and policies holding a group to truncate are copied.
  for (size_t d = 0; d < Databases.size(); ++d) {
    const DatabaseInfo& db = std::as_const(Databases)[d];
    for (size_t r = 0; r < db.RetentionPolicies.size(); ++r) {
      const auto& groups = db.RetentionPolicies[r].ShardGroups;
      if (std::none_of(groups.begin(), groups.end(), truncates)) continue;
      for (auto& g : Databases[d].RetentionPolicies[r].ShardGroups) {
        // A group starting at or after `t` is cut at its own start, so it no longer answers for
        // any instant and the cut never falls before the start.
        if (truncates(g)) g.TruncatedAt = t.after(g.StartTime) ? t : g.StartTime;
      }
    }
  }
}

}  // namespace korvand::services::meta
