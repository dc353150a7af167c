// The cluster layout through the client: reads answered from the copy,
// writes as one replicated command each (read back from the copy, which
// already holds the change when the command returns), and the ping and
// join calls.
#include <algorithm>
#include <random>
#include <thread>

#include "korvanql/ast.h"
#include "meta/client/client.h"
#include "meta/internal/envelope.h"
#include "meta/internal/meta.pb.h"
#include "pkg/httpx/http.h"
#include "pkg/jsonio/reader.h"

namespace korvand::meta::client {
namespace {

using internal::CommandType;
using services::meta::kHour;
using services::meta::RetentionPolicySpec;

// Attempts of one join before giving up.
constexpr int kJoinAttempts = 11;

// A set duration other than 0 ("forever") must be at least an hour.
Error checkMinimumDuration(const RetentionPolicySpec& spec) {
  // Unset passes, 0 passes and exactly one hour passes; 30 minutes or a negative value fails.
  if (spec.Duration && *spec.Duration != 0 && *spec.Duration < kHour) {
    return services::meta::ErrRetentionPolicyDurationTooLow;
  }
  return {};
}

// Uses the aliasing constructor of the shared pointer: the result points at the part but counts as
// a reference to the whole owner, so a single database keeps its entire snapshot alive. The part
// must lie inside the owner. A null part gives a null result, so callers can test it for "not
// found".
template <typename T, typename Owner>
Shared<T> share(const std::shared_ptr<const Owner>& owner, const T* part) {
  if (part == nullptr) return nullptr;
  return Shared<T>(owner, part);
}

Error databaseNotFound(std::string_view name) { return errorf("database not found: {}", name); }

// The member pointer chooses which address is compared, so one loop serves both HTTP and TCP
// lookups. The match is returned as a copy and stays valid after the snapshot it came from is
// released; with duplicates the first one wins.
std::optional<NodeInfo> findNode(const std::vector<NodeInfo>& nodes, std::string_view address,
                                 std::string NodeInfo::*field) {
  for (const NodeInfo& node : nodes) {
    if (node.*field == address) return node;
  }
  return std::nullopt;
}

}  // namespace

// ---- reads ----

uint64_t Client::ClusterID() const { return data()->ClusterID; }

Result<NodeInfo> Client::DataNode(uint64_t id) const {
  // The named pointer pins one snapshot for the whole loop, even if the client swaps in a newer
  // copy meanwhile.
  DataPtr d = data();
  for (const NodeInfo& node : d->DataNodes) {
    if (node.ID == id) return node;
  }
  return fail(ErrNodeNotFound);
}

// The list belongs to the snapshot taken here, which the returned pointer keeps alive; call again
// to see later changes.
Shared<std::vector<NodeInfo>> Client::DataNodes() const {
  DataPtr d = data();
  return share(d, &d->DataNodes.items());
}

Result<NodeInfo> Client::DataNodeByHTTPHost(std::string_view address) const {
  auto node = findNode(data()->DataNodes, address, &NodeInfo::Host);
  if (!node) return fail(ErrNodeNotFound);
  return *node;
}

Result<NodeInfo> Client::DataNodeByTCPHost(std::string_view address) const {
  auto node = findNode(data()->DataNodes, address, &NodeInfo::TCPHost);
  if (!node) return fail(ErrNodeNotFound);
  return *node;
}

Shared<std::vector<NodeInfo>> Client::MetaNodes() const {
  DataPtr d = data();
  return share(d, &d->MetaNodes.items());
}

std::optional<NodeInfo> Client::MetaNodeByAddr(std::string_view address) const {
  return findNode(data()->MetaNodes, address, &NodeInfo::Host);
}

std::vector<uint64_t> Client::ShardPendingOwners(uint64_t shardID) const {
  std::vector<uint64_t> owners;
  for (const NodeInfo& node : data()->DataNodes) {
    // Pending ownership is recorded on the node, not on the shard, so each node's own list has to
    // be searched. An unknown shard gives an empty result, not an error.
    const auto& pending = node.PendingShardOwners;
    if (std::find(pending.begin(), pending.end(), shardID) != pending.end()) owners.push_back(node.ID);
  }
  return owners;
}

// An unknown name gives null from the current copy; unlike RetentionPolicy, this does not fetch a
// newer one first.
Shared<DatabaseInfo> Client::Database(std::string_view name) const {
  DataPtr d = data();
  return share(d, d->base().Database(name));
}

Shared<services::meta::NamedRecords<DatabaseInfo>> Client::Databases() const {
  DataPtr d = data();
  return share(d, &d->Databases);
}

// Has three outcomes: an error when the database is unknown even after a refresh, a null pointer
// when the database exists without that policy, and the policy itself. Callers must check both the
// result and the pointer.
Result<Shared<RetentionPolicyInfo>> Client::RetentionPolicy(std::string_view database, std::string_view name) {
  DataPtr d = data();
  const DatabaseInfo* db = d->base().Database(database);
  if (db == nullptr) {
    ensureLatest();
    // The database has to be looked up again in the new snapshot, and d replaced with it, because
    // the result is tied to d and must point into the same snapshot.
    d = data();
    db = d->base().Database(database);
  }
  if (db == nullptr) return fail(databaseNotFound(database));
  return share(d, db->RetentionPolicy(name));
}

std::vector<uint64_t> Client::ShardIDs() const {
  std::vector<uint64_t> ids;
  for (const DatabaseInfo& db : data()->Databases) {
    for (const RetentionPolicyInfo& rp : db.RetentionPolicies) {
      for (const ShardGroupInfo& group : rp.ShardGroups) {
        for (const ShardInfo& shard : group.Shards) ids.push_back(shard.ID);
      }
    }
  }
  // The nested walk yields ids in layout order, hence the sort. Shards of deleted groups are
  // included, since the walk does not test for deletion.
  std::sort(ids.begin(), ids.end());
  return ids;
}

namespace {

// The policy of exactly that name: an empty name is no name, not the default.
Result<const RetentionPolicyInfo*> exactPolicy(const Data& d, std::string_view database, std::string_view policy) {
  const DatabaseInfo* db = d.base().Database(database);
  if (db == nullptr) return fail(databaseNotFound(database));
  for (const RetentionPolicyInfo& rp : db->RetentionPolicies) {
    if (rp.Name == policy) return &rp;
  }
  return nullptr;
}

Result<std::vector<ShardGroupInfo>> liveGroupsOverlapping(const Data& d, std::string_view database,
                                                          std::string_view policy, Time min, Time max) {
  auto rp = exactPolicy(d, database, policy);
  if (!rp) return fail(rp.error());
  if (*rp == nullptr) return fail(errorf("retention policy not found: {}", policy));
  std::vector<ShardGroupInfo> groups;
  for (const ShardGroupInfo& group : (*rp)->ShardGroups) {
    // Groups are copied out, so the result does not depend on the snapshot. Deleted groups stay in
    // the layout and have to be passed over here.
    if (!group.Deleted() && group.Overlaps(min, max)) groups.push_back(group);
  }
  return groups;
}

}  // namespace

Result<std::vector<ShardGroupInfo>> Client::ShardGroupsByTimeRange(std::string_view database, std::string_view policy,
                                                                   Time min, Time max) const {
  // The temporary snapshot lives until the call returns, which is enough because the result holds
  // copies.
  return liveGroupsOverlapping(*data(), database, policy, min, max);
}

Result<std::vector<ShardInfo>> Client::ShardsByTimeRange(const korvanql::Sources& sources, Time min, Time max) const {
  // One snapshot serves all sources, so the shards come from a single state of the layout even if
  // the copy changes during the loop.
  DataPtr d = data();
  std::vector<ShardInfo> shards;
  for (const auto& source : sources) {
    // Only plain measurements name a database and policy. Any other source, such as a subquery,
    // fails the whole call, and shards gathered so far are discarded.
    const auto* m = dynamic_cast<const korvanql::Measurement*>(source.get());
    if (m == nullptr) return fail(errorf("invalid source type: {}", source->String()));
    auto groups = liveGroupsOverlapping(*d, m->Database, m->RetentionPolicy, min, max);
    if (!groups) return fail(groups.error());
    for (const ShardGroupInfo& group : *groups) {
      for (const ShardInfo& shard : group.Shards) {
        // Two measurements in the same policy find the same groups, so each shard is kept once, in
        // order of first appearance. The search is linear in the shards already found.
        if (std::find(shards.begin(), shards.end(), shard) == shards.end()) shards.push_back(shard);
      }
    }
  }
  return shards;
}

ShardOwnerInfo Client::ShardOwner(uint64_t shardID) const {
  DataPtr d = data();
  for (const DatabaseInfo& db : d->Databases) {
    for (const RetentionPolicyInfo& rp : db.RetentionPolicies) {
      for (const ShardGroupInfo& group : rp.ShardGroups) {
        // A shard whose group is deleted counts as having no owner, although ShardIDs still lists
        // it.
        if (group.Deleted()) continue;
        for (const ShardInfo& shard : group.Shards) {
          if (shard.ID == shardID) return {db.Name, rp.Name, share(d, &group)};
        }
      }
    }
  }
  // Not found is reported as an empty value with a null group, not as an error, so callers should
  // test the group before using it.
  return {};
}

services::meta::RetentionPolicyInfo Client::defaultRetentionPolicyInfo() const {
  services::meta::RetentionPolicyInfo rp;
  rp.Name = "autogen";
  // One replica per data node, held between 1 and 3: no nodes gives 1, two give 2 and five give 3.
  // The lower bound matters before the first data node has joined.
  rp.ReplicaN = std::clamp<int64_t>(static_cast<int64_t>(data()->DataNodes.size()), 1, 3);
  return rp;
}

// ---- writes of one command ----

Error Client::DeleteDataNode(uint64_t id) {
  pinternal::DeleteDataNodeCommand p;
  p.set_id(id);
  // The command type and the message class name the same command twice; keep the pair in step when
  // copying one of these methods.
  return retryUntilExec(CommandType::DeleteDataNodeCommand, 1, p);
}

Error Client::DeleteMetaNode(uint64_t id) {
  pinternal::DeleteMetaNodeCommand p;
  p.set_id(id);
  return retryUntilExec(CommandType::DeleteMetaNodeCommand, 1, p);
}

namespace {

// Works for any command message with these two setters. The message's id is the shard and nodeid
// is the node, the reverse of the argument order, so mixing them up would still compile.
template <typename Command>
Command shardOwnerCommand(uint64_t nodeID, uint64_t shardID) {
  Command p;
  p.set_id(shardID);
  p.set_nodeid(nodeID);
  return p;
}

}  // namespace

Error Client::AddShardOwner(uint64_t nodeID, uint64_t shardID) {
  return retryUntilExec(CommandType::AddShardOwnerCommand, 1,
                        shardOwnerCommand<pinternal::AddShardOwnerCommand>(nodeID, shardID));
}

Error Client::RemoveShardOwner(uint64_t nodeID, uint64_t shardID) {
  return retryUntilExec(CommandType::RemoveShardOwnerCommand, 1,
                        shardOwnerCommand<pinternal::RemoveShardOwnerCommand>(nodeID, shardID));
}

Error Client::RemovePendingShardOwner(uint64_t nodeID, uint64_t shardID) {
  return retryUntilExec(CommandType::RemovePendingShardOwnerCommand, 1,
                        shardOwnerCommand<pinternal::RemovePendingShardOwnerCommand>(nodeID, shardID));
}

Error Client::CommitPendingShardOwner(uint64_t nodeID, uint64_t shardID) {
  return retryUntilExec(CommandType::CommitPendingShardOwnerCommand, 1,
                        shardOwnerCommand<pinternal::CommitPendingShardOwnerCommand>(nodeID, shardID));
}

Error Client::DropShard(uint64_t id) {
  pinternal::DropShardCommand p;
  p.set_id(id);
  return retryUntilExec(CommandType::DropShardCommand, 1, p);
}

Error Client::DropDatabase(const std::string& name) {
  pinternal::DropDatabaseCommand p;
  p.set_name(name);
  return retryUntilExec(CommandType::DropDatabaseCommand, 1, p);
}

Error Client::DropRetentionPolicy(const std::string& database, const std::string& name) {
  pinternal::DropRetentionPolicyCommand p;
  p.set_database(database);
  p.set_name(name);
  return retryUntilExec(CommandType::DropRetentionPolicyCommand, 1, p);
}

Error Client::UpdateRetentionPolicy(const std::string& database, const std::string& name,
                                    const services::meta::RetentionPolicyUpdate& update, bool makeDefault) {
  pinternal::UpdateRetentionPolicyCommand p;
  p.set_database(database);
  p.set_name(name);
  p.set_makedefault(makeDefault);
  // Only fields that the caller set are put in the command, so "leave as it is" stays distinct
  // from a real value; a duration of 0 is sent, while an unset one is not. The name set above
  // finds the policy, and this one renames it.
  if (update.Name) p.set_newname(*update.Name);
  if (update.Duration) p.set_duration(*update.Duration);
  if (update.ReplicaN) p.set_replican(static_cast<uint32_t>(*update.ReplicaN));
  if (update.ShardGroupDuration) p.set_shardgroupduration(*update.ShardGroupDuration);
  return retryUntilExec(CommandType::UpdateRetentionPolicyCommand, 2, p);
}

Error Client::DeleteShardGroup(const std::string& database, const std::string& policy, uint64_t id) {
  pinternal::DeleteShardGroupCommand p;
  p.set_database(database);
  p.set_policy(policy);
  p.set_shardgroupid(id);
  return retryUntilExec(CommandType::DeleteShardGroupCommand, 1, p);
}

Error Client::TruncateShardGroups(Time t) {
  pinternal::TruncateShardGroupsCommand p;
  p.set_truncateat(t.unixNanos());
  return retryUntilExec(CommandType::TruncateShardGroupsCommand, 1, p);
}

Error Client::PruneShardGroups() {
  pinternal::PruneShardGroupsCommand p;
  // 336 hours is 14 days. The cutoff is worked out once from this client's clock and carried in
  // the command, so it does not depend on when a node applies it.
  p.set_timestamp(Time::now().add(-336 * kHour).unixNanos());
  return retryUntilExec(CommandType::PruneShardGroupsCommand, 1, p);
}

Error Client::CreateContinuousQuery(const std::string& database, const std::string& name, const std::string& query) {
  pinternal::CreateContinuousQueryCommand p;
  p.set_database(database);
  p.set_name(name);
  p.set_query(query);
  return retryUntilExec(CommandType::CreateContinuousQueryCommand, 1, p);
}

Error Client::DropContinuousQuery(const std::string& database, const std::string& name) {
  pinternal::DropContinuousQueryCommand p;
  p.set_database(database);
  p.set_name(name);
  return retryUntilExec(CommandType::DropContinuousQueryCommand, 1, p);
}

Error Client::CreateSubscription(const std::string& database, const std::string& policy, const std::string& name,
                                 const std::string& mode, const std::vector<std::string>& destinations) {
  pinternal::CreateSubscriptionCommand p;
  p.set_database(database);
  p.set_retentionpolicy(policy);
  p.set_name(name);
  p.set_mode(mode);
  // Destinations are added in the caller's order; an empty list is sent as it is.
  for (const std::string& d : destinations) p.add_destinations(d);
  return retryUntilExec(CommandType::CreateSubscriptionCommand, 1, p);
}

Error Client::DropSubscription(const std::string& database, const std::string& policy, const std::string& name) {
  pinternal::DropSubscriptionCommand p;
  p.set_database(database);
  p.set_retentionpolicy(policy);
  p.set_name(name);
  return retryUntilExec(CommandType::DropSubscriptionCommand, 1, p);
}

Error Client::SetData(const Data& data) {
  // The whole layout is encoded before anything is sent, so an encoding failure leaves the cluster
  // untouched.
  auto bytes = data.MarshalBinary();
  if (!bytes) return bytes.error();
  pinternal::SetDataCommand p;
  p.set_data(*bytes);
  return retryUntilExec(CommandType::SetDataCommand, 2, p);
}

// ---- writes read back ----

Result<NodeInfo> Client::CreateDataNode(const std::string& tcpAddr) {
  pinternal::CreateDataNodeCommand p;
  p.set_tcpaddr(tcpAddr);
  if (Error err = retryUntilExec(CommandType::CreateDataNodeCommand, 1, p)) return fail(err);
  // The command returns no node, so the new one, with its id, is found by the address just sent.
  // If another client removed it in between, this gives ErrNodeNotFound although the command
  // succeeded.
  return DataNodeByTCPHost(tcpAddr);
}

Result<NodeInfo> Client::UpdateDataNode(uint64_t id, const std::string& tcpAddr) {
  pinternal::UpdateDataNodeCommand p;
  p.set_id(id);
  p.set_tcpaddr(tcpAddr);
  if (Error err = retryUntilExec(CommandType::UpdateDataNodeCommand, 1, p)) return fail(err);
  // Looked up by the new address instead of the id, so a node still listed under its old address
  // is not returned.
  return DataNodeByTCPHost(tcpAddr);
}

Result<NodeInfo> Client::CreateMetaNode(const std::string& httpAddr, const std::string& tcpAddr) {
  // Each thread has its own engine, seeded once, so concurrent calls need no lock and do not draw
  // from the random device every time.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  pinternal::CreateMetaNodeCommand p;
  p.set_httpaddr(httpAddr);
  p.set_tcpaddr(tcpAddr);
  p.set_rand(random() >> 1);  // non-negative as a signed 64-bit value
  if (Error err = retryUntilExec(CommandType::CreateMetaNodeCommand, 1, p)) return fail(err);
  auto node = MetaNodeByAddr(httpAddr);
  // The command succeeded, so a missing entry means the node is no longer in the copy; the
  // separate error tells this apart from a failed creation.
  if (!node) return fail(ErrNewMetaNodeNotFound);
  return *node;
}

Result<Shared<DatabaseInfo>> Client::CreateDatabase(const std::string& name) {
  // An existing database is returned as it stands, whatever its policies are. The check against a
  // wanted policy is made only in CreateDatabaseWithRetentionPolicy.
  if (auto db = Database(name)) return db;
  auto defaultPolicy = defaultRetentionPolicyInfo();
  if (retentionAutoCreate_) {
    RetentionPolicySpec spec;
    spec.Name = defaultPolicy.Name;
    spec.ReplicaN = defaultPolicy.ReplicaN;
    // Set to 0 on purpose: this is an explicit "forever", which passes the one-hour minimum,
    // whereas leaving it unset would state no duration at all.
    spec.Duration = 0;
    return CreateDatabaseWithRetentionPolicy(name, spec);
  }
  // Without automatic creation only the default policy is sent, and the command's own retention
  // policy field stays unset.
  auto encodedDefault = defaultPolicy.MarshalBinary();
  if (!encodedDefault) return fail(encodedDefault.error());
  pinternal::CreateDatabaseCommand p;
  p.set_name(name);
  p.set_defaultretentionpolicy(*encodedDefault);
  if (Error err = retryUntilExec(CommandType::CreateDatabaseCommand, 1, p)) return fail(err);
  // Reads the copy again, so the result can be a success holding null if the database was dropped
  // right after it was created.
  return Database(name);
}

Result<Shared<DatabaseInfo>> Client::CreateDatabaseWithRetentionPolicy(const std::string& name,
                                                                       RetentionPolicySpec& spec) {
  if (Error err = checkMinimumDuration(spec)) return fail(err);
  // Changes the caller's spec, which is why it is taken by non-const reference. It has to come
  // before the comparison below, which would otherwise hold an empty name against the stored
  // default.
  if (spec.Name.empty()) spec.Name = "autogen";
  if (auto db = Database(name)) {
    if (const RetentionPolicyInfo* current = db->RetentionPolicy(db->DefaultRetentionPolicy)) {
      // Makes a repeated call harmless: the same policy under the same name, and still the
      // default, returns the existing database. If the default is "autogen" and the spec is named
      // "week", the call is a conflict even with equal durations. A database whose default policy
      // cannot be found goes on to the command.
      if (spec.Matches(current) && db->DefaultRetentionPolicy == spec.Name) return db;
      return fail(services::meta::ErrRetentionPolicyConflict);
    }
  }
  // Both policies are encoded before the command is built, so a failure here sends nothing.
  auto encodedSpec = spec.MarshalBinary();
  if (!encodedSpec) return fail(encodedSpec.error());
  auto encodedDefault = defaultRetentionPolicyInfo().MarshalBinary();
  if (!encodedDefault) return fail(encodedDefault.error());
  pinternal::CreateDatabaseCommand p;
  p.set_name(name);
  p.set_retentionpolicy(*encodedSpec);
  p.set_defaultretentionpolicy(*encodedDefault);
  if (Error err = retryUntilExec(CommandType::CreateDatabaseCommand, 1, p)) return fail(err);
  return Database(name);
}

Result<Shared<RetentionPolicyInfo>> Client::CreateRetentionPolicy(const std::string& database,
                                                                  const RetentionPolicySpec& spec, bool makeDefault) {
  // The spec is checked before the database is looked up, so a bad one costs no refresh. Unlike
  // database creation, an empty name is an error here and is not filled in.
  if (spec.Name.empty()) return fail(services::meta::ErrRetentionPolicyNameRequired);
  if (Error err = checkMinimumDuration(spec)) return fail(err);
  if (!Database(database)) {
    // The local copy may lag behind a database just created through another client, so it is
    // refreshed once before the call gives up.
    ensureLatest();
    if (!Database(database)) return fail(databaseNotFound(database));
  }
  auto existing = RetentionPolicy(database, spec.Name);
  if (!existing) return fail(existing.error());
  if (*existing) {
    auto db = Database(database);
    bool isDefault = db && db->DefaultRetentionPolicy == (*existing)->Name;
    // A repeat succeeds only if it would change nothing. For a matching policy that is not the
    // default, makeDefault false returns it, while makeDefault true is a conflict; this method
    // does not switch the default of an existing policy.
    if (spec.Matches(existing->get()) && (!makeDefault || isDefault)) return *existing;
    return fail(services::meta::ErrRetentionPolicyConflict);
  }
  auto encodedSpec = spec.MarshalBinary();
  if (!encodedSpec) return fail(encodedSpec.error());
  auto encodedDefault = defaultRetentionPolicyInfo().MarshalBinary();
  if (!encodedDefault) return fail(encodedDefault.error());
  pinternal::CreateRetentionPolicyCommand p;
  p.set_database(database);
  p.set_retentionpolicy(*encodedSpec);
  p.set_defaultretentionpolicy(*encodedDefault);
  p.set_makedefault(makeDefault);
  if (Error err = retryUntilExec(CommandType::CreateRetentionPolicyCommand, 1, p)) return fail(err);
  return RetentionPolicy(database, spec.Name);
}

Result<Shared<ShardGroupInfo>> Client::CreateShardGroup(const std::string& database, const std::string& policy,
                                                        Time t) {
  {
    // The block lets go of the old snapshot before the command is sent, so the lookup after it has
    // to work on a fresh one.
    DataPtr d = data();
    auto group = d->base().ShardGroupByTimestamp(database, policy, t);
    // Needs both a successful lookup and a non-null group. A lookup error is not returned here;
    // the command is sent anyway and its outcome decides.
    if (group && *group != nullptr) return share(d, *group);
  }
  pinternal::CreateBalancedShardGroupCommand p;
  p.set_database(database);
  p.set_policy(policy);
  p.set_timestamp(t.unixNanos());
  if (Error err = retryUntilExec(CommandType::CreateBalancedShardGroupCommand, 1, p)) return fail(err);
  DataPtr d = data();
  // The policy is looked up apart from the group so that the two ways of losing a race get
  // different errors: the policy was dropped, or only the new group is gone.
  auto rp = exactPolicy(*d, database, policy);
  if (!rp) return fail(rp.error());
  if (*rp == nullptr) return fail(ErrPolicyDeletedAfterGroup);
  const ShardGroupInfo* group = (*rp)->ShardGroupByTimestamp(t);
  if (group == nullptr) return fail(ErrGroupDeletedAfterGroup);
  return share(d, group);
}

Error Client::PrecreateShardGroups(Time from, Time to) {
  // Held for the whole walk: CreateShardGroup changes the client's copy, while the names and
  // groups used here must stay in place.
  DataPtr d = data();
  for (const DatabaseInfo& db : d->Databases) {
    for (const RetentionPolicyInfo& rp : db.RetentionPolicies) {
      if (rp.ShardGroups.empty()) continue;
      const ShardGroupInfo& last = rp.ShardGroups.back();
      // Only the last group of a policy counts, and only if it ends strictly between from and to.
      // For a window of 10:00 to 10:30, an end at 10:15 qualifies, while 10:00 and 10:30 do not.
      // At most one group is added per policy and call.
      if (last.Deleted() || !last.EndTime.before(to) || !last.EndTime.after(from)) continue;
      // One step past the end, so the lookup in CreateShardGroup cannot settle on the group that
      // is ending.
      auto next = CreateShardGroup(db.Name, rp.Name, last.EndTime.add(1));
      if (!next) {
        Logger().info("Failed to precreate successive shard group",
                      {logger::Uint("groupID", last.ID), logger::Err(next.error())});
        // A failure is logged and the other policies still get their turn; the method itself
        // returns no error for it.
        continue;
      }
      // A successful result is not null, because CreateShardGroup turns a missing group into an
      // error, so it can be dereferenced here.
      Logger().info("New shard group successfully precreated",
                    {logger::Uint("groupID", (*next)->ID), logger::String("db", db.Name),
                     logger::String("rp", rp.Name)});
    }
  }
  return {};
}

// ---- remote calls ----

Error Client::Ping(bool checkAll) {
  auto servers = MetaServers();
  if (servers->empty()) return ErrServiceUnavailable;
  httpx::Values query;
  if (checkAll) query.set("all", "true");
  // Only the first server in the list is asked and there is no fallback to the others; checkAll
  // merely adds a query value for that server to act on.
  auto res = doHTTP("GET", servers->front(), "/ping", "", query, "");
  if (!res) return res.error();
  if (res->status == 200) return {};
  return Error::message(res->body);
}

bool Client::CheckMetaServers(const std::vector<std::string>& hosts) {
  for (const std::string& host : hosts) {
    auto res = doHTTP("GET", host, "/status", "", {}, "");
    // A host that cannot be reached, answers with another status or sends something unreadable is
    // passed over, so one good host is enough. An empty list gives false.
    if (!res || res->status != 200) continue;
    auto json = jsonio::parse(res->body);
    if (!json || !json->is_object()) continue;
    std::string nodeType;
    // Reading returns an error when it fails, so a true condition here means the field could not
    // be read.
    if (jsonio::read(*json, "nodeType", nodeType)) continue;
    if (nodeType == "meta") return true;
  }
  return false;
}

Result<NodeInfo> Client::JoinMetaServer(const std::string& httpAddr, const std::string& /*tcpAddr*/) {
  // The join endpoint reads the joining node's HTTP address from the form
  // and learns the rest from that node's own status.
  httpx::Values form;
  form.set("addr", httpAddr);
  std::optional<std::string> target;
  // Index of the next server to try. It moves on after a failure but not after a redirect.
  size_t position = 0;
  Error last = ErrServiceUnavailable;
  sync::SignalPtr closing = closingSignal();
  // A join may run before the client is opened; only then do the pauses
  // between rounds ignore closing.
  bool open = !closing->closed();
  // Redirects use up attempts as well, so two servers that point at each other cannot loop
  // forever. With three servers that all fail, the 11 attempts are three full rounds and two more
  // calls, with a pause before each new round, three in all.
  for (int attempt = 0; attempt < kJoinAttempts; ++attempt) {
    std::string server;
    if (target) {
      auto url = httpx::parseURL(*target);
      // Cleared at once, so a redirect is followed for one attempt; if that server fails, the next
      // attempt goes back to the list.
      target.reset();
      if (!url) return fail(url.error());
      // Only the host of the redirect is used, since the request below supplies the path itself.
      server = url->host;
    } else {
      // Read anew each time, so a server list changed during the join takes effect. A list that
      // has shrunk below position starts a new round.
      auto servers = MetaServers();
      if (servers->empty()) return fail(ErrServiceUnavailable);
      if (position >= servers->size()) {
        if (!open) {
          std::this_thread::sleep_for(retryPause());
        } else if (closing->wait_for(retryPause())) {
          return fail(ErrServiceUnavailable);
        }
        position = 0;
      }
      server = (*servers)[position];
    }
    auto res = doHTTP("POST", server, "/join", "application/x-www-form-urlencoded", {}, form.encode());
    if (!res) {
      last = res.error();
      ++position;
      continue;
    }
    if (res->status == 307) {
      // The error kept in last is not touched, so a join that sees nothing but redirects ends with
      // the initial ErrServiceUnavailable.
      target = std::string(res->header.get("Location"));
      continue;
    }
    if (res->status != 200) {
      last = errorf("join {}: meta service returned {}: {}", httpAddr, res->status, res->body);
      ++position;
      continue;
    }
    auto json = jsonio::parse(res->body);
    // From a 200 on, errors are final and not retried: the server has already accepted the join,
    // and only its description of the node could not be read.
    if (!json) return fail(json.error());
    NodeInfo node;
    if (Error err = jsonio::read(*json, "id", node.ID)) return fail(err);
    if (Error err = jsonio::read(*json, "httpAddr", node.Host)) return fail(err);
    if (Error err = jsonio::read(*json, "raftAddr", node.TCPHost)) return fail(err);
    return node;
  }
  return fail(last);
}

}  // namespace korvand::meta::client
