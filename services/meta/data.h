// The base metadata model: databases with their retention policies, shard
// groups, shards, continuous queries and subscriptions, and the base users.
//
// The model is plain values with no locks and no tasks. Every operation works
// in place on a `Data` the caller owns; the meta store applies each command to
// a private deep copy and publishes the copy only on success, so an operation
// that fails may leave its copy half-changed. Nothing here reads the clock:
// operations that stamp or compare against "now" take it as an argument, so
// every replica applying the same command computes the same state.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvanql/privilege.h"
#include "pkg/errors/errors.h"
#include "pkg/timeutil/time.h"
#include "services/meta/cow_vector.h"
#include "services/meta/errors.h"
#include "services/meta/named_records.h"
#include "services/meta/user.h"

namespace korvand::services::meta {

using timeutil::Time;
using korvanql::Privilege;
// Durations of the model are signed nanosecond counts.
using Nanos = int64_t;

inline constexpr Nanos kHour = 3'600'000'000'000;
inline constexpr Nanos kDay = 24 * kHour;

// The shard-group duration a policy gets for a requested shard-group duration
// (0: not requested) and its retention duration (0: forever).
Nanos normalisedShardDuration(Nanos requested, Nanos duration);

// ---- Shards and shard groups ----

struct ShardOwner {
  uint64_t NodeID = 0;
  bool operator==(const ShardOwner&) const = default;
};

struct ShardInfo {
  uint64_t ID = 0;
  std::vector<ShardOwner> Owners;

  bool OwnedBy(uint64_t nodeID) const;
  // Decodes one shard record; on failure the record is left as it was.
  Error UnmarshalBinary(std::string_view data);
  ShardInfo clone() const { return *this; }
  bool operator==(const ShardInfo&) const = default;
};

// Anything a shard is chosen for.
class hashIDer {
 public:
  virtual ~hashIDer() = default;
  virtual uint64_t HashID() const = 0;
};

struct ShardGroupInfo {
  uint64_t ID = 0;
  Time StartTime;  // included
  Time EndTime;    // excluded
  Time DeletedAt;  // unset while live
  std::vector<ShardInfo> Shards;
  Time TruncatedAt;  // unset when not truncated

  bool Contains(Time t) const;
  bool Overlaps(Time min, Time max) const;
  bool Deleted() const { return !DeletedAt.isZero(); }
  bool Truncated() const { return !TruncatedAt.isZero(); }
  // The shard chosen for `value`; none for a group without shards.
  std::optional<ShardInfo> ShardFor(const hashIDer& value) const;
  ShardGroupInfo clone() const { return *this; }
  bool operator==(const ShardGroupInfo&) const = default;
};

// The order of a policy's shard groups: ascending effective end (`TruncatedAt`
// when set, else `EndTime`), then ascending start. Not stable.
bool shardGroupLess(const ShardGroupInfo& a, const ShardGroupInfo& b);
void sortShardGroups(std::vector<ShardGroupInfo>& groups);
void sortShardGroups(CowVector<ShardGroupInfo>& groups);

// ---- Retention policies ----

struct SubscriptionInfo {
  std::string Name;
  std::string Mode;
  std::vector<std::string> Destinations;
  bool operator==(const SubscriptionInfo&) const = default;
};

struct RetentionPolicyInfo;

// The requested values of a new retention policy.
struct RetentionPolicySpec {
  std::string Name;                   // empty: not requested
  std::optional<int64_t> ReplicaN;
  std::optional<Nanos> Duration;      // a present 0 requests "forever"
  Nanos ShardGroupDuration = 0;       // 0: not requested

  RetentionPolicyInfo NewRetentionPolicyInfo() const;
  bool Matches(const RetentionPolicyInfo* rpi) const;
  Result<std::string> MarshalBinary() const;
  // Sets only the fields the message carries; on failure nothing changes.
  Error UnmarshalBinary(std::string_view data);
  bool operator==(const RetentionPolicySpec&) const = default;
};

// Requested changes to an existing policy; an absent field is left alone.
struct RetentionPolicyUpdate {
  std::optional<std::string> Name;
  std::optional<Nanos> Duration;
  std::optional<int64_t> ReplicaN;
  std::optional<Nanos> ShardGroupDuration;

