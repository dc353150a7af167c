// Metadata operations through the client against an in-process meta node:
// what reads find in the copy, what each write sends and reads back, and
// every refusal.
#include <gtest/gtest.h>

#include "korvanql/ast.h"
#include "meta/client/client.h"
#include "meta/client/testing/meta_node.h"
#include "meta/internal/meta.pb.h"
#include "meta/store/testing/machine.h"

namespace korvand::meta::client {
namespace {

using internal::CommandType;
using services::meta::kDay;
using services::meta::kHour;
using services::meta::RetentionPolicySpec;
using store::testing::command;
using testsupport::waitUntil;
using testing::errorText;
using testing::failedWith;
using testing::MetaNode;
using namespace std::chrono_literals;

// 1,700,000,000 s is 80,000 s into a UTC day (22:13:20), which leaves 6,400 s before midnight. One
// hour later (3,600 s) is therefore still the same day, and the tests that add kHour and expect
// the same day group depend on that. An offset of two hours would cross into the next day.
const Time kT0 = Time::fromUnix(1'700'000'000, 0);

// Each test gets a fresh node and a client opened on it. The node has to be started first, because
// the client is given its HTTP address. TearDown drops the node while client_ is still held, so
// the client member outlives the server it talks to.
class ClientMetadataTest : public testing::ClientTestBase {
 protected:
  void SetUp() override {
    node_ = std::make_unique<MetaNode>(*pool_, dir("node"), true);
    node_->start();
    client_ = openClient({node_->httpAddr()});
  }
  void TearDown() override { node_.reset(); }

  void addDataNodes(int n) {
    for (int i = 0; i < n; ++i) {
      auto node = client_->CreateDataNode(fmt::format("127.0.0.{}:8088", 10 + dataNodes_++));
      ASSERT_TRUE(node.has_value()) << node.error().str();
    }
  }
  // A database with a one-day-group policy "rp" holding groups at the given days after kT0.
  void databaseWithGroups(const std::string& name, std::initializer_list<int> days) {
    // The fields are name, replica count, duration (0 keeps data forever) and shard group
    // duration. One-day groups make each entry in `days` a group of its own. Callers add a data
    // node before they come here.
    RetentionPolicySpec spec{"rp", 1, 0, kDay};
    ASSERT_TRUE(client_->CreateDatabaseWithRetentionPolicy(name, spec).has_value());
    for (int day : days) ASSERT_TRUE(client_->CreateShardGroup(name, "rp", kT0.add(day * kDay)).has_value());
  }

  std::unique_ptr<MetaNode> node_;
  std::shared_ptr<Client> client_;
  // Total over all addDataNodes calls of a test, not the size of the last one.
  int dataNodes_ = 0;
};

// ---- nodes ----

TEST_F(ClientMetadataTest, DataAndMetaNodesAreWrittenAndFoundInTheCopy) {
  // The reads below follow their writes without any waiting, so they pass only if a write returns
  // after the client's copy already holds the change.
  auto created = client_->CreateDataNode("127.0.0.5:8088");
  ASSERT_TRUE(created.has_value()) << created.error().str();
  EXPECT_EQ(created->TCPHost, "127.0.0.5:8088");
  EXPECT_EQ(client_->DataNode(created->ID).value(), *created);
  EXPECT_EQ(client_->DataNodes()->size(), 1u);

  // An update keeps the ID and replaces the address, so the lookup by the old address has to fail
  // afterwards.
  auto moved = client_->UpdateDataNode(created->ID, "127.0.0.6:8088");
  ASSERT_TRUE(moved.has_value()) << moved.error().str();
  EXPECT_EQ(moved->ID, created->ID);
  EXPECT_TRUE(failedWith(client_->DataNodeByTCPHost("127.0.0.5:8088"), ErrNodeNotFound));

  // The HTTP address comes first and the TCP address second; the lookup goes by the first and the
  // check reads back the second.
  auto meta = client_->CreateMetaNode("127.0.0.1:1", "127.0.0.7:8089");
  ASSERT_TRUE(meta.has_value()) << meta.error().str();
  EXPECT_EQ(client_->MetaNodeByAddr("127.0.0.1:1")->TCPHost, "127.0.0.7:8089");
  // An Error converts to true when it holds a failure, so EXPECT_FALSE and ASSERT_FALSE around a
  // write mean that it succeeded.
  EXPECT_FALSE(client_->DeleteMetaNode(meta->ID));
  EXPECT_EQ(client_->MetaNodeByAddr("127.0.0.1:1"), std::nullopt);

  EXPECT_FALSE(client_->DeleteDataNode(created->ID));
  EXPECT_TRUE(failedWith(client_->DataNode(created->ID), ErrNodeNotFound));
  // The only data node was deleted just above, so this lookup has nothing left to match.
  EXPECT_TRUE(failedWith(client_->DataNodeByHTTPHost("anything"), ErrNodeNotFound));
  // A data node on a meta node's address is refused by the meta store.
  auto clash = client_->CreateDataNode(node_->raftAddr());
  ASSERT_FALSE(clash.has_value());
  // A refusal by the node arrives with the kind ErrCommand and the store's own message as its
  // text. The original error kind does not survive the trip, which is why the text is compared
  // here instead of using failedWith.
  EXPECT_TRUE(clash.error().is(ErrCommand));
  EXPECT_EQ(clash.error().text(), ErrMetaNodeExists.text());
}

// ---- databases and retention policies ----

TEST_F(ClientMetadataTest, TheDefaultPolicyReplicatesToAtMostThreeDataNodes) {
  struct Case {
    int addNodes;
    int64_t replicaN;
  };
  // addNodes adds to the nodes of the earlier cases, so the totals are 0, 1, 2 and 5. The expected
  // replica counts 1, 1, 2 and 3 are the total held between one and three.
  const Case cases[] = {{0, 1}, {1, 1}, {1, 2}, {3, 3}};
  int i = 0;
  for (const Case& tc : cases) {
    addDataNodes(tc.addNodes);
    std::string name = "db" + std::to_string(i++);
    auto db = client_->CreateDatabase(name);
    ASSERT_TRUE(db.has_value()) << db.error().str();
    ASSERT_NE(*db, nullptr);
    EXPECT_EQ((*db)->DefaultRetentionPolicy, "autogen");
    EXPECT_EQ((*db)->RetentionPolicy("autogen")->ReplicaN, tc.replicaN) << dataNodes_ << " data nodes";
  }
}

TEST_F(ClientMetadataTest, CreatingAnExistingDatabaseSendsNothing) {
  ASSERT_TRUE(client_->CreateDatabase("db").has_value());
  // executeRequests counts the commands that reached the node. An unchanged count after a call
  // shows that the answer came from the client's copy; the tests below use the same comparison.
  int sent = node_->executeRequests();
  auto again = client_->CreateDatabase("db");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->Name, "db");
  EXPECT_EQ(node_->executeRequests(), sent);
}

TEST_F(ClientMetadataTest, ADatabaseWithAPolicyIsCreatedOnceAndConflictsAfter) {
  // The name is left empty on purpose: the call takes the spec by reference and writes the default
  // name into it, as the check on spec.Name shows.
  RetentionPolicySpec spec{"", 1, 48 * kHour, 0};
  auto db = client_->CreateDatabaseWithRetentionPolicy("db", spec);
  ASSERT_TRUE(db.has_value()) << db.error().str();
  EXPECT_EQ(spec.Name, "autogen");
  EXPECT_EQ((*db)->DefaultRetentionPolicy, "autogen");
  // An empty policy name asks for the database's default policy.
  EXPECT_EQ((*db)->RetentionPolicy("")->Duration, 48 * kHour);

  int sent = node_->executeRequests();
  // By now spec carries the name "autogen", so it matches the stored policy in every field and
  // counts as the same request.
  EXPECT_TRUE(client_->CreateDatabaseWithRetentionPolicy("db", spec).has_value());
  EXPECT_EQ(node_->executeRequests(), sent);

  // One difference is enough for a conflict: here 72 hours against the stored 48, next the same
  // duration under another name. Both are decided before anything is sent.
  RetentionPolicySpec longer{"autogen", 1, 72 * kHour, 0};
  EXPECT_TRUE(failedWith(client_->CreateDatabaseWithRetentionPolicy("db", longer), services::meta::ErrRetentionPolicyConflict));
  RetentionPolicySpec otherName{"other", 1, 48 * kHour, 0};
  EXPECT_TRUE(failedWith(client_->CreateDatabaseWithRetentionPolicy("db", otherName), services::meta::ErrRetentionPolicyConflict));
  EXPECT_EQ(node_->executeRequests(), sent);
}

TEST_F(ClientMetadataTest, PolicyDurationsBelowAnHourAreRefusedBeforeSending) {
  struct Case {
    const char* name;
    std::optional<int64_t> duration;
    bool refused;
  };
  // The limit is one hour inclusive. Zero means forever and is exempt from it, and an unset
  // duration passes too, but a negative one is refused like any other short value.
  const Case cases[] = {
      {"30 minutes", kHour / 2, true}, {"minus 1 ns", -1, true},  {"forever", 0, false},
      {"one hour", kHour, false},      {"not set", std::nullopt, false},
  };
  ASSERT_TRUE(client_->CreateDatabase("db").has_value());
  int i = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RetentionPolicySpec spec{"rp" + std::to_string(i), 1, tc.duration, 0};
    // Taken before both creations, so the comparison in the refused branch covers the policy call
    // and the database call together.
    int sent = node_->executeRequests();
    auto rp = client_->CreateRetentionPolicy("db", spec, false);
    // The database call may write to the spec it is given, so it gets a copy and `spec` stays as
    // the case defined it.
    RetentionPolicySpec forDatabase = spec;
    // The index moves on only here, after the policy name was built from it, so one case uses the
    // same number twice, such as "rp0" and "new0".
    auto db = client_->CreateDatabaseWithRetentionPolicy("new" + std::to_string(i++), forDatabase);
    if (tc.refused) {
      EXPECT_TRUE(failedWith(rp, services::meta::ErrRetentionPolicyDurationTooLow));
      EXPECT_EQ(errorText(rp), "retention policy duration must be at least 1h0m0s");
      EXPECT_TRUE(failedWith(db, services::meta::ErrRetentionPolicyDurationTooLow));
      EXPECT_EQ(node_->executeRequests(), sent);
    } else {
      ASSERT_TRUE(rp.has_value()) << rp.error().str();
      EXPECT_EQ((*rp)->Name, spec.Name);
      EXPECT_TRUE(db.has_value()) << db.error().str();
    }
  }
}

TEST_F(ClientMetadataTest, CreatingAPolicyChecksNameDatabaseAndAnExistingPolicy) {
  ASSERT_TRUE(client_->CreateDatabase("db").has_value());
  // The database exists here, so the empty name alone causes the refusal; the next call has a good
  // name and lacks the database.
  EXPECT_TRUE(failedWith(client_->CreateRetentionPolicy("db", {"", 1, 0, 0}, false), services::meta::ErrRetentionPolicyNameRequired));
  EXPECT_EQ(errorText(client_->CreateRetentionPolicy("missing", {"rp", 1, 0, 0}, false)),
            "database not found: missing");

  RetentionPolicySpec spec{"rp", 1, 0, 0};
  ASSERT_TRUE(client_->CreateRetentionPolicy("db", spec, false).has_value());
  int sent = node_->executeRequests();
  // The same policy again: found, nothing sent; as default while autogen
  // is the default: a conflict.
  EXPECT_TRUE(client_->CreateRetentionPolicy("db", spec, false).has_value());
  EXPECT_TRUE(failedWith(client_->CreateRetentionPolicy("db", spec, true), services::meta::ErrRetentionPolicyConflict));
  // Same name but two replicas instead of one, so the existing policy does not satisfy the
  // request.
  EXPECT_TRUE(
      failedWith(client_->CreateRetentionPolicy("db", {"rp", 2, 0, 0}, false), services::meta::ErrRetentionPolicyConflict));
  EXPECT_EQ(node_->executeRequests(), sent);

  // The last argument makes the new policy the default, replacing autogen, and the empty name then
  // resolves to it.
  auto made = client_->CreateRetentionPolicy("db", {"made", 1, 0, 0}, true);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(client_->Database("db")->DefaultRetentionPolicy, "made");
  EXPECT_EQ(client_->RetentionPolicy("db", "")->get()->Name, "made");
  // A missing policy in a known database is a null value and not an error, so callers must test
  // the pointer as well. A missing database is an error.
  EXPECT_EQ(client_->RetentionPolicy("db", "absent").value(), nullptr);
  EXPECT_EQ(errorText(client_->RetentionPolicy("missing", "")), "database not found: missing");
}

TEST_F(ClientMetadataTest, PolicyUpdatesAndDropsReachTheCopy) {
  ASSERT_TRUE(client_->CreateDatabase("db").has_value());
  ASSERT_TRUE(client_->CreateRetentionPolicy("db", {"rp", 1, 0, 0}, false).has_value());
  services::meta::RetentionPolicyUpdate update;
  update.SetName("renamed");
  update.SetDuration(30 * kDay);
  update.SetReplicaN(2);
  // The policy is renamed and made the default in one call, so the default must end up under the
  // new name, not the one passed in to find it.
  Error updated = client_->UpdateRetentionPolicy("db", "rp", update, true);
  ASSERT_FALSE(updated) << updated.str();
  auto rp = client_->RetentionPolicy("db", "renamed");
  ASSERT_TRUE(rp.has_value() && *rp);
  EXPECT_EQ((*rp)->Duration, 30 * kDay);
  EXPECT_EQ((*rp)->ReplicaN, 2);
  EXPECT_EQ(client_->Database("db")->DefaultRetentionPolicy, "renamed");
  // The lookup goes by the name passed in, not by the new name inside `update`, so the message
  // names "gone".
  EXPECT_EQ(client_->UpdateRetentionPolicy("db", "gone", update, false).text(), "retention policy not found: gone");
  // The default policy can be dropped as well: "renamed" is the default at this point.
  EXPECT_FALSE(client_->DropRetentionPolicy("db", "renamed"));
  EXPECT_EQ(client_->RetentionPolicy("db", "renamed").value(), nullptr);
  EXPECT_FALSE(client_->DropDatabase("db"));
  EXPECT_EQ(client_->Database("db"), nullptr);
  EXPECT_TRUE(client_->Databases()->empty());
}

// ---- shard groups and shards ----

TEST_F(ClientMetadataTest, TimeRangeQueriesSeeLiveOverlappingGroupsOnly) {
  addDataNodes(1);
  databaseWithGroups("db", {0, 1, 2, 3});
  // Read before the deletion, so groups[3] still gives the deleted group's IDs for the checks
  // further down.
  auto groups = client_->RetentionPolicy("db", "rp").value()->ShardGroups.items();
  ASSERT_EQ(groups.size(), 4u);
  ASSERT_FALSE(client_->DeleteShardGroup("db", "rp", groups[3].ID));

  // Returns the IDs in the order the client lists the groups. A failed lookup is reported and then
  // treated as an empty list, so the comparison fails without reading a missing value.
  auto ids = [&](Time min, Time max) {
    std::vector<uint64_t> out;
    auto found = client_->ShardGroupsByTimeRange("db", "rp", min, max);
    EXPECT_TRUE(found.has_value());
    for (const auto& g : found.value_or(std::vector<ShardGroupInfo>{})) out.push_back(g.ID);
    return out;
  };
  // Group 0 ends exactly at the start of day 1; group 2 starts exactly at the end.
  EXPECT_EQ(ids(groups[1].StartTime, groups[2].StartTime), (std::vector<uint64_t>{groups[1].ID, groups[2].ID}));
  // Ten days to either side covers all four groups by time, so group 3 is missing only because it
  // was deleted.
  EXPECT_EQ(ids(kT0.add(-10 * kDay), kT0.add(10 * kDay)),
            (std::vector<uint64_t>{groups[0].ID, groups[1].ID, groups[2].ID}));
  EXPECT_EQ(errorText(client_->ShardGroupsByTimeRange("missing", "rp", kT0, kT0)), "database not found: missing");
  // An empty policy name is taken literally here, unlike in RetentionPolicy, where it selects the
  // default.
  EXPECT_EQ(errorText(client_->ShardGroupsByTimeRange("db", "", kT0, kT0)), "retention policy not found: ");

  // Deleted groups still count among the shard IDs, not as owners.
  uint64_t deletedShard = groups[3].Shards[0].ID;
  auto all = client_->ShardIDs();
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  EXPECT_NE(std::find(all.begin(), all.end(), deletedShard), all.end());
  // Each of the four groups has a single shard, and the deleted group's shard is still counted.
  EXPECT_EQ(all.size(), 4u);
  // An unknown or deleted shard gives an empty result with a null group, not an error, so callers
  // have to check `group`.
  ShardOwnerInfo gone = client_->ShardOwner(deletedShard);
  EXPECT_EQ(gone.database, "");
  EXPECT_EQ(gone.group, nullptr);
  ShardOwnerInfo live = client_->ShardOwner(groups[1].Shards[0].ID);
  EXPECT_EQ(live.database, "db");
  EXPECT_EQ(live.policy, "rp");
  ASSERT_NE(live.group, nullptr);
  EXPECT_EQ(live.group->ID, groups[1].ID);
}

TEST_F(ClientMetadataTest, ShardsOfSeveralSourcesAreListedOnce) {
  addDataNodes(1);
  databaseWithGroups("db", {0, 1});
  databaseWithGroups("other", {0});
  korvanql::Sources sources;
  // "db" is named twice. Its two shards would be found twice and the one in "other" once, five in
  // all, so the expected three shows that duplicates are removed.
  for (const char* db : {"db", "db", "other"}) {
    auto m = std::make_unique<korvanql::Measurement>();
    m->Database = db;
    m->RetentionPolicy = "rp";
    m->Name = "cpu";
    sources.push_back(std::move(m));
  }
  // Durations are in nanoseconds, so the range stops 1 ns short of two full days after kT0 and
  // covers both day groups.
  auto shards = client_->ShardsByTimeRange(sources, kT0, kT0.add(2 * kDay - 1));
  ASSERT_TRUE(shards.has_value()) << shards.error().str();
  EXPECT_EQ(shards->size(), 3u);

  auto missing = std::make_unique<korvanql::Measurement>();
  missing->Database = "db";
  sources.push_back(std::move(missing));  // no policy given: not replaced by the default
  // The three sources before it are still good, so one bad source fails the whole call instead of
  // giving a partial list.
  EXPECT_EQ(errorText(client_->ShardsByTimeRange(sources, kT0, kT0)), "retention policy not found: ");
}

TEST_F(ClientMetadataTest, AShardGroupIsCreatedOnceForItsTime) {
  addDataNodes(1);
  databaseWithGroups("db", {});
  auto first = client_->CreateShardGroup("db", "rp", kT0);
  ASSERT_TRUE(first.has_value()) << first.error().str();
  int sent = node_->executeRequests();
  // An hour after kT0 is still inside the first group's day, so the group is found in the copy and
  // no command goes out.
  auto again = client_->CreateShardGroup("db", "rp", kT0.add(kHour));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->ID, (*first)->ID);
  EXPECT_EQ(node_->executeRequests(), sent);
  // With no such policy in the copy the request does go to the node, so the refusal is an
  // ErrCommand and not a local error.
  auto refused = client_->CreateShardGroup("db", "missing", kT0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is(ErrCommand)) << refused.error().str();
}

