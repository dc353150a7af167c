// A round trip through the tool: a three-node cluster with databases,
// policies, continuous queries, users, roles, grants, restrictions and
// shards served by fake data nodes is backed up in full and then
// incrementally by the backup command, and the directory is restored by the
// restore command through a follower into a fresh three-node cluster with
// fake data nodes of its own.
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "meta/client/client.h"
#include "tests/ctl/testing/restore.h"
#include "tests/ctl/testing/runner.h"
#include "tests/daemon/testing/meta_cluster.h"
#include "tests/fakes/shard_snapshot_node.h"

namespace korvand::restore_test {
namespace {

using ctl_test::Outcome;
using ctl_test::runCtl;
using tests::fakes::at;
using tests::fakes::makeTar;
using tests::fakes::ShardSnapshotNode;

// One day in nanoseconds, 86,400 * 10^9. The LL on the first factor keeps the whole product in 64
// bits, where plain int would overflow.
constexpr int64_t kDay = 24LL * 3600 * 1'000'000'000;

// Three joined meta nodes and a meta client on the leader.
struct Cluster {
  // Owns the three processes. The leader and follower pointers below refer to these objects, whose
  // addresses stay valid while the vector grows because it holds them by unique_ptr.
  std::vector<std::unique_ptr<daemon_test::MetaProcess>> nodes;
  daemon_test::MetaProcess* leader = nullptr;
  daemon_test::MetaProcess* follower = nullptr;
  std::shared_ptr<meta::client::Client> mc;

  Cluster(const fs::path& dir) {
    std::vector<daemon_test::MetaProcess*> all;
    for (int i = 0; i < 3; ++i) {
      nodes.push_back(
          std::make_unique<daemon_test::MetaProcess>(dir / ("node" + std::to_string(i)), KORVAND_META_BINARY));
      all.push_back(nodes.back().get());
      nodes.back()->start(/*singleServer=*/false);
    }
    auto joined = daemon_test::joinCluster(all);
    EXPECT_TRUE(joined.joined && joined.detail.empty()) << joined.detail;
    std::string leaderAddr = daemon_test::leaderHTTP(*all[0], all);
    // The last node that is not the leader becomes the follower: with node 0 leading, node 1 is
    // stored and then replaced by node 2. If no address matches the leader's, leader stays null
    // and ready() returns false.
    for (auto* n : all) (n->httpAddr() == leaderAddr ? leader : follower) = n;
    mc = meta::client::Client::NewClient(services::meta::Config{}, nullptr, "");
    EXPECT_FALSE(mc->SetMetaServers({leaderAddr}));
    EXPECT_FALSE(mc->Open());
  }
  // The client is closed in the destructor body, which runs before the members, and with them the
  // meta nodes, are destroyed.
  ~Cluster() {
    if (mc) (void)mc->Close();
  }
  // A constructor cannot use ASSERT macros, so it only records failures; a test asserts this
  // before it dereferences either pointer.
  bool ready() const { return leader != nullptr && follower != nullptr; }