  void SetName(std::string v) { Name = std::move(v); }
  void SetDuration(Nanos v) { Duration = v; }
  void SetReplicaN(int64_t v) { ReplicaN = v; }
  void SetShardGroupDuration(Nanos v) { ShardGroupDuration = v; }
};

struct RetentionPolicyInfo {
  std::string Name;
  int64_t ReplicaN = 0;
  Nanos Duration = 0;  // 0 keeps data forever
  Nanos ShardGroupDuration = 0;
  // Shared by copies of the policy until one of them changes it.
  CowVector<ShardGroupInfo> ShardGroups;
  std::vector<SubscriptionInfo> Subscriptions;

  // The first live group containing `t` that is not truncated at or before it.
  ShardGroupInfo* ShardGroupByTimestamp(Time t);
  const ShardGroupInfo* ShardGroupByTimestamp(Time t) const;
  // Live groups whose end plus the policy's duration lies before `now`.
  std::vector<ShardGroupInfo*> ExpiredShardGroups(Time now);
  std::vector<ShardGroupInfo*> DeletedShardGroups();
  // A new policy from this one with the requested values of `spec` applied.
  RetentionPolicyInfo Apply(const RetentionPolicySpec& spec) const;

  Result<std::string> MarshalBinary() const;
  Error UnmarshalBinary(std::string_view data);
  RetentionPolicyInfo clone() const { return *this; }
  bool operator==(const RetentionPolicyInfo&) const = default;
};

// ---- Databases ----

struct ContinuousQueryInfo {
  std::string Name;
  std::string Query;
  bool operator==(const ContinuousQueryInfo&) const = default;
};

struct DatabaseInfo {
  std::string Name;
  std::string DefaultRetentionPolicy;  // empty: none
  std::vector<RetentionPolicyInfo> RetentionPolicies;
  std::vector<ContinuousQueryInfo> ContinuousQueries;

  // The policy of that name; the empty name selects the default policy.
  RetentionPolicyInfo* RetentionPolicy(std::string_view name);
  const RetentionPolicyInfo* RetentionPolicy(std::string_view name) const;
  // Every shard of the live groups, once per ID, in no defined order.
  std::vector<ShardInfo> ShardInfos() const;
  DatabaseInfo clone() const { return *this; }
  bool operator==(const DatabaseInfo&) const = default;
};

// ---- Base users ----

using PrivilegeMap = std::map<std::string, Privilege, std::less<>>;

struct UserInfo final : User {
  std::string Name;
  std::string Hash;
  bool Admin = false;
  std::optional<PrivilegeMap> Privileges;  // absent until the first privilege is set

  UserInfo() = default;
  UserInfo(std::string name, std::string hash, bool admin) : Name(std::move(name)), Hash(std::move(hash)), Admin(admin) {}

  std::string ID() const override { return Name; }
  bool AuthorizeDatabase(Privilege privilege, std::string_view database) const;
  bool AuthorizeSeriesRead(std::string_view, std::string_view, const models::Tags&) const override { return true; }
  bool AuthorizeSeriesWrite(std::string_view, std::string_view, const models::Tags&) const override { return true; }
  bool AuthorizeUnrestricted() const override { return Admin; }
  bool IsOpen() const override { return true; }

  UserInfo clone() const { return *this; }
  bool operator==(const UserInfo& o) const {
    return Name == o.Name && Hash == o.Hash && Admin == o.Admin && Privileges == o.Privileges;
  }
};

// ---- The base state ----

struct ImportResult {
  std::map<uint64_t, uint64_t> ShardIDMap;  // old shard ID to new
  std::vector<std::string> Databases;       // names of the created databases
};

struct Data {
  uint64_t Term = 0;
  uint64_t Index = 0;
  uint64_t ClusterID = 0;
  // In the order created, found by name; copies share every database a
  // command leaves alone.
  NamedRecords<DatabaseInfo> Databases;
  std::vector<UserInfo> Users;
  uint64_t MaxShardGroupID = 0;
  uint64_t MaxShardID = 0;