TEST_F(ClientMetadataTest, SuccessorGroupsArePrecreatedForEveryDatabase) {
  addDataNodes(1);
  databaseWithGroups("a", {0});
  databaseWithGroups("b", {0});
  databaseWithGroups("late", {5});  // ends after `to`: left alone
  // A group for kT0 ends within a day of it and so before `to`. The successor also ends by then,
  // yet each database is expected to have two groups: one call adds one successor, not a chain.
  ASSERT_FALSE(client_->PrecreateShardGroups(kT0, kT0.add(2 * kDay)));
  for (const char* db : {"a", "b"}) {
    SCOPED_TRACE(db);
    // Kept in a local because `groups` refers into the policy, which has to stay alive during the
    // checks.
    auto rp = client_->RetentionPolicy(db, "rp").value();
    const auto& groups = rp->ShardGroups;
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[1].StartTime, groups[0].EndTime);
  }
  EXPECT_EQ(client_->RetentionPolicy("late", "rp").value()->ShardGroups.size(), 1u);
}

TEST_F(ClientMetadataTest, ShardOwnersMoveThroughTheirCommands) {
  addDataNodes(2);
  databaseWithGroups("db", {0});
  auto nodes = client_->DataNodes();
  // Fetches the policy anew on each call, so every use sees the copy as it is after the latest
  // write.
  auto firstShard = [&] { return client_->RetentionPolicy("db", "rp").value()->ShardGroups[0].Shards[0]; };
  uint64_t shard = firstShard().ID;
  uint64_t owner = firstShard().Owners[0].NodeID;
  // The policy has one replica on two data nodes, so exactly one node owns the shard and this
  // picks the other.
  uint64_t other = (*nodes)[0].ID == owner ? (*nodes)[1].ID : (*nodes)[0].ID;

  pinternal::AddPendingShardOwnerCommand pending;
  pending.set_id(shard);
  pending.set_nodeid(other);
  // The command goes straight into the node's store, past the client, so the client learns of it
  // only in the background. That is why this step waits while the client's own writes below are
  // checked at once.
  ASSERT_FALSE(node_->store().apply(command(CommandType::AddPendingShardOwnerCommand, pending)));
  ASSERT_TRUE(waitUntil([&] { return client_->ShardPendingOwners(shard) == std::vector<uint64_t>{other}; }, 10s));
  ASSERT_FALSE(client_->RemovePendingShardOwner(other, shard));
  EXPECT_TRUE(client_->ShardPendingOwners(shard).empty());

  // The new owner is added before the old one is removed, so the shard goes from one owner to two
  // and back to one and is never without an owner.
  ASSERT_FALSE(client_->AddShardOwner(other, shard));
  EXPECT_EQ(firstShard().Owners.size(), 2u);
  ASSERT_FALSE(client_->RemoveShardOwner(owner, shard));
  auto owners = firstShard().Owners;
  ASSERT_EQ(owners.size(), 1u);
  EXPECT_EQ(owners[0].NodeID, other);

  // Dropping a shard takes its ID out of ShardIDs altogether, unlike deleting its group, after
  // which the ID is still listed.
  ASSERT_FALSE(client_->DropShard(shard));
  auto ids = client_->ShardIDs();
  EXPECT_EQ(std::find(ids.begin(), ids.end(), shard), ids.end());
  EXPECT_EQ(client_->ShardOwner(shard).group, nullptr);
}

