// Databases, retention policies, continuous queries and subscriptions.
#include <algorithm>

#include "services/meta/data.h"
#include "services/meta/text.h"

namespace korvand::services::meta {
namespace {

// Edits the in-memory metadata records: databases, and the retention policies, continuous queries
// and subscriptions nested inside them. Mutators resolve the database first, usually through
// Data::Database, then the nested record by name, and report failure as an Error value. Policy
// shard durations pass through one normalising function on create, update, apply and match, so
// stored and requested values can be compared directly. Creating an identical database, policy or
// query again succeeds without change. Lookups return pointers into the lists themselves, so such
// a pointer must not be kept across a create or drop on the same list.
constexpr size_t kMaxNameLen = 255;
// kTwoDays and kHalfYear are thresholds on a policy's duration, while kSevenDays is a resulting
// shard group duration.
constexpr Nanos kTwoDays = 2 * kDay;
constexpr Nanos kSevenDays = 7 * kDay;
constexpr Nanos kHalfYear = 180 * kDay;

Error databaseNotFound(std::string_view name) { return errorf("database not found: {}", name); }
Error retentionPolicyNotFound(std::string_view name) { return errorf("retention policy not found: {}", name); }

// Removes the first element whose name is `name`; later ones keep their order.
template <typename T>
void eraseFirstNamed(std::vector<T>& list, std::string_view name) {
  auto it = std::find_if(list.begin(), list.end(), [&](const T& v) { return v.Name == name; });
  if (it != list.end()) list.erase(it);
}

// T also deduces to a const list, which then yields a const iterator. A missing name gives the
// list's own end(), so callers compare against the same list before dereferencing.
template <typename T>
auto findNamed(T& list, std::string_view name) {
  return std::find_if(list.begin(), list.end(), [&](const auto& v) { return v.Name == name; });
}

}  // namespace

// Zero means "not requested" and selects a value from the policy duration; a nonzero request is
// kept but raised to at least one hour, so 30 minutes or -1 both become one hour.
Nanos normalisedShardDuration(Nanos requested, Nanos duration) {
  if (requested != 0) return std::max(requested, kHour);
  // Zero duration means keep forever and must be caught here, or the next test would give it
  // one-hour groups. With 180 days the result is seven days, with 179 days it is one day.
  if (duration == 0 || duration >= kHalfYear) return kSevenDays;
  if (duration < kTwoDays) return kHour;
  return kDay;
}

// ---- Lookups ----

DatabaseInfo* Data::Database(std::string_view name) { return Databases.named(name); }

const DatabaseInfo* Data::Database(std::string_view name) const { return Databases.named(name); }

// An empty name stands for the default policy. The result is null when no default is set or when
// no policy in the list has the name.
RetentionPolicyInfo* DatabaseInfo::RetentionPolicy(std::string_view name) {
  if (name.empty()) name = DefaultRetentionPolicy;
  if (name.empty()) return nullptr;
  auto it = findNamed(RetentionPolicies, name);
  return it == RetentionPolicies.end() ? nullptr : &*it;
}

const RetentionPolicyInfo* DatabaseInfo::RetentionPolicy(std::string_view name) const {
  // The cast is sound because the non-const overload only reads, and the result becomes const
  // again on return.
  return const_cast<DatabaseInfo*>(this)->RetentionPolicy(name);
}

// There are two distinct misses: an unknown database is an error, while an unknown policy is a
// successful result holding null. Callers have to test both before dereferencing.
Result<RetentionPolicyInfo*> Data::RetentionPolicy(std::string_view database, std::string_view name) {
  DatabaseInfo* di = Database(database);
  if (di == nullptr) return fail(databaseNotFound(database));
  return di->RetentionPolicy(name);
}

Result<const RetentionPolicyInfo*> Data::RetentionPolicy(std::string_view database, std::string_view name) const {
  return const_cast<Data*>(this)->RetentionPolicy(database, name);
}

std::vector<DatabaseInfo> Data::CloneDatabases() const { return {Databases.begin(), Databases.end()}; }

// Collects shards over all policies, skipping deleted groups. The map keeps the first shard seen
// for an ID and sorts by ID, so shards 7, 3, 7 come out as 3, 7.
std::vector<ShardInfo> DatabaseInfo::ShardInfos() const {
  std::map<uint64_t, const ShardInfo*> byID;
  for (const auto& rp : RetentionPolicies) {
    for (const auto& group : rp.ShardGroups) {
      if (group.Deleted()) continue;
      for (const auto& shard : group.Shards) byID.emplace(shard.ID, &shard);
    }
  }
  std::vector<ShardInfo> out;
  out.reserve(byID.size());
  for (const auto& [id, shard] : byID) out.push_back(*shard);
  return out;
}

// ---- Databases ----

Error Data::CreateDatabase(std::string_view name) {
  if (name.empty()) return ErrDatabaseNameRequired;
  // The limit counts bytes, not characters, so a name in a multi-byte encoding reaches it sooner.
  if (name.size() > kMaxNameLen) return ErrNameTooLong;
  // An existing database is left with its policies and queries intact, and the call still
  // succeeds.
  if (Database(name) != nullptr) return {};
  DatabaseInfo di;
  di.Name = std::string(name);
  Databases.push_back(std::move(di));
  return {};
}

Error Data::DropDatabase(std::string_view name) {
  size_t at = Databases.find(name);
  if (at == Databases.npos) return {};
  Databases.eraseAt(at);
  // Grants are keyed by database name, so one left behind would apply to a later database created
  // under the same name.
  for (auto& u : Users) {
    if (!u.Privileges) continue;
    if (auto p = u.Privileges->find(name); p != u.Privileges->end()) u.Privileges->erase(p);
  }
  return {};
}

// ---- Retention policies ----

Error Data::CreateRetentionPolicy(std::string_view database, RetentionPolicyInfo* rpi, bool makeDefault) {
  if (rpi == nullptr) return ErrRetentionPolicyRequired;
  if (rpi->Name.empty()) return ErrRetentionPolicyNameRequired;
  if (rpi->Name.size() > kMaxNameLen) return ErrNameTooLong;
  if (rpi->ReplicaN < 1) return ErrReplicationFactorTooLow;

  // This writes into the caller's record, and it must precede both the duration check and the
  // comparison with an existing policy, which need the final value.
  rpi->ShardGroupDuration = normalisedShardDuration(rpi->ShardGroupDuration, rpi->Duration);
  // A 30-minute duration with no shard request gets one-hour groups above and is refused here.
  // Zero, meaning forever, is exempt.
  if (rpi->Duration > 0 && rpi->Duration < rpi->ShardGroupDuration) return ErrIncompatibleDurations;

  DatabaseInfo* di = Database(database);
  if (di == nullptr) return databaseNotFound(database);

  if (const RetentionPolicyInfo* existing = di->RetentionPolicy(rpi->Name)) {
    // A repeated request for 7 days and shard duration 0 was already normalised to one day, so it
    // equals the stored policy and is not taken for a conflict.
    if (existing->ReplicaN != rpi->ReplicaN || existing->Duration != rpi->Duration ||
        existing->ShardGroupDuration != rpi->ShardGroupDuration) {
      return ErrRetentionPolicyExists;
    }
    // Creation does not move the default onto a policy that already exists; UpdateRetentionPolicy
    // can do that.
    if (makeDefault && di->DefaultRetentionPolicy != rpi->Name) return ErrRetentionPolicyConflict;
    return {};
  }

  di->RetentionPolicies.push_back(*rpi);
  if (makeDefault) di->DefaultRetentionPolicy = rpi->Name;
  return {};
}

Error Data::DropRetentionPolicy(std::string_view database, std::string_view name) {
  if (DatabaseInfo* di = Database(database)) eraseFirstNamed(di->RetentionPolicies, name);
  return {};
}

// Changes only the fields set in the update. All checks come before the first write, so a refused
// update leaves the policy and the default untouched.
Error Data::UpdateRetentionPolicy(std::string_view database, std::string_view name, const RetentionPolicyUpdate& rpu,
                                  bool makeDefault) {
  DatabaseInfo* di = Database(database);
  if (di == nullptr) return databaseNotFound(database);
  RetentionPolicyInfo* rpi = di->RetentionPolicy(name);
  if (rpi == nullptr) return retentionPolicyNotFound(name);

  // The name comparison lets an update carry the policy's current name without clashing with
  // itself.
  if (rpu.Name && *rpu.Name != name && di->RetentionPolicy(*rpu.Name) != nullptr) {
    return ErrRetentionPolicyNameExists;
  }
  if (rpu.Duration && *rpu.Duration != 0 && *rpu.Duration < kHour) return ErrRetentionPolicyDurationTooLow;
  if (rpu.Duration && *rpu.Duration > 0) {
    // The new duration is measured against the shard duration that will hold afterwards: the
    // requested one if given, otherwise the stored one.
    Nanos shard = rpu.ShardGroupDuration ? *rpu.ShardGroupDuration : rpi->ShardGroupDuration;
    if (*rpu.Duration < shard) return ErrIncompatibleDurations;
  }
  // Covers the opposite case, where only the shard duration changes and the stored duration has to
  // accommodate it.
  if (!rpu.Duration && rpi->Duration > 0 && rpu.ShardGroupDuration && rpi->Duration < *rpu.ShardGroupDuration) {
    return ErrIncompatibleDurations;
  }

  if (rpu.Name) rpi->Name = *rpu.Name;
  if (rpu.Duration) rpi->Duration = *rpu.Duration;
  if (rpu.ReplicaN) rpi->ReplicaN = *rpu.ReplicaN;
  // Duration was assigned first because a shard request of 0 is derived from the new duration: 2
  // days yields one-day groups. Without a shard request the stored value stays.
  if (rpu.ShardGroupDuration) rpi->ShardGroupDuration = normalisedShardDuration(*rpu.ShardGroupDuration, rpi->Duration);

  if (makeDefault && di->DefaultRetentionPolicy != rpi->Name) di->DefaultRetentionPolicy = rpi->Name;
  return {};
}

// Unset spec fields fall back to this policy, except the shard duration, which is derived afresh.
// Shard groups and subscriptions are not carried over.
RetentionPolicyInfo RetentionPolicyInfo::Apply(const RetentionPolicySpec& spec) const {
  RetentionPolicyInfo rp;
  rp.Name = spec.Name.empty() ? Name : spec.Name;
  rp.ReplicaN = spec.ReplicaN.value_or(ReplicaN);
  rp.Duration = spec.Duration.value_or(Duration);
  rp.ShardGroupDuration = normalisedShardDuration(spec.ShardGroupDuration, rp.Duration);
  return rp;
}

RetentionPolicyInfo RetentionPolicySpec::NewRetentionPolicyInfo() const {
  RetentionPolicyInfo autogen;
  autogen.Name = "autogen";
  autogen.ReplicaN = 1;
  return autogen.Apply(*this);
}

// Unset name, duration and replica count match anything. The shard duration is always compared,
// with 0 standing for the value derived from the policy's own duration.
bool RetentionPolicySpec::Matches(const RetentionPolicyInfo* rpi) const {
  if (rpi == nullptr) return false;
  if (!Name.empty() && Name != rpi->Name) return false;
  if (Duration && *Duration != rpi->Duration) return false;
  if (ReplicaN && *ReplicaN != rpi->ReplicaN) return false;
  return normalisedShardDuration(ShardGroupDuration, rpi->Duration) == rpi->ShardGroupDuration;
}

// ---- Continuous queries ----

Error Data::CreateContinuousQuery(std::string_view database, std::string_view name, std::string_view query) {
  DatabaseInfo* di = Database(database);
  if (di == nullptr) return databaseNotFound(database);
  if (auto it = findNamed(di->ContinuousQueries, name); it != di->ContinuousQueries.end()) {
    // A repeat that differs only in letter case counts as the same query, and the text stored
    // first is kept.
    if (toLowerUnicode(it->Query) == toLowerUnicode(query)) return {};
    return ErrContinuousQueryExists;
  }
  di->ContinuousQueries.push_back({std::string(name), std::string(query)});
  return {};
}

// A missing database or query counts as success, unlike DropSubscription, which reports both.
Error Data::DropContinuousQuery(std::string_view database, std::string_view name) {
  if (DatabaseInfo* di = Database(database)) eraseFirstNamed(di->ContinuousQueries, name);
  return {};
}

// ---- Subscriptions ----

Error Data::CreateSubscription(std::string_view database, std::string_view rp, std::string_view name,
                               std::string_view mode, const std::vector<std::string>& destinations) {
  // Every destination is validated before any lookup, so a bad URL is reported even when the
  // database does not exist, and nothing is stored.
  for (const auto& destination : destinations) {
    if (Error err = validateURL(destination)) return err;
  }
  auto rpi = RetentionPolicy(database, rp);
  if (!rpi) return rpi.error();
  if (*rpi == nullptr) return retentionPolicyNotFound(rp);
  // Names are unique within one policy only; the same subscription name may be used under another
  // policy.
  auto& subs = (*rpi)->Subscriptions;
  if (findNamed(subs, name) != subs.end()) return ErrSubscriptionExists;
  subs.push_back({std::string(name), std::string(mode), destinations});
  return {};
}

Error Data::DropSubscription(std::string_view database, std::string_view rp, std::string_view name) {
  auto rpi = RetentionPolicy(database, rp);
  if (!rpi) return rpi.error();
  if (*rpi == nullptr) return retentionPolicyNotFound(rp);
  auto& subs = (*rpi)->Subscriptions;
  auto it = findNamed(subs, name);
  if (it == subs.end()) return ErrSubscriptionNotFound;
  subs.erase(it);
  return {};
}

}  // namespace korvand::services::meta