  // Databases, retention policies, continuous queries, subscriptions.
  DatabaseInfo* Database(std::string_view name);
  const DatabaseInfo* Database(std::string_view name) const;
  std::vector<DatabaseInfo> CloneDatabases() const;
  Error CreateDatabase(std::string_view name);
  Error DropDatabase(std::string_view name);
  // Fails only for a missing database; no policy of that name gives nullptr.
  Result<RetentionPolicyInfo*> RetentionPolicy(std::string_view database, std::string_view name);
  Result<const RetentionPolicyInfo*> RetentionPolicy(std::string_view database, std::string_view name) const;
  // Normalises `rpi->ShardGroupDuration` in the caller's record first.
  Error CreateRetentionPolicy(std::string_view database, RetentionPolicyInfo* rpi, bool makeDefault);
  Error DropRetentionPolicy(std::string_view database, std::string_view name);
  Error UpdateRetentionPolicy(std::string_view database, std::string_view name, const RetentionPolicyUpdate& rpu,
                              bool makeDefault);
  Error CreateContinuousQuery(std::string_view database, std::string_view name, std::string_view query);
  Error DropContinuousQuery(std::string_view database, std::string_view name);
  Error CreateSubscription(std::string_view database, std::string_view rp, std::string_view name,
                           std::string_view mode, const std::vector<std::string>& destinations);
  Error DropSubscription(std::string_view database, std::string_view rp, std::string_view name);

  // Shard groups and shards.
  Result<std::vector<ShardGroupInfo>> ShardGroups(std::string_view database, std::string_view rp) const;
  Result<std::vector<ShardGroupInfo>> ShardGroupsByTimeRange(std::string_view database, std::string_view rp, Time min,
                                                             Time max) const;
  Result<ShardGroupInfo*> ShardGroupByTimestamp(std::string_view database, std::string_view rp, Time t);
  Result<const ShardGroupInfo*> ShardGroupByTimestamp(std::string_view database, std::string_view rp, Time t) const;
  Error CreateShardGroup(std::string_view database, std::string_view rp, Time t);
  Error DeleteShardGroup(std::string_view database, std::string_view rp, uint64_t id, Time now);
  void DropShard(uint64_t id, Time now);
  void TruncateShardGroups(Time t);

  // Base users.
  UserInfo* user(std::string_view name);
  const UserInfo* user(std::string_view name) const;
  const meta::User* User(std::string_view name) const { return user(name); }
  Error CreateUser(std::string_view name, std::string_view hash, bool admin);
  Error DropUser(std::string_view name);
  Error UpdateUser(std::string_view name, std::string_view hash);
  std::vector<UserInfo> CloneUsers() const { return Users; }
  Error SetPrivilege(std::string_view name, std::string_view database, Privilege p);
  Error SetAdminPrivilege(std::string_view name, bool admin);
  bool AdminUserExists() const { return adminUserExists_; }
  // The stored map (absent when no privilege was ever set).
  Result<const std::optional<PrivilegeMap>*> UserPrivileges(std::string_view name) const;
  Result<Privilege> UserPrivilege(std::string_view name, std::string_view database) const;
  bool hasAdminUser() const;

  // Imports one database of `other` (or, with an empty `backupDB`, all but
  // "_internal") with fresh shard-group and shard IDs and no shard owners.
  Result<ImportResult> ImportData(const Data& other, std::string_view backupDB, std::string_view restoreDB,
                                  std::string_view backupRP, std::string_view restoreRP);

  // Encoding of the whole base state; on a failed decode nothing changes.
  Result<std::string> MarshalBinary() const;
  Error UnmarshalBinary(std::string_view data);
  Data Clone() const;

  bool operator==(const Data& o) const {
    return Term == o.Term && Index == o.Index && ClusterID == o.ClusterID && Databases == o.Databases &&
           Users == o.Users && adminUserExists_ == o.adminUserExists_ && MaxShardGroupID == o.MaxShardGroupID &&
           MaxShardID == o.MaxShardID;
  }

 private:
  Error importOneDB(const Data& other, std::string_view backupDB, std::string_view restoreDB,
                    std::string_view backupRP, std::string_view restoreRP, ImportResult& result,
                    std::string& created);

  // Derived: whether some base user is an administrator. Never encoded.
  bool adminUserExists_ = false;
};

// Points in time as signed Unix nanoseconds, 0 standing for unset.
int64_t MarshalTime(Time t);
Time UnmarshalTime(int64_t nanos);

}  // namespace korvand::services::meta