TEST_F(ClientMetadataTest, TruncateAndPruneSendTheirTimes) {
  // Atomic because the intercept may run on another thread than the test. The start value 0 would
  // fail the lower bound below if no prune command was seen.
  std::atomic<int64_t> pruneAt{0};
  // The intercept only looks on: returning false in every case leaves the request to the node's
  // normal handling.
  node_->setIntercept([&](httpx::Request& r, httpx::ResponseWriter&) {
    if (r.path != "/execute") return false;
    auto body = r.body();
    auto cmd = internal::Command::decode(body.value());
    if (cmd && cmd->type() == CommandType::PruneShardGroupsCommand) {
      pinternal::PruneShardGroupsCommand p;
      if (!cmd->readPayload(p)) pruneAt = p.timestamp();
    }
    return false;
  });
  // The client picks the prune time itself, so the test brackets it. The cutoff is 336 hours (14
  // days) before a moment between `before` and `after`.
  Time before = Time::now();
  ASSERT_FALSE(client_->PruneShardGroups());
  Time after = Time::now();
  EXPECT_GE(pruneAt.load(), before.add(-336 * kHour).unixNanos());
  EXPECT_LE(pruneAt.load(), after.add(-336 * kHour).unixNanos());

  addDataNodes(1);
  databaseWithGroups("db", {0});
  // One hour after kT0 lies inside the group, which runs at least another 2,800 s to the end of
  // that UTC day. The group must record exactly this time.
  ASSERT_FALSE(client_->TruncateShardGroups(kT0.add(kHour)));
  EXPECT_EQ(client_->RetentionPolicy("db", "rp").value()->ShardGroups[0].TruncatedAt, kT0.add(kHour));
}

