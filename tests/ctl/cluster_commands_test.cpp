// The node, view and shard commands through the binary against real
// korvand-meta processes: a single server with fake data nodes that join as
// data nodes do, and a three-node cluster for the meta membership commands
// and requests made through a follower.
#include <memory>

#include <gtest/gtest.h>

#include "meta/control/control.h"
#include "meta/internal/envelope.h"
#include "meta/internal/meta.pb.h"
#include "pkg/iopool/iopool.h"
#include "services/meta/data.h"
#include "tests/ctl/testing/runner.h"
#include "tests/daemon/testing/joining_data_node.h"
#include "tests/daemon/testing/meta_cluster.h"
#include "tests/daemon/testing/meta_process.h"

namespace korvand::ctl_test {
namespace {

using namespace std::chrono_literals;
using daemon_test::JoiningDataNode;
using daemon_test::MetaProcess;
using daemon_test::waitUntil;
using meta::internal::CommandType;
namespace control = meta::control;

// Fixing TZ keeps the times the tool prints independent of the machine's zone; the search for the
// truncation mark further down relies on UTC text.
const std::map<std::string, std::string> kEnv{{"TZ", "UTC"}};

// Puts "-bind" and the node's address ahead of the command word, where the tool takes its global
// options, so the command starts at this node whatever its own words are.
Outcome ctlVia(const MetaProcess& node, std::vector<std::string> args, std::string input = "") {
  args.insert(args.begin(), {"-bind", node.httpAddr()});
  return runCtl({args, std::move(input), kEnv});
}

// A macro rather than a function, so that a failure is reported at the caller's line. The
// reference evaluates the outcome once and keeps a temporary alive through all three checks; a
// wrong status also prints the error stream.
#define EXPECT_SUCCESS(outcome, expectedOut)  \
  do {                                         \
    const Outcome& o_ = (outcome);             \
    EXPECT_EQ(o_.status, 0) << o_.err;         \
    EXPECT_EQ(o_.out, expectedOut);            \
    EXPECT_EQ(o_.err, "");                     \
  } while (0)

// Asks the node over HTTP without the tool, which gives the tests a second source to hold the
// tool's output against. The checks do not stop the caller, and a bad answer fails the test even
// when it comes inside a waitUntil poll that succeeds later.
control::Cluster clusterOf(MetaProcess& node) {
  control::Cluster cluster;
  daemon_test::Answer answer = node.get("/show-cluster");
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_FALSE(control::UnmarshalJSON(answer.body, cluster)) << answer.body;
  return cluster;
}

// Returns 0 when the node does not list the address. Callers either assert against 0 or poll until
// it changes, so 0 must not be taken for a real ID.
uint64_t dataNodeID(MetaProcess& node, const std::string& tcpAddr) {
  for (const auto& d : clusterOf(node).DataNodes) {
    if (d.TCPAddr == tcpAddr) return d.ID;
  }
  return 0;
}

// A failed request is recorded but still returns a list, so callers assert that it is not empty
// before they use front().
std::vector<control::Shard> shardsOf(MetaProcess& node) {
  std::vector<control::Shard> shards;
  daemon_test::Answer answer = node.get("/show-shards");
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_FALSE(control::UnmarshalJSON(answer.body, shards)) << answer.body;
  return shards;
}

// A database whose policy keeps data 30 days, and a shard group of it now.
void createShardGroup(MetaProcess& node, const std::string& database) {
  services::meta::RetentionPolicySpec spec;
  spec.Name = "autogen";
  spec.ReplicaN = 1;
  // Durations are in nanoseconds. The leading int64_t makes the whole product 64 bits wide: 30 *
  // 24 * 3600 is 2,592,000 seconds, or 2,592,000,000,000,000 ns, far beyond a 32-bit int.
  spec.Duration = int64_t{30} * 24 * 3600 * 1'000'000'000;
  services::meta::RetentionPolicyInfo fallback;
  fallback.Name = "autogen";
  fallback.ReplicaN = 1;
  pinternal::CreateDatabaseCommand db;
  db.set_name(database);
  db.set_retentionpolicy(spec.MarshalBinary().value());
  db.set_defaultretentionpolicy(fallback.MarshalBinary().value());
  auto created = daemon_test::execute(node.httpAddr(), CommandType::CreateDatabaseCommand, db);
  // A failed ASSERT leaves only this helper, not the test that called it; the caller notices
  // through its own check that shards exist. The database comes first because the group names it.
  ASSERT_TRUE(created) << created.error().text();
  pinternal::CreateShardGroupCommand group;
  group.set_database(database);
  group.set_policy("autogen");
  group.set_timestamp(timeutil::Time::now().unixNanos());
  auto grouped = daemon_test::execute(node.httpAddr(), CommandType::CreateShardGroupCommand, group);
  ASSERT_TRUE(grouped) << grouped.error().text();
}

// The steps share one server and build on each other: two data nodes join, a shard lands on one of
// them, the shard commands work on it, and the nodes are removed last. Moving a step changes what
// the later ones find.
TEST(SingleServer, EveryCommandSucceeds) {
  // Declared before the node, hence destroyed after it: the node's directory lies inside.
  testsupport::ScratchDir scratch;
  MetaProcess node(scratch.path() / "single", KORVAND_META_BINARY);
  node.start(/*singleServer=*/true);
  ASSERT_TRUE(node.waitForPing(60s)) << node.stderrText();
  // The fake data nodes hold on to this pool, so it is declared before them and outlives them.
  iopool::IoPool io;
  JoiningDataNode first(io);
  JoiningDataNode second(io);

  Outcome added = ctlVia(node, {"add-data", first.addr()});
  // The test cannot know which ID the server hands out, so it reads the ID back and only then
  // builds the expected line.
  const uint64_t firstID = dataNodeID(node, first.addr());
  ASSERT_NE(firstID, 0u) << added.err;
  EXPECT_SUCCESS(added, "Added data node " + std::to_string(firstID) + " at " + first.addr() + "\n");
  Outcome addedSecond = ctlVia(node, {"add-data", second.addr()});
  const uint64_t secondID = dataNodeID(node, second.addr());
  ASSERT_NE(secondID, 0u) << addedSecond.err;
  EXPECT_SUCCESS(addedSecond, "Added data node " + std::to_string(secondID) + " at " + second.addr() + "\n");
  // Old and new address are the same on purpose: the command runs in full, the ID stays, and
  // second.addr() remains valid for the steps below.
  EXPECT_SUCCESS(ctlVia(node, {"update-data", second.addr(), second.addr()}),
                 "updated data node " + std::to_string(secondID) + " to " + second.addr() + "\n");

  Outcome shown = ctlVia(node, {"show"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.err, "");
  EXPECT_TRUE(shown.out.starts_with("Data Nodes\n==========\nID\tTCP Address\tVersion\n")) << shown.out;
  EXPECT_NE(shown.out.find(std::to_string(firstID) + "\t" + first.addr() + "\t"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("\nMeta Nodes\n==========\nTCP Address\tVersion\n" + node.httpAddr() + "\t"),
            std::string::npos)
      << shown.out;

  createShardGroup(node, "db");
  std::vector<control::Shard> shards = shardsOf(node);
  ASSERT_FALSE(shards.empty());
  const control::Shard& shard = shards.front();
  ASSERT_EQ(shard.Owners.size(), 1u);
  // With one replica and two data nodes, either may own the shard. The copy has to start at the
  // real owner, so source and destination are worked out from the owner's ID.
  const std::string owner = shard.Owners[0].ID == firstID ? first.addr() : second.addr();
  const std::string other = owner == first.addr() ? second.addr() : first.addr();
  const std::string id = std::to_string(shard.ID);

  Outcome listed = ctlVia(node, {"show-shards"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("[{ID:" + std::to_string(shard.Owners[0].ID) + " TCPAddr:" + owner + "}]"),
            std::string::npos)
      << listed.out;
  // Nothing is truncated yet, so no end time may carry the mark. This is the counterpart of the
  // search for "*" after truncate-shards.
  EXPECT_EQ(listed.out.find('*'), std::string::npos) << listed.out;

  EXPECT_SUCCESS(ctlVia(node, {"copy-shard", owner, other, id}),
                 "Copied shard " + id + " from " + owner + " to " + other + "\n");
  EXPECT_SUCCESS(ctlVia(node, {"kill-copy-shard", owner, other, id}),
                 "Killed shard copy " + id + " from " + owner + " to " + other + "\n");
  EXPECT_SUCCESS(ctlVia(node, {"copy-shard-status"}),
                 "Source\tDest\tDatabase\tPolicy\tShardID\tTotalSize\tCurrentSize\tStartedAt\n");
  EXPECT_SUCCESS(ctlVia(node, {"remove-shard", owner, id}), "Removed shard " + id + " from " + owner + "\n");
  // Adds up both fakes, since the owner differs from run to run. The checks ask for at least one
  // message, so a repeated request does not fail them.
  auto received = [&](rpc::MessageType type) { return first.fake().count(type) + second.fake().count(type); };
  EXPECT_GE(received(rpc::CopyShardRequestMessage), 1u);
  EXPECT_GE(received(rpc::KillCopyShardRequestMessage), 1u);
  EXPECT_GE(received(rpc::RemoveShardRequestMessage), 1u);

  // The default delay is a minute: the current group now ends then, shown
  // in UTC with a mark.
  const timeutil::Time before = timeutil::Time::now();
  EXPECT_SUCCESS(ctlVia(node, {"truncate-shards"}), "Truncated shards.\n");
  shards = shardsOf(node);
  ASSERT_FALSE(shards.empty());
  const timeutil::Time cut = shards.front().TruncatedAt.time();
  // The clock is read before the tool starts, so the cut lies about 60 s after it. In nanoseconds,
  // the bounds allow one second less and ten seconds more for starting the process and answering.
  EXPECT_GE(cut.sub(before), 59'000'000'000);
  EXPECT_LE(cut.sub(before), 70'000'000'000);
  Outcome truncated = ctlVia(node, {"show-shards", "-v"});
  EXPECT_EQ(truncated.status, 0) << truncated.err;
  // The two spaces on either side show that the time and its "*" fill a table cell of their own,
  // with the mark directly behind the time.
  EXPECT_NE(truncated.out.find("  " + timeutil::formatRFC3339(cut, 0, true) + "*  "), std::string::npos)
      << truncated.out;

  EXPECT_SUCCESS(ctlVia(node, {"remove-data", second.addr()}), "Removed data node at " + second.addr() + "\n");
  EXPECT_SUCCESS(ctlVia(node, {"remove-data", "-force", first.addr()}), "Removed data node at " + first.addr() + "\n");
  EXPECT_TRUE(clusterOf(node).DataNodes.empty());
}

TEST(ThreeNodes, MetaMembershipAndRequestsThroughAFollower) {
  testsupport::ScratchDir scratch;
  // Growing this vector moves the unique_ptrs but not the processes they own, so the plain
  // pointers kept in "all" stay valid.
  std::vector<std::unique_ptr<MetaProcess>> nodes;
  std::vector<MetaProcess*> all;
  for (int i = 0; i < 3; ++i) {
    nodes.push_back(std::make_unique<MetaProcess>(scratch.path() / ("node" + std::to_string(i)), KORVAND_META_BINARY));
    all.push_back(nodes.back().get());
    nodes.back()->start(/*singleServer=*/false);
  }
  for (MetaProcess* node : all) {
    ASSERT_TRUE(waitUntil([&] { return node->get("/status").status == 200; }, 60s)) << node->stderrText();
  }
  // Looks a meta node up by HTTP address as "via" sees it, with 0 for not listed. The view matters
  // because members may learn of a change at different moments.
  auto metaID = [&](MetaProcess& via, const std::string& httpAddr) -> uint64_t {
    for (const auto& m : clusterOf(via).MetaNodes) {
      if (m.Addr == httpAddr) return m.ID;
    }
    return 0;
  };
  // Starts at 1 because the others are added through node 0. The lambda stores the ID it finds;
  // after a timeout it is still 0 and the text comparison fails as well.
  for (int i = 1; i < 3; ++i) {
    Outcome joined = ctlVia(*all[0], {"add-meta", all[i]->httpAddr()});
    uint64_t id = 0;
    EXPECT_TRUE(waitUntil([&] { return (id = metaID(*all[0], all[i]->httpAddr())) != 0; }, 10s));
    EXPECT_SUCCESS(joined, "Added meta node " + std::to_string(id) + " at " + all[i]->httpAddr() + "\n");
  }
  std::string leader;
  ASSERT_TRUE(waitUntil(
      [&] {
        // One node's word is not enough while an election settles: all three must name the same
        // non-empty leader before followers are picked.
        leader = daemon_test::leaderHTTP(*all[0], all);
        return !leader.empty() && daemon_test::leaderHTTP(*all[1], all) == leader &&
               daemon_test::leaderHTTP(*all[2], all) == leader;
      },
      30s));
  std::vector<MetaProcess*> followers;
  for (MetaProcess* node : all) {
    if (node->httpAddr() != leader) followers.push_back(node);
  }
  // Also shows that the leader's address matched exactly one of the three processes.
  ASSERT_EQ(followers.size(), 2u);
  MetaProcess& follower = *followers[0];
  MetaProcess& third = *followers[1];

  // Through a follower, which redirects to the leader.
  iopool::IoPool io;
  JoiningDataNode data(io);
  Outcome added = ctlVia(follower, {"add-data", data.addr()});
  // The follower may apply the change a moment after the leader answered.
  uint64_t dataID = 0;
  EXPECT_TRUE(waitUntil([&] { return (dataID = dataNodeID(follower, data.addr())) != 0; }, 10s));
  EXPECT_SUCCESS(added, "Added data node " + std::to_string(dataID) + " at " + data.addr() + "\n");
  // No database was created in this cluster, so there is no shard to cut, and the command is still
  // expected to succeed.
  EXPECT_SUCCESS(ctlVia(follower, {"truncate-shards", "-delay", "1h"}), "Truncated shards.\n");

  auto metaNodes = [&] { return clusterOf(follower).MetaNodes.size(); };
  // The node itself is asked to leave.
  EXPECT_SUCCESS(ctlVia(follower, {"remove-meta", third.httpAddr()}, "y\n"),
                 "Remove " + third.httpAddr() + " from the cluster [y/N]: y\n\nRemoved meta node at " +
                     third.httpAddr() + "\n");
  EXPECT_TRUE(waitUntil([&] { return metaNodes() == 2; }, 10s));

  // It joins again, and is forced out through the follower's "/remove".
  Outcome rejoined = ctlVia(follower, {"add-meta", third.httpAddr()});
  // Only the status is checked, as the ID given on rejoining is not looked up here.
  EXPECT_EQ(rejoined.status, 0) << rejoined.err;
  EXPECT_TRUE(waitUntil([&] { return metaNodes() == 3; }, 10s));
  // The forced removal needs the node's raft address, which is read from the node itself while it
  // is still a member.
  daemon_test::Answer status = third.get("/status");
  control::MetaNodeStatus thirdStatus;
  ASSERT_FALSE(control::UnmarshalJSON(status.body, thirdStatus)) << status.body;
  // "-y" skips the question, so unlike the first removal the output holds no prompt.
  EXPECT_SUCCESS(ctlVia(follower, {"remove-meta", "-y", "-force", "-tcpAddr", thirdStatus.RaftAddr, third.httpAddr()}),
                 "Removed meta node at " + third.httpAddr() + "\n");
  EXPECT_TRUE(waitUntil([&] { return metaNodes() == 2; }, 10s));
}

}  // namespace
}  // namespace korvand::ctl_test