  // Waits until the follower serves what the leader does.
  std::string settled() {
    // Holds the leader's snapshot from the latest poll in which both nodes answered. If the wait
    // times out, the caller gets that last snapshot, or an empty string when there was none.
    std::string want;
    EXPECT_TRUE(daemon_test::waitUntil(
        [&] {
          auto l = snapshotBytes(leader->httpAddr());
          auto f = snapshotBytes(follower->httpAddr());
          if (!l || !f) return false;
          want = *l;
          return *l == *f;
        },
        30s));
    meta::Data d;
    EXPECT_FALSE(d.UnmarshalBinary(want));
    return want;
  }
};

meta::Data decode(const std::string& bytes) {
  meta::Data d;
  EXPECT_FALSE(d.UnmarshalBinary(bytes));
  return d;
}

// The parts of two states that a full restore carries over.
void expectSameDatabases(const meta::Data& want, const meta::Data& got) {
  // The size checks are ASSERTs because the loops index both sides by the same position. An ASSERT
  // leaves only this helper, so the calling test goes on.
  ASSERT_EQ(got.Databases.size(), want.Databases.size());
  for (size_t i = 0; i < want.Databases.size(); ++i) {
    const DatabaseInfo& w = want.Databases[i];
    const DatabaseInfo& g = got.Databases[i];
    SCOPED_TRACE(w.Name);
    EXPECT_EQ(g.Name, w.Name);
    EXPECT_EQ(g.DefaultRetentionPolicy, w.DefaultRetentionPolicy);
    EXPECT_EQ(g.ContinuousQueries, w.ContinuousQueries);
    ASSERT_EQ(g.RetentionPolicies.size(), w.RetentionPolicies.size());
    for (size_t j = 0; j < w.RetentionPolicies.size(); ++j) {
      const RetentionPolicyInfo& wp = w.RetentionPolicies[j];
      const RetentionPolicyInfo& gp = g.RetentionPolicies[j];
      SCOPED_TRACE(wp.Name);
      EXPECT_EQ(gp.Name, wp.Name);
      EXPECT_EQ(gp.ReplicaN, wp.ReplicaN);
      EXPECT_EQ(gp.Duration, wp.Duration);
      EXPECT_EQ(gp.ShardGroupDuration, wp.ShardGroupDuration);
      ASSERT_EQ(gp.ShardGroups.size(), wp.ShardGroups.size());
      for (size_t k = 0; k < wp.ShardGroups.size(); ++k) {
        const ShardGroupInfo& wg = wp.ShardGroups[k];
        const ShardGroupInfo& gg = gp.ShardGroups[k];
        EXPECT_EQ(gg.ID, wg.ID);
        EXPECT_EQ(gg.StartTime, wg.StartTime);
        EXPECT_EQ(gg.EndTime, wg.EndTime);
        EXPECT_EQ(gg.TruncatedAt, wg.TruncatedAt);
        EXPECT_EQ(gg.DeletedAt, wg.DeletedAt);
        ASSERT_EQ(gg.Shards.size(), wg.Shards.size());
        for (size_t s = 0; s < wg.Shards.size(); ++s) {
          EXPECT_EQ(gg.Shards[s].ID, wg.Shards[s].ID);
          // Only the number of owners is compared: the restored shards belong to the target
          // cluster's data nodes, so the owner IDs themselves may differ.
          EXPECT_EQ(gg.Shards[s].Owners.size(), wg.Shards[s].Owners.size());
        }
      }
    }
  }
}

// Follows one data set through the tool: fill the source, back it up twice, prepare a target with
// its own settings, restore, then compare metadata and the archives delivered. Both backup and
// restore talk to a follower, so settled() must come before each of them; otherwise a lagging
// follower could serve an older state.
TEST(RestoreCluster, BackedUpFullAndIncrementalThenRestoredThroughAFollower) {
  testsupport::ScratchDir scratch;
  // Declared before the fake nodes built on it, so it is destroyed after them.
  iopool::IoPool io;

  // ---- the source cluster ----
  Cluster src(scratch.path() / "src");
  ASSERT_TRUE(src.ready());
  ShardSnapshotNode s1(io), s2(io);
  for (auto* s : {&s1, &s2}) {
    auto n = src.mc->CreateDataNode(s->addr());
    ASSERT_TRUE(n) << n.error().text();
  }
  ASSERT_TRUE(src.mc->CreateDatabase("db0"));
  // A second policy with explicit values, so the comparison covers more than the defaults. Two
  // copies on two data nodes also give its shard several owners.
  services::meta::RetentionPolicySpec week;
  week.Name = "week";
  week.ReplicaN = 2;
  week.Duration = 7 * kDay;
  week.ShardGroupDuration = kDay;
  ASSERT_TRUE(src.mc->CreateRetentionPolicy("db0", week, false));
  ASSERT_FALSE(src.mc->CreateContinuousQuery("db0", "cq_mean",
                                             "CREATE CONTINUOUS QUERY cq_mean ON db0 BEGIN SELECT mean(v) INTO m2 "
                                             "FROM m GROUP BY time(1h) END"));
  ASSERT_TRUE(src.mc->CreateDatabase("db1"));
  const Time t0 = Time::fromUnix(1'600'000'000, 0);
  // Four groups over two databases and two policies. The second autogen time is eight days after
  // the first so that it gets a group of its own; the check for four shard IDs below depends on
  // that.
  for (auto [db, rp, t] : std::vector<std::tuple<std::string, std::string, Time>>{
           {"db0", "autogen", t0}, {"db0", "autogen", t0.add(8 * kDay)}, {"db0", "week", t0}, {"db1", "autogen", t0}}) {
    auto g = src.mc->CreateShardGroup(db, rp, t);
    ASSERT_TRUE(g) << g.error().text();
  }
  ASSERT_TRUE(src.mc->CreateUser("admin", "admin-secret", true));
  ASSERT_TRUE(src.mc->CreateUser("alice", "alice-secret", false));
  ASSERT_FALSE(src.mc->SetPrivilege("alice", "db0", korvanql::Privilege::ReadPrivilege));
  // The order matters: the role has to exist before a user or a permission can be added to it, and
  // alice was created above.
  for (const char* body :
       {R"({"action":"create","role":{"name":"readers"}})",
        R"({"action":"add-users","role":{"name":"readers","users":["alice"]}})",
        R"({"action":"add-permissions","role":{"name":"readers","permissions":{"db1":["ReadData"]}}})"}) {
    daemon_test::Answer a = src.leader->call("POST", "/role", body, "application/json");
    ASSERT_EQ(a.status, 200) << body << ": " << a.body << a.error;
  }
  // This grant and the restriction after it are here to show what a restore leaves behind: the
  // target must not receive them.
  meta::Grant grant;
  grant.Selector.Database = {"exact", "db0"};
  grant.Selector.Measurement = {"prefix", "cpu"};
  grant.Permissions = {"read"};
  grant.Users.push_back({"alice"});
  ASSERT_TRUE(src.mc->CreateGrant(grant));
  meta::Restriction restriction;
  restriction.Selector.Database = {"exact", "db1"};
  restriction.Selector.Measurement = {"exact", "secrets"};
  restriction.Permissions = {"read", "write"};
  ASSERT_TRUE(src.mc->CreateRestriction(restriction));

  meta::Data source = decode(src.settled());
  std::vector<uint64_t> shardIDs;
  for (const auto& db : source.Databases)
    for (const auto& rp : db.RetentionPolicies)
      for (const auto& g : rp.ShardGroups)
        for (const auto& s : g.Shards) shardIDs.push_back(s.ID);
  ASSERT_EQ(shardIDs.size(), 4u);
  std::map<uint64_t, std::string> newest;  // shard ID to the archive a restore must deliver
  const Time first = Time::fromUnix(1'700'000'000, 0);
  for (uint64_t id : shardIDs) {
    // Length and fill letter both depend on the shard ID, so an archive delivered for the wrong
    // shard cannot compare equal. For ID 1 it is 20,001 times 'b'.
    newest[id] = makeTar(scratch.path(), "s" + std::to_string(id) + "v1", std::string(20000 + id, char('a' + id)));
    // Both nodes serve the same bytes and time, so it makes no difference which owner the backup
    // reads from.
    s1.set(id, at(first, newest[id]));
    s2.set(id, at(first, newest[id]));
  }

  // ---- backups: full, then incremental after two shards changed ----
  fs::path dir = scratch.path() / "backup";
  fs::create_directories(dir);
  auto backup = [&](std::vector<std::string> words) {
    std::vector<std::string> args{"-bind", src.follower->httpAddr(), "backup"};
    args.insert(args.end(), words.begin(), words.end());
    return runCtl({args, "", {}, 120s});
  };
  Outcome full = backup({"-strategy", "full", dir.string()});
  ASSERT_EQ(full.status, 0) << full.out << full.err;
  const size_t afterFull = s1.downloads() + s2.downloads();
  // One download per shard, even where a shard has two owners.
  EXPECT_EQ(afterFull, 4u);
  // One hour after the first archives, so the two changed shards look newer than what the full
  // backup holds.
  const Time later = first.add(3600LL * 1'000'000'000);
  for (uint64_t id : {shardIDs[0], shardIDs[2]}) {
    newest[id] = makeTar(scratch.path(), "s" + std::to_string(id) + "v2", "changed content of " + std::to_string(id));
    s1.set(id, at(later, newest[id]));
    s2.set(id, at(later, newest[id]));
  }
  // Without -strategy the command backs up incrementally, so only the two changed shards are
  // fetched: four downloads become six.
  Outcome incremental = backup({dir.string()});
  ASSERT_EQ(incremental.status, 0) << incremental.out << incremental.err;
  EXPECT_EQ(s1.downloads() + s2.downloads(), afterFull + 2);

  // ---- a fresh cluster with its own data nodes, users and access rules ----
  Cluster dst(scratch.path() / "dst");
  ASSERT_TRUE(dst.ready());
  // Three data nodes against the source's two, so the restore has to assign owners anew. byID
  // finds the fake node behind each ID the cluster gave out.
  RestoreNode t1(io), t2(io), t3(io);
  std::map<uint64_t, RestoreNode*> byID;
  for (auto* t : {&t1, &t2, &t3}) {
    auto n = dst.mc->CreateDataNode(t->addr());
    ASSERT_TRUE(n) << n.error().text();
    byID[n->ID] = t;
  }
  // This user must vanish in the restore, while the grant and restriction below must survive it.
  ASSERT_TRUE(dst.mc->CreateUser("operator", "operator-secret", true));
  meta::Grant ownGrant;
  ownGrant.Selector.Database = {"exact", "metrics"};
  ownGrant.Selector.Measurement = {"exact", "mem"};
  ownGrant.Permissions = {"write"};
  ownGrant.Users.push_back({"operator"});
  ASSERT_TRUE(dst.mc->CreateGrant(ownGrant));
  meta::Restriction ownRestriction;
  ownRestriction.Selector.Database = {"exact", "metrics"};
  ownRestriction.Selector.Measurement = {"prefix", "private"};
  ownRestriction.Permissions = {"read"};
  ASSERT_TRUE(dst.mc->CreateRestriction(ownRestriction));
  // Taken after all the setup and before the restore, as the reference for what the restore must
  // leave alone.
  meta::Data fresh = decode(dst.settled());

  Outcome restored = runCtl({{"-bind", dst.follower->httpAddr(), "restore", dir.string()}, "", {}, 120s});
  ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
  EXPECT_NE(restored.out.find(", 4 shards mapped\n"), std::string::npos) << restored.out;

  meta::Data got = decode(dst.settled());
  expectSameDatabases(source, got);
  // Users and roles are the backup's.
  EXPECT_TRUE(got.CloneUsers() == source.CloneUsers());
  EXPECT_TRUE(got.Roles == source.Roles);
  ASSERT_NE(got.User("alice"), nullptr);
  EXPECT_EQ(got.Role("readers")->Users, std::vector<std::string>{"alice"});
  EXPECT_EQ(got.User("operator"), nullptr);
  // Grants, restrictions and nodes stay the fresh cluster's own.
  EXPECT_TRUE(got.Grants == fresh.Grants);
  EXPECT_TRUE(got.Restrictions == fresh.Restrictions);
  // Shows that the comparison with fresh means something: the two clusters' grants really differ.
  EXPECT_FALSE(got.Grants == source.Grants);
  EXPECT_TRUE(got.DataNodes == fresh.DataNodes);

  // Every shard's newest archive is on each of its new owners, once.
  std::map<std::pair<uint64_t, uint64_t>, int> seen;  // (node, shard) to deliveries
  for (const auto& [id, node] : byID) {
    for (const Delivery& d : node->deliveries()) {
      ++seen[{id, d.request.ShardID}];
      EXPECT_TRUE(d.payload == newest[d.request.ShardID]) << "shard " << d.request.ShardID << " on node " << id;
    }
  }
  size_t owners = 0;
  for (uint64_t id : shardIDs) {
    auto location = got.ShardLocation(id);
    ASSERT_TRUE(location);
    for (const auto& o : location->Shard.Owners) {
      EXPECT_EQ(byID.count(o.NodeID), 1u);
      // The inner parentheses keep the macro from splitting its argument at the comma. A missing
      // delivery reads as 0 and fails here.
      EXPECT_EQ((seen[{o.NodeID, id}]), 1) << "shard " << id << " on node " << o.NodeID;
      ++owners;
    }
  }
  // The loop above has put each owner pair into the map, so a larger size means that a node which
  // does not own a shard received it.
  EXPECT_EQ(seen.size(), owners);
  // Owner counts are the source's (checked above), so shards of several
  // owners were sent once to each.
  EXPECT_GT(owners, shardIDs.size());
}

}  // namespace
}  // namespace korvand::restore_test