// ---- continuous queries and subscriptions ----

TEST_F(ClientMetadataTest, ContinuousQueriesAndSubscriptionsComeAndGo) {
  ASSERT_TRUE(client_->CreateDatabase("db").has_value());
  ASSERT_FALSE(client_->CreateContinuousQuery("db", "cq", "SELECT 1"));
  ASSERT_EQ(client_->Database("db")->ContinuousQueries.size(), 1u);
  // The same name with a different query is refused by the store; the first query is not replaced.
  Error again = client_->CreateContinuousQuery("db", "cq", "SELECT 2");
  EXPECT_TRUE(again.is(ErrCommand));
  EXPECT_EQ(again.text(), "continuous query already exists");
  ASSERT_FALSE(client_->DropContinuousQuery("db", "cq"));
  EXPECT_TRUE(client_->Database("db")->ContinuousQueries.empty());

  // CreateDatabase has already made the "autogen" policy that the subscription is attached to.
  ASSERT_FALSE(client_->CreateSubscription("db", "autogen", "sub", "ALL", {"udp://h:1"}));
  auto rp = client_->RetentionPolicy("db", "autogen").value();
  const auto& subs = rp->Subscriptions;
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].Destinations, std::vector<std::string>{"udp://h:1"});
  ASSERT_FALSE(client_->DropSubscription("db", "autogen", "sub"));
  EXPECT_TRUE(client_->RetentionPolicy("db", "autogen").value()->Subscriptions.empty());
  // Dropping it a second time is an error from the node, not a silent success.
  EXPECT_TRUE(client_->DropSubscription("db", "autogen", "sub").is(ErrCommand));
}

