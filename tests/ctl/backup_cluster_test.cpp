// The backup command against a three-node cluster, through a follower.
#include <memory>
#include <string>
#include <vector>

#include "meta/client/client.h"
#include "tests/daemon/testing/meta_cluster.h"

#include <gtest/gtest.h>

#include "tests/ctl/testing/backup.h"

namespace korvand::backup_test {
namespace {

// A three-node cluster backed up through a follower: the snapshot comes
// from the leader, and each run's metadata file decodes into the leader's.
// A cluster with databases, users, roles, grants and restrictions made
// through the meta client and the node's role calls, backed up through a
// follower: each run's metadata file must be the leader's metadata.
TEST(BackupCluster, FullThenIncrementalThroughAFollower) {
  // Declared first so it is destroyed last, after the nodes and the client declared below it; the
  // node directories, tar files and backup all live under its path.
  testsupport::ScratchDir scratch;
  std::vector<std::unique_ptr<daemon_test::MetaProcess>> nodes;
  std::vector<daemon_test::MetaProcess*> all;
  for (int i = 0; i < 3; ++i) {
    nodes.push_back(std::make_unique<daemon_test::MetaProcess>(scratch.path() / ("node" + std::to_string(i)),
                                                               KORVAND_META_BINARY));
    // The raw pointers stay good as the vector grows, since only the unique_ptrs move and not the
    // processes they own.
    all.push_back(nodes.back().get());
    nodes.back()->start(/*singleServer=*/false);
  }
  auto joined = daemon_test::joinCluster(all);
  ASSERT_TRUE(joined.joined && joined.detail.empty()) << joined.detail;
  std::string leader = daemon_test::leaderHTTP(*all[0], all);
  daemon_test::MetaProcess* leaderNode = nullptr;
  daemon_test::MetaProcess* follower = nullptr;
  // Each node lands in one of the two pointers, and a later non-leader overwrites an earlier one:
  // with node1 leading, follower ends as node2. If no address matches, leaderNode stays null and
  // the check below ends the test.
  for (auto* n : all) (n->httpAddr() == leader ? leaderNode : follower) = n;
  ASSERT_NE(leaderNode, nullptr);
  ASSERT_NE(follower, nullptr);

  iopool::IoPool io;
  ShardSnapshotNode data(io);
  auto mc = meta::client::Client::NewClient(services::meta::Config{}, nullptr, "");
  // These calls return an error, which tests false when there is none; the Create calls below
  // return results, which test true on success.
  ASSERT_FALSE(mc->SetMetaServers({leader}));
  ASSERT_FALSE(mc->Open());
  // A failed ASSERT returns from the test at once, so the client is closed by a destructor, which
  // runs on each way out and before the data node and pool are destroyed.
  struct CloseClient {
    std::shared_ptr<meta::client::Client> c;
    ~CloseClient() { (void)c->Close(); }
  } closeClient{mc};

  // The data node comes first so that each shard group made below has an owner for its shard.
  auto dataNode = mc->CreateDataNode(data.addr());
  ASSERT_TRUE(dataNode) << dataNode.error().text();
  std::vector<uint64_t> shardIDs;
  for (const char* name : {"db0", "db1"}) {
    auto db = mc->CreateDatabase(name);
    ASSERT_TRUE(db) << db.error().text();
    auto group = mc->CreateShardGroup(name, "autogen", timeutil::Time::fromUnix(1'600'000'000, 0));
    ASSERT_TRUE(group) << group.error().text();
    ASSERT_EQ((*group)->Shards.size(), 1u);
    ASSERT_EQ((*group)->Shards[0].Owners.size(), 1u);
    EXPECT_EQ((*group)->Shards[0].Owners[0].NodeID, dataNode->ID);
    shardIDs.push_back((*group)->Shards[0].ID);
  }
  ASSERT_TRUE(mc->CreateUser("admin", "admin-secret", true));
  ASSERT_TRUE(mc->CreateUser("alice", "alice-secret", false));
  ASSERT_FALSE(mc->SetPrivilege("alice", "db0", korvanql::Privilege::ReadPrivilege));
  // Sent in this order because the role must exist before users and permissions can be added to
  // it.
  for (const char* body : {R"({"action":"create","role":{"name":"readers"}})",
                           R"({"action":"add-users","role":{"name":"readers","users":["alice"]}})",
                           R"({"action":"add-permissions","role":{"name":"readers","permissions":{"db1":["ReadData"]}}})"}) {
    daemon_test::Answer a = leaderNode->call("POST", "/role", body, "application/json");
    ASSERT_EQ(a.status, 200) << body << ": " << a.body << a.error;
  }
  meta::Grant grant;
  grant.Selector.Database = {"exact", "db0"};
  grant.Selector.Measurement = {"prefix", "cpu"};
  grant.Selector.Tags.push_back({"host", "exact", "a"});
  grant.Permissions = {"read"};
  grant.Users.push_back({"alice"});
  grant.Roles.push_back({"readers"});
  auto madeGrant = mc->CreateGrant(grant);
  ASSERT_TRUE(madeGrant) << madeGrant.error().text();
  meta::Restriction restriction;
  restriction.Selector.Database = {"exact", "db1"};
  restriction.Selector.Measurement = {"exact", "secrets"};
  restriction.Permissions = {"read", "write"};
  auto madeRestriction = mc->CreateRestriction(restriction);
  ASSERT_TRUE(madeRestriction) << madeRestriction.error().text();

  auto t = timeutil::Time::fromUnix(1'700'000'000, 0);
  // Both shards carry the same time t and are not set again, so the second run has nothing new to
  // fetch.
  data.set(shardIDs[0], at(t, tests::fakes::makeTar(scratch.path(), "one", "shard one")));
  data.set(shardIDs[1], at(t, tests::fakes::makeTar(scratch.path(), "two", "shard two")));

  auto c = meta::control::NewClient(leader, {meta::control::WithTimeout(10s)});
  // Decodes the snapshot and encodes it again, so that the comparisons below are between outputs
  // of the same MarshalBinary. EXPECT is used since ASSERT can't return from a lambda that yields
  // a string. A failed encoding gives an empty string.
  auto encodingAt = [](const std::string& httpAddr) {
    auto snap = meta::control::NewClient(httpAddr, {meta::control::WithTimeout(10s)}).GetSnapshot();
    EXPECT_FALSE(snap.err) << snap.err.text();
    meta::Data d;
    EXPECT_FALSE(d.UnmarshalBinary(snap.bytes));
    auto bytes = d.MarshalBinary();
    return bytes ? *bytes : std::string();
  };
  // Taken after the last change, this one encoding is the yardstick for the follower, the leader
  // after both runs and each metadata file.
  const std::string expected = encodingAt(leader);
  // The follower serves what it has applied; the backup is taken once it
  // holds every change above.
  ASSERT_TRUE(daemon_test::waitUntil([&] { return encodingAt(follower->httpAddr()) == expected; }, 30s));

  fs::path dir = scratch.path() / "backup";
  fs::create_directories(dir);
  auto run = [&](std::vector<std::string> words) {
    std::vector<std::string> args{"-bind", follower->httpAddr(), "backup"};
    args.insert(args.end(), words.begin(), words.end());
    return runCtl({args, "", {}, 120s});
  };
  Outcome full = run({"-strategy", "full", dir.string()});
  ASSERT_EQ(full.status, 0) << full.out << full.err;
  for (uint64_t id : shardIDs)
    EXPECT_NE(full.out.find("shard " + std::to_string(id) + "... Done."), std::string::npos) << full.out;
  // No strategy is named this time and the directory is the same; with the shards unchanged, both
  // must be skipped.
  Outcome inc = run({dir.string()});
  ASSERT_EQ(inc.status, 0) << inc.out << inc.err;
  for (uint64_t id : shardIDs)
    EXPECT_NE(inc.out.find("shard " + std::to_string(id) + " backup is up to date. Skipping."), std::string::npos)
        << inc.out;
  // One download for each shard in the full run, none in the second.
  EXPECT_EQ(data.downloads(), 2u);
  EXPECT_EQ(encodingAt(leader), expected) << "the runs changed the metadata";

  int metas = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() != ".meta") continue;
    ++metas;
    meta::Data md;
    ASSERT_FALSE(md.UnmarshalBinary(readFile(e.path())));
    auto again = md.MarshalBinary();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, expected) << e.path();
    // What was made above is in it, not only equal to an empty state.
    EXPECT_EQ(md.Databases.size(), 2u);
    EXPECT_EQ(md.MetaNodes.size(), 3u);
    ASSERT_EQ(md.DataNodes.size(), 1u);
    EXPECT_EQ(md.DataNodes[0].TCPHost, data.addr());
    // ASSERT rather than EXPECT for the pointers below: the test must stop before it reads through
    // a null one.
    const auto* admin = md.User("admin");
    const auto* alice = md.User("alice");
    ASSERT_NE(admin, nullptr);
    ASSERT_NE(alice, nullptr);
    EXPECT_FALSE(admin->Hash.empty());
    EXPECT_TRUE(alice->Permissions.Contains("db0", meta::ReadDataPermission));
    const auto* readers = md.Role("readers");
    ASSERT_NE(readers, nullptr);
    EXPECT_EQ(readers->Users, std::vector<std::string>{"alice"});
    EXPECT_TRUE(readers->Permissions.Contains("db1", meta::ReadDataPermission));
    ASSERT_EQ(md.Grants.size(), 1u);
    EXPECT_EQ(md.Grants[0].ID, madeGrant->ID);
    EXPECT_EQ(md.Grants[0].Selector, grant.Selector);
    ASSERT_EQ(md.Restrictions.size(), 1u);
    EXPECT_EQ(md.Restrictions[0].Selector, restriction.Selector);
  }
  // One metadata file for each run: the second writes its own even though it skipped both shards.
  EXPECT_EQ(metas, 2);
}

}  // namespace
}  // namespace korvand::backup_test