// ---- ping and the status check ----

TEST_F(ClientMetadataTest, PingAsksTheFirstServerAndReturnsItsBodyOnFailure) {
  EXPECT_FALSE(client_->Ping(false));
  std::string query;
  // Returning true means the response is complete and the node's own handler is skipped; other
  // paths still reach the node.
  node_->setIntercept([&](httpx::Request& r, httpx::ResponseWriter& w) {
    if (r.path != "/ping") return false;
    query = r.rawQuery;
    w.writeHeader(503);
    w.write("node b is down");
    return true;
  });
  // On a failing status the response body becomes the error text, and the argument `true` is sent
  // as the query "all=true".
  EXPECT_EQ(client_->Ping(true).text(), "node b is down");
  EXPECT_EQ(query, "all=true");
  // An empty server list is accepted, but it leaves Ping nobody to ask, so it fails with
  // ErrServiceUnavailable.
  ASSERT_FALSE(client_->SetMetaServers({}));
  EXPECT_TRUE(client_->Ping(false).is(ErrServiceUnavailable));
}

TEST_F(ClientMetadataTest, CheckingServersLooksForAMetaNodeStatus) {
  // Nothing answers as a meta node at the first address, so one good server in the list is enough
  // for success.
  EXPECT_TRUE(client_->CheckMetaServers({"127.0.0.1:1", node_->httpAddr()}));
  EXPECT_FALSE(client_->CheckMetaServers({"127.0.0.1:1"}));
  // The server is reachable and answers, but calls itself a data node, so being reachable alone
  // must not count.
  node_->setIntercept([](httpx::Request& r, httpx::ResponseWriter& w) {
    if (r.path != "/status") return false;
    w.write(R"({"nodeType":"data"})");
    return true;
  });
  EXPECT_FALSE(client_->CheckMetaServers({node_->httpAddr()}));
}

}  // namespace
}  // namespace korvand::meta::client
